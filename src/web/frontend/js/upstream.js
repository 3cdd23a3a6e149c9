// The upstream page: the host's own egress addresses, and the WireGuard
// upstreams with their live state, added, imported from a configuration
// text, edited, deleted, connected and disconnected.
//
// The edit form is filled with the upstream's keys so that a save sends
// them back unchanged. Values from answers reach markup only through esc()
// or .val(); names reach paths only percent-encoded.
$(function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#upstreamForm';
  var DEFAULT_MTU = 1340;
  var DEFAULT_KEEPALIVE = 25;
  var UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  var BARE_TABLE = { ordering: false, paging: false, searching: false, info: false };

  function upstreamApi(name) {
    return '/api/v1/upstream/wg/' + P.segment(name);
  }

  // ---- Cells ------------------------------------------------------------

  function statusBadge(status) {
    var word = P.text(status);
    if (word === 'connected' || word === 'up') return P.badge('success', word);
    if (word === 'no_handshake') return P.badge('warning', 'no handshake');
    return P.badge('danger', word || 'down');
  }

  function handshakeAge(seconds) {
    var at = Number(seconds) || 0;
    if (at <= 0) return '<span class="text-muted">never</span>';
    var age = Math.max(0, Math.floor(Date.now() / 1000) - at);
    if (age < 60) return age + 's ago';
    if (age < 3600) return Math.floor(age / 60) + 'm ago';
    return Math.floor(age / 3600) + 'h ago';
  }

  function bytes(value) {
    var n = Number(value) || 0;
    if (n <= 0) return '0 B';
    var i = 0;
    while (i < UNITS.length - 1 && n >= Math.pow(1024, i + 1)) i++;
    return (n / Math.pow(1024, i)).toFixed(1) + ' ' + UNITS[i];
  }

  function connected(status) {
    return status === 'connected' || status === 'no_handshake';
  }

  function actions(name, upstream) {
    var data = ' data-upstream-name="' + P.esc(name) + '"';
    var label = function (action) { return ' aria-label="' + P.esc(action + ' ' + name) + '"'; };
    var toggle = connected(upstream.status) ?
      '<button type="button" class="btn btn-sm btn-outline-warning btn-outline-2x btn-icon-only" title="Disconnect"' + label('Disconnect') + ' data-upstream-action="disconnect"' + data + '><i class="bi bi-stop-fill" aria-hidden="true"></i></button>' :
      '<button type="button" class="btn btn-sm btn-outline-success btn-outline-2x btn-icon-only" title="Connect"' + label('Connect') + ' data-upstream-action="connect"' + data + '><i class="bi bi-play-fill" aria-hidden="true"></i></button>';
    return toggle +
      '<button type="button" class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only" title="Edit"' + label('Edit') + ' data-upstream-edit' + data + '><i class="bi bi-pencil" aria-hidden="true"></i></button>' +
      '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only" title="Delete"' + label('Delete') + ' data-upstream-delete' + data + '><i class="bi bi-trash" aria-hidden="true"></i></button>';
  }

  function textColumn(read) {
    return { data: function (row) { return P.text(read(row)); }, render: DataTable.render.text() };
  }

  // ---- Tables -----------------------------------------------------------

  var systemTable = initDataTable('systemUpstreamsTable', $.extend({
    ajax: P.tableSource('/api/v1/upstream', function (rows) {
      return (rows || []).filter(function (row) { return row.type === 'system'; });
    }),
    columns: [
      {
        data: function (row) { return P.text(row.ip); },
        render: P.display(function (ip) { return '<span class="fw-bold">' + P.esc(ip) + '</span>'; })
      },
      textColumn(function (row) { return row.interface; }),
      { data: function (row) { return P.text(row.status); }, render: P.display(statusBadge) },
      {
        data: function (row) { return row.primary === true ? 'primary' : ''; },
        render: P.display(function (label) { return label ? P.badge('primary', label) : ''; })
      }
    ]
  }, BARE_TABLE));

  var wgTable = initDataTable('wgUpstreamsTable', $.extend({
    ajax: P.tableSource('/api/v1/upstream/wg'),
    columns: [
      P.nameColumn({
        data: function (row) { return P.text(row.name); },
        render: P.display(function (name) { return '<span class="fw-bold">' + P.esc(name) + '</span>'; })
      }),
      textColumn(function (row) { return row.endpoint; }),
      textColumn(function (row) { return row.address; }),
      textColumn(function (row) { return row.interface_name; }),
      { data: function (row) { return P.text(row.status); }, render: P.display(statusBadge) },
      { data: function (row) { return Number(row.latest_handshake) || 0; }, render: P.display(handshakeAge) },
      textColumn(function (row) { return bytes(row.transfer_rx) + ' / ' + bytes(row.transfer_tx); }),
      {
        data: function (row) { return P.text(row.name); },
        className: 'text-end text-nowrap',
        render: P.display(actions)
      }
    ]
  }, BARE_TABLE));

  function reloadBoth() {
    systemTable.ajax.reload(null, false);
    wgTable.ajax.reload(null, false);
  }

  // ---- The upstream form --------------------------------------------------

  function field(label, name, type, placeholder, extra) {
    return '<div class="mb-3"><label class="form-label fw-bold" for="up_' + name + '">' + label + '</label>' +
      '<input type="' + type + '" class="form-control" id="up_' + name + '" name="' + name + '"' +
      (placeholder ? ' placeholder="' + placeholder + '"' : '') + (extra || '') + '></div>';
  }

  function formMarkup(editing) {
    var name = editing ?
      '<div class="mb-3"><label class="form-label fw-bold" for="up_name_shown">Name</label>' +
        '<input type="text" class="form-control" id="up_name_shown" disabled>' +
        '<input type="hidden" name="name"></div>' :
      field('Name', 'name', 'text', '', ' maxlength="64"');
    return '<form id="upstreamForm" novalidate autocomplete="off"><div class="row"><div class="col-md-6">' +
      name +
      field('Description', 'description', 'text', '', ' maxlength="255"') +
      field('Endpoint', 'endpoint', 'text', 'vpn.example.com:51820', ' maxlength="261"') +
      field('Tunnel Address', 'address', 'text', '10.99.0.2/32', ' maxlength="64"') +
      field('DNS', 'dns', 'text', '', ' maxlength="255"') +
      '</div><div class="col-md-6">' +
      '<div class="mb-3"><label class="form-label fw-bold" for="up_private_key">Private Key ' +
        '<button type="button" class="btn btn-sm btn-outline-secondary py-0" id="upGenerate">Generate</button></label>' +
        '<input type="password" class="form-control" id="up_private_key" name="private_key" maxlength="44"></div>' +
      field('Public Key (remote server)', 'public_key', 'text', '', ' maxlength="44"') +
      field('Preshared Key', 'preshared_key', 'password', '', ' maxlength="44"') +
      field('Allowed IPs', 'allowed_ips', 'text', '0.0.0.0/0', ' maxlength="1024"') +
      '<div class="row"><div class="col-6">' + field('MTU', 'mtu', 'number', '', ' min="0" max="65535"') + '</div>' +
      '<div class="col-6">' + field('Keepalive', 'persistent_keepalive', 'number', '', ' min="0" max="65535"') + '</div></div>' +
      '<div class="form-check form-switch"><input class="form-check-input" type="checkbox" role="switch" id="up_enabled" name="enabled">' +
      '<label class="form-check-label" for="up_enabled">Enabled (auto-connect)</label></div>' +
      '</div></div></form>';
  }

  function fillForm(upstream) {
    var $form = $(FORM);
    ['name', 'description', 'endpoint', 'address', 'dns', 'private_key', 'public_key', 'preshared_key'].forEach(function (key) {
      $form.find('[name="' + key + '"]').val(P.text(upstream[key]));
    });
    $('#up_name_shown').val(P.text(upstream.name));
    $form.find('[name=allowed_ips]').val(P.text(upstream.allowed_ips) || '0.0.0.0/0');
    $form.find('[name=mtu]').val(Number(upstream.mtu) || DEFAULT_MTU);
    $form.find('[name=persistent_keepalive]').val(Number(upstream.persistent_keepalive) || DEFAULT_KEEPALIVE);
    $('#up_enabled').prop('checked', upstream.enabled === true);
  }

  function formBody() {
    var body = serializeForm(FORM);
    body.enabled = $('#up_enabled').prop('checked');
    body.mtu = P.wholeNumber(body.mtu) || DEFAULT_MTU;
    body.persistent_keepalive = P.wholeNumber(body.persistent_keepalive) || DEFAULT_KEEPALIVE;
    return body;
  }

  function closeDialogs() {
    P.hideModal('universalModal');
  }

  // `name` is the edited upstream's; none for a new one.
  function openForm(title, upstream, name, doneMessage) {
    openModal(title, formMarkup(name !== undefined), function () {
      var body = formBody();
      var request;
      if (name === undefined) {
        request = ZOVajax('/api/v1/upstream/wg', 'POST', body, null, FORM);
      } else {
        body.name = name;
        request = ZOVajax(upstreamApi(name), 'PUT', body, null, FORM);
      }
      request.then(function () {
        alert_success('Upstream', doneMessage);
        closeDialogs();
        reloadBoth();
      }, P.ignoreFailure);
    }, 'modal-xl');
    fillForm(upstream);
    $('#upGenerate').on('click', function () {
      ZOVajax('/api/v1/upstream/wg_genkeys', 'GET', null, this).then(function (pair) {
        pair = pair || {};
        $(FORM).find('[name=private_key]').val(P.text(pair.private_key));
        alert_info('Keys', 'Generated. Your public key: ' + P.esc(pair.public_key));
      }, P.ignoreFailure);
    });
  }

  $('#upstreamAdd').on('click', function () {
    openForm('Add WireGuard Upstream', {}, undefined, 'Created successfully');
  });

  // At the field, as every refusal; the notification, titled as the
  // dialog's work, says it too.
  function refuseImport(refusal) {
    showFormErrors('#importForm', refusal);
    Object.keys(refusal).forEach(function (field) { alert_error('Import', refusal[field]); });
  }

  $('#upstreamImport').on('click', function () {
    openModal('Import WireGuard Config',
      '<form id="importForm" novalidate autocomplete="off">' +
      '<div class="mb-3"><label class="form-label fw-bold" for="import_name">Upstream Name</label>' +
      '<input type="text" class="form-control" id="import_name" name="name" placeholder="my-vpn" maxlength="64"></div>' +
      '<div class="mb-3"><label class="form-label fw-bold" for="import_config">Paste WireGuard .conf content</label>' +
      '<textarea class="form-control font-monospace" id="import_config" name="config" rows="12" placeholder="' +
      P.esc('[Interface]\nPrivateKey = ...\nAddress = ...\n\n[Peer]\nPublicKey = ...\nEndpoint = ...') +
      '"></textarea></div></form>',
      function () {
        var config = P.text($('#import_config').val());
        var name = P.text($('#import_name').val()).trim();
        if (!config.trim()) return refuseImport({ config: 'Config text is required' });
        if (!name) return refuseImport({ name: 'Name is required' });
        ZOVajax('/api/v1/upstream/wg_import', 'POST', { config: config }, this, '#importForm').then(function (parsed) {
          closeDialogs();
          parsed = parsed || {};
          parsed.name = name;
          parsed.enabled = false;
          // The form dialog reuses the one just closed: wait until it is gone.
          $('#universalModal').one('hidden.bs.modal', function () {
            openForm('Add WireGuard Upstream', parsed, undefined, 'Imported successfully');
          });
        }, P.ignoreFailure);
      }, 'modal-lg');
  });

  var $wg = $('#wgUpstreamsTable');
  $wg.on('click', '[data-upstream-action]', function () {
    var name = this.getAttribute('data-upstream-name');
    var action = this.getAttribute('data-upstream-action');
    ZOVajax(upstreamApi(name) + '/' + action, 'PUT', null, this).then(function () {
      alert_success('Upstream', (action === 'connect' ? 'Connected: ' : 'Disconnected: ') + P.esc(name));
      wgTable.ajax.reload(null, false);
    }, P.ignoreFailure);
  });
  $wg.on('click', '[data-upstream-edit]', function () {
    var name = this.getAttribute('data-upstream-name');
    ZOVajax(upstreamApi(name), 'GET').then(function (upstream) {
      openForm('Edit WireGuard Upstream: ' + name, upstream || {}, name, 'Updated successfully');
    }, P.ignoreFailure);
  });
  $wg.on('click', '[data-upstream-delete]', function () {
    var name = this.getAttribute('data-upstream-name');
    confirmDelete('Delete upstream', 'Delete WireGuard upstream ' + name + '?', upstreamApi(name), reloadBoth);
  });
});
