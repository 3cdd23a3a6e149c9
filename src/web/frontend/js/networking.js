// The host networking page: the host's interfaces (edited in the
// configuration, put into effect by an apply that must be confirmed within
// the server's countdown) and its live routes (which act at once).
(function (window, document, $) {
  'use strict';

  var M = window.ConsoleMarkup;
  var API = '/api/v1/networking';
  var TABS = ['interfaces', 'routes'];
  var TYPE_COLOURS = {
    eth: 'primary', bridge: 'info', bond: 'success', vlan: 'warning',
    alias: 'secondary', loopback: 'dark', other: 'secondary'
  };

  var known = [];        // interfaces of the last list, loopback left out
  var os = 'debian';
  var ifaceTable = null;
  var routeTable = null;
  var countdown = null;  // the one running interval

  function muted() { return '<span class="text-muted">-</span>'; }
  function badge(text, colour) { return '<span class="badge bg-' + colour + '">' + M.esc(text) + '</span>'; }

  // ---- Page and tabs -------------------------------------------------------

  function drawContent() {
    $('#netContent').html(
      '<div class="alert alert-warning"><i class="bi bi-exclamation-triangle" aria-hidden="true"></i> <strong>Danger Zone.</strong> ' +
      'Incorrect network configuration may make the server unreachable. After applying changes you will have ' +
      '45 seconds to confirm. If not confirmed, the previous configuration will be restored automatically.</div>' +
      '<ul class="nav nav-tabs" role="tablist">' +
      '<li class="nav-item"><button class="nav-link" data-bs-toggle="tab" data-bs-target="#tab-interfaces" ' +
      'data-net-tab="interfaces" type="button">Interfaces</button></li>' +
      '<li class="nav-item"><button class="nav-link" data-bs-toggle="tab" data-bs-target="#tab-routes" ' +
      'data-net-tab="routes" type="button">Routes</button></li></ul>' +
      '<div class="tab-content pt-3">' +
      '<div class="tab-pane" id="tab-interfaces"><div class="card"><div class="card-header">Network Interfaces ' +
      '<span id="netOs" class="badge bg-secondary"></span></div><div class="card-body">' +
      '<table id="ifaceTable" class="table table-striped table-hover align-middle w-100"><thead><tr>' +
      '<th>Name</th><th>Type</th><th>Method</th><th>Address</th><th>Gateway</th><th>Status</th><th>MAC</th><th></th>' +
      '</tr></thead></table></div></div></div>' +
      '<div class="tab-pane" id="tab-routes"><div class="alert alert-info">Routes are applied immediately. ' +
      'No confirmation required.</div><div class="card"><div class="card-header"><strong>Routing Table</strong> ' +
      '(live)</div><div class="card-body"><table id="routeTable" class="table table-striped table-hover ' +
      'align-middle w-100"><thead><tr><th>Destination</th><th>Gateway</th><th>Device</th><th>Metric</th>' +
      '<th>Type</th><th></th></tr></thead></table></div></div></div></div>');
    $('#netOs').text(os);
    $('[data-net-tab]').on('shown.bs.tab', function () {
      showButtons(this.getAttribute('data-net-tab'), true);
      // A table drawn in a hidden tab had no width to fold its columns to.
      $.fn.dataTable.tables({ visible: true, api: true }).columns.adjust().responsive.recalc();
    });
    var wanted = window.location.hash.replace('#', '');
    showTab(TABS.indexOf(wanted) >= 0 ? wanted : 'interfaces');
  }

  function showTab(tab) {
    var button = document.querySelector('[data-net-tab="' + tab + '"]');
    bootstrap.Tab.getOrCreateInstance(button).show();
    showButtons(tab, false);
  }

  function showButtons(tab, remember) {
    $('#netButtonsInterfaces').toggleClass('d-none', tab !== 'interfaces');
    $('#netButtonsRoutes').toggleClass('d-none', tab !== 'routes');
    if (remember) window.history.replaceState(null, '', '#' + tab);
  }

  function rememberList(data) {
    os = (data && data.os) || 'debian';
    var rows = (data && data.interfaces) || [];
    known = rows.filter(function (row) { return row.name !== 'lo' && row.type !== 'loopback'; });
    return rows;
  }

  function loadPage() {
    ZOVajax(API, 'GET').then(function (data) {
      var rows = rememberList(data);
      drawContent();
      ifaceTable = initDataTable('ifaceTable', { data: rows, columns: ifaceColumns() });
      routeTable = initDataTable('routeTable', {
        ajax: { url: API + '/routes', dataSrc: function (answer) { return (answer && answer.data) || []; } },
        columns: routeColumns()
      });
      $('#netButtons').removeClass('d-none');
      return ZOVajax(API + '/rollback_status', 'GET');
    }).then(function (status) {
      if (status && status.active === true && status.confirmed === false) {
        startCountdown(status.remaining_seconds || 30);
      }
    }, function () {});
  }

  function reloadInterfaces() {
    ZOVajax(API, 'GET').then(function (data) {
      var rows = rememberList(data);
      $('#netOs').text(os);
      ifaceTable.clear().rows.add(rows).draw();
    }, function () {});
  }

  // ---- Interfaces table ----------------------------------------------------

  function ifaceColumns() {
    return [
      { data: 'name', render: function (v) { return '<strong>' + M.esc(v) + '</strong>'; } },
      { data: 'type', render: function (v) { return badge(v || 'other', TYPE_COLOURS[v] || 'secondary'); } },
      { data: null, render: renderMethod },
      { data: null, render: renderAddresses },
      { data: null, render: function (row) { return lines([row.gateway, row.gateway6]) || muted(); } },
      { data: 'live_status', render: renderStatus },
      { data: 'live_mac', render: function (v) { return v ? '<small>' + M.esc(v) + '</small>' : muted(); } },
      { data: null, orderable: false, render: renderIfaceButtons }
    ];
  }

  function lines(values) {
    return values.filter(function (v) { return v; }).map(M.esc).join('<br>');
  }

  function renderMethod(row) {
    var v6 = row.method6 ? M.esc(row.method6) + ' (v6)' : '';
    if (row.method && v6) return M.esc(row.method) + ' / ' + v6;
    return row.method ? M.esc(row.method) : (v6 || muted());
  }

  function renderAddresses(row) {
    return lines([row.address, row.address6]) || lines(row.live_addresses || []) || muted();
  }

  function renderStatus(v) {
    if (!v || v === 'NOT_FOUND' || v === 'DOWN' || v === 'down') return badge('DOWN', 'danger');
    if (v === 'UP' || v === 'up') return badge('UP', 'success');
    return badge(v, 'secondary');
  }

  function renderIfaceButtons(row) {
    var html = '';
    if (row.managed) {
      html += '<button type="button" class="btn btn-sm btn-outline-primary" data-net-edit="' + M.esc(row.name) +
        '" title="Edit" aria-label="' + M.esc('Edit ' + row.name) + '"><i class="bi bi-pencil" aria-hidden="true"></i></button> ';
    }
    if (row.deletable) {
      html += '<button type="button" class="btn btn-sm btn-outline-danger" data-net-delete="' + M.esc(row.name) +
        '" title="Delete" aria-label="' + M.esc('Delete ' + row.name) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
    }
    return html;
  }

  // ---- Interface form ------------------------------------------------------

  function options(filter, selected) {
    return '<option value="">-- select --</option>' + known.filter(filter).map(function (row) {
      var label = row.name + (row.address ? ' (' + row.address + ')' : '');
      return '<option value="' + M.esc(row.name) + '"' + (row.name === selected ? ' selected' : '') + '>' +
        M.esc(label) + '</option>';
    }).join('');
  }

  // The dialogs' fields are named by their labels through these ids; only
  // one dialog is open at a time.
  function fieldId(name) { return 'netField_' + name; }

  function label(text, id) {
    return '<label class="form-label" for="' + id + '">' + text + '</label>';
  }

  function select(name, values, selected) {
    return '<select class="form-select" id="' + fieldId(name) + '" name="' + name + '">' + values.map(function (pair) {
      return '<option value="' + M.esc(pair[0]) + '"' + (pair[0] === selected ? ' selected' : '') + '>' +
        M.esc(pair[1]) + '</option>';
    }).join('') + '</select>';
  }

  function input(text, name, value, placeholder, type) {
    return '<div class="col-md-4 mb-3">' + label(text, fieldId(name)) + '<input class="form-control" id="' + fieldId(name) +
      '" type="' + (type || 'text') + '" name="' + name + '" value="' + M.esc(M.text(value)) + '" placeholder="' +
      M.esc(placeholder || '') + '"></div>';
  }

  function isEth(row) { return row.type === 'eth'; }

  function ifaceForm(row) {
    var edit = !!row;
    row = row || {};
    var rawKnown = known.some(function (k) { return k.type === 'eth' && k.name === row.vlan_raw_device; });
    var typeField = edit
      ? '<input class="form-control" id="' + fieldId('type') + '" readonly value="' + M.esc(row.type || 'eth') + '"><input type="hidden" ' +
        'name="type" value="' + M.esc(row.type || 'eth') + '">'
      : select('type', [['eth', 'Ethernet (IP on interface)'], ['alias', 'Alias (eth0:0)'], ['vlan', 'VLAN (eth0.100)']], 'eth');
    var vlanGroup = '<div class="col-md-3 mb-3">' + label('Parent Device', fieldId('vlan_raw_device')) + '<select ' +
      'class="form-select" id="' + fieldId('vlan_raw_device') + '" name="vlan_raw_device">' +
      options(isEth, rawKnown ? row.vlan_raw_device : '') + '</select></div><div class="col-md-2 mb-3">' +
      label('VLAN ID', fieldId('vlan_id')) + '<input class="form-control" id="' + fieldId('vlan_id') + '" ' +
      'type="number" min="1" max="4094" name="vlan_id" placeholder="100" value="' + M.esc(row.vlan_id || '') +
      '"><small class="text-muted">Name: parent.id</small></div>';
    return '<form id="ifaceForm"><div class="row">' +
      '<div class="col-md-3 mb-3">' + label('Type', fieldId('type')) + typeField + '</div>' +
      '<div class="col-md-3 mb-3">' + label('Name', fieldId('name')) + '<input class="form-control" id="' + fieldId('name') + '" readonly ' +
      'name="name" placeholder="auto-generated" value="' + M.esc(row.name || '') + '"><small id="ifaceNameWarning" ' +
      'class="text-warning d-none"></small></div>' +
      (edit ? '<div class="d-none">' + vlanGroup + '</div>' :
        '<div class="col-md-6 mb-3" data-net-group="eth">' + label('Interface', 'ifaceEthPick') + '<select ' +
        'class="form-select" id="ifaceEthPick">' + options(isEth, '') + '</select></div>' +
        '<div class="col-md-6 mb-3 d-none" data-net-group="alias">' + label('Parent Interface', 'ifaceAliasParent') +
        '<select class="form-select" id="ifaceAliasParent">' +
        options(function (k) { return k.type === 'eth' || k.type === 'vlan'; }, '') +
        '</select><small class="text-muted">Name: parent:N (e.g. ens18:0)</small></div>' +
        '<div class="col-md-6 d-none" data-net-group="vlan"><div class="row">' + vlanGroup + '</div></div>') +
      '</div><div class="row">' +
      '<div class="col-md-4 mb-3">' + label('Method IPv4', fieldId('method')) +
      select('method', [['static', 'static'], ['dhcp', 'dhcp'], ['manual', 'manual']], row.method || 'static') + '</div>' +
      '<div class="col-md-4 mb-3">' + label('Method IPv6', fieldId('method6')) +
      select('method6', [['', 'None'], ['static', 'static'], ['dhcp', 'dhcp'], ['auto', 'auto']], row.method6 || '') +
      '</div>' + input('MTU', 'mtu', row.mtu || '', '1500', 'number') + '</div>' +
      '<h6>IPv4</h6><div class="row">' + input('Address (CIDR)', 'address', row.address, '192.168.1.1/24') +
      input('Gateway', 'gateway', row.gateway) + input('DNS Nameservers', 'dns', row.dns, '8.8.8.8 8.8.4.4') +
      '</div><h6>IPv6</h6><div class="row">' + input('Address IPv6', 'address6', row.address6) +
      input('Netmask IPv6', 'netmask6', row.netmask6, '64') + input('Gateway IPv6', 'gateway6', row.gateway6) +
      '</div><input type="hidden" name="auto" value="true"><input type="hidden" name="allow_hotplug" value="true">' +
      '</form>';
  }

  function isKnown(name) { return known.some(function (k) { return k.name === name; }); }

  // The proposed name of an interface being added, with its warning.
  function nameRule() {
    var $form = $('#ifaceForm');
    var type = $form.find('[name="type"]').val();
    var name = '';
    var warning = '';
    if (type === 'eth') {
      name = $('#ifaceEthPick').val() || '';
      if (name && isKnown(name)) warning = 'Interface ' + name + ' already configured';
    } else if (type === 'alias') {
      var parent = $('#ifaceAliasParent').val();
      if (parent) {
        var index = 0;
        while (isKnown(parent + ':' + index)) index += 1;
        name = parent + ':' + index;
      }
    } else if (type === 'vlan') {
      var raw = $form.find('[name="vlan_raw_device"]').val();
      var id = $form.find('[name="vlan_id"]').val();
      if (raw && id) {
        name = raw + '.' + id;
        if (isKnown(name)) warning = 'Interface ' + name + ' already exists';
      }
    }
    $form.find('[name="name"]').val(name);
    $('#ifaceNameWarning').text(warning).toggleClass('d-none', !warning);
  }

  function bindAddForm() {
    var $form = $('#ifaceForm');
    $form.find('[name="type"]').on('change', function () {
      var type = this.value;
      $form.find('[data-net-group]').each(function () {
        $(this).toggleClass('d-none', this.getAttribute('data-net-group') !== type);
      });
      nameRule();
    });
    $('#ifaceEthPick, #ifaceAliasParent').on('change', nameRule);
    $form.find('[name="vlan_raw_device"]').on('change', nameRule);
    $form.find('[name="vlan_id"]').on('input', nameRule);
  }

  function addInterface() {
    openModal('Add Interface', ifaceForm(null), function () {
      submitForm('#ifaceForm', API + '/iface', 'POST', this).then(function () {
        alert_success('Networking', 'Interface added');
        bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
        reloadInterfaces();
      }, function () {});
    }, 'modal-lg');
    bindAddForm();
  }

  function editInterface(name) {
    var url = API + '/iface/' + M.segment(name);
    ZOVajax(url, 'GET').then(function (row) {
      openModal('Edit Interface: ' + name, ifaceForm(row), function () {
        submitForm('#ifaceForm', url, 'PUT', this).then(function () {
          alert_success('Networking', 'Interface updated');
          bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
          reloadInterfaces();
        }, function () {});
      }, 'modal-lg');
    }, function () {});
  }

  function deleteInterface(name) {
    confirmDelete('Delete Interface', 'Are you sure you want to delete interface: ' + name + '?',
      API + '/iface/' + M.segment(name), reloadInterfaces);
  }

  // ---- Apply and the countdown ---------------------------------------------

  function applyConfiguration() {
    confirmAction('Apply Configuration',
      'Apply interface configuration? You will have 45 seconds to confirm or changes will be reverted.',
      function () {
        ZOVajax(API + '/apply', 'POST', {}, document.getElementById('netApply')).then(function (data) {
          var seconds = (data && data.timeout) || 45;
          alert_success('Networking', 'Interface configuration applied. Please confirm within ' + seconds + ' seconds.');
          startCountdown(seconds);
          reloadInterfaces();
        }, function () {});
      }, 'Apply', 'btn-outline-warning');
  }

  function startCountdown(seconds) {
    stopCountdown();
    var left = seconds;
    $('#netCountdown').text(left);
    $('#netRollbackBanner').removeClass('d-none');
    countdown = window.setInterval(function () {
      left -= 1;
      $('#netCountdown').text(left);
      if (left > 0) return;
      stopCountdown();
      alert_warning('Networking', 'Timeout expired \u2014 configuration reverted automatically.');
      reloadInterfaces();
    }, 1000);
  }

  function stopCountdown() {
    if (countdown !== null) window.clearInterval(countdown);
    countdown = null;
    $('#netRollbackBanner').addClass('d-none');
  }

  function confirmConfiguration() {
    ZOVajax(API + '/confirm', 'POST', {}, this).then(function () {
      alert_success('Networking', 'Configuration confirmed!');
      stopCountdown();
    }, function () {});
  }

  function revertConfiguration() {
    ZOVajax(API + '/revert', 'POST', {}, this).then(function () {
      alert_warning('Networking', 'Configuration reverted to previous state.');
      stopCountdown();
      reloadInterfaces();
    }, function () {});
  }

  // ---- Routes --------------------------------------------------------------

  function routeColumns() {
    return [
      { data: 'destination', render: function (v) {
        return v === 'default' ? '<strong class="text-primary">default</strong>' : M.esc(v);
      } },
      { data: 'gateway', render: function (v) { return v ? M.esc(v) : muted(); } },
      { data: 'device', render: function (v) { return M.esc(M.text(v)); } },
      { data: 'metric', render: function (v) { return String(v || 0); } },
      { data: 'protocol', render: function (v) {
        if (v === 'kernel') return badge('kernel', 'info');
        return v ? badge(v, 'secondary') : badge('manual', 'warning');
      } },
      { data: null, orderable: false, render: function (row) {
        if (row.destination === 'default' || row.protocol === 'kernel') return '';
        return '<button type="button" class="btn btn-sm btn-outline-danger" data-net-route-delete="' +
          M.esc(JSON.stringify({ destination: row.destination, gateway: row.gateway || '', device: row.device || '' })) +
          '" title="Delete route" aria-label="' + M.esc('Delete route ' + row.destination) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
      } }
    ];
  }

  function addRoute() {
    var devices = '<option value="">-- auto --</option>' + known.map(function (row) {
      return '<option value="' + M.esc(row.name) + '">' + M.esc(row.name) + '</option>';
    }).join('');
    openModal('Add Static Route', '<form id="routeForm"><div class="row">' +
      input('Destination', 'destination', '', '10.0.0.0/24') + input('Gateway', 'gateway', '', '192.168.1.1') +
      '<div class="col-md-4 mb-3">' + label('Device', fieldId('device')) + '<select class="form-select" id="' +
      fieldId('device') + '" name="device">' + devices + '</select></div><div class="col-md-4 mb-3">' +
      label('Metric', fieldId('metric')) + '<input class="form-control" id="' + fieldId('metric') +
      '" type="number" min="0" name="metric" value="0"></div></div></form>', function () {
      submitForm('#routeForm', API + '/route', 'POST', this).then(function () {
        alert_success('Networking', 'Route added');
        bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
        routeTable.ajax.reload();
      }, function () {});
    }, 'modal-lg');
  }

  function deleteRoute(route) {
    confirmAction('Delete Route', 'Delete route to ' + route.destination + '?', function () {
      ZOVajax(API + '/route', 'DELETE', route).then(function () {
        alert_success('Networking', 'Route deleted');
        routeTable.ajax.reload();
      }, function () {});
    }, 'Delete', 'btn-outline-danger');
  }

  $(function () {
    $('#netAddIface').on('click', addInterface);
    $('#netApply').on('click', applyConfiguration);
    $('#netAddRoute').on('click', addRoute);
    $('#netConfirm').on('click', confirmConfiguration);
    $('#netRevert').on('click', revertConfiguration);
    $(document).on('click', '[data-net-edit]', function () { editInterface(this.getAttribute('data-net-edit')); });
    $(document).on('click', '[data-net-delete]', function () { deleteInterface(this.getAttribute('data-net-delete')); });
    $(document).on('click', '[data-net-route-delete]', function () {
      deleteRoute(JSON.parse(this.getAttribute('data-net-route-delete')));
    });
    loadPage();
  });
})(window, document, jQuery);
