// The DNS page: the resolver's settings, its static records and ad
// blocking with block lists and whitelist. Everything is read and changed
// through /api/v1/dns; the Ad Blocking tab is fetched again at each showing.
(function () {
  'use strict';

  var M = ConsoleMarkup;
  var API = '/api/v1/dns';
  var UPDATE_TIMEOUT_MS = 120000;
  var recordsTable = null;

  function pidBadge(pid) {
    return pid ? '<span class="badge bg-success">PID: ' + M.esc(pid) + '</span>'
               : '<span class="badge bg-danger">not running</span>';
  }

  function count(value) { return Number(value || 0).toLocaleString(); }

  // ---- Page load --------------------------------------------------------

  function drawNotInstalled(conf) {
    $('#dnsNotInstalled').html(
      '<div class="card"><div class="card-body">' +
      '<div class="row mb-3"><div class="col-md-3"><strong>bind9</strong><br><span class="badge bg-danger">not installed</span></div>' +
      '<div class="col-md-3"><strong>Status</strong><br>' + pidBadge(conf.pid) + '</div></div>' +
      '<p>Login to your server and run the following commands as root:</p>' +
      '<pre class="mb-0">apt-get update\napt-get install bind9 -y</pre></div></div>').removeClass('d-none');
  }

  function drawSettings(conf) {
    $('#dnsBadges').html('<span class="badge bg-info">bind9 ' + M.esc(conf.bind9) + '</span> ' + pidBadge(conf.pid));
    $('#dnsEnabled').val(conf.enabled ? '1' : '0');
    $('#dnsForwarder1').val(conf.forwarders_1);
    $('#dnsForwarder2').val(conf.forwarders_2);
    $('#dnsMaxCacheTtl').val(conf.max_cache_ttl);
    var acl = conf.acl || [];
    if (acl.length) {
      $('#dnsAcl').html('<strong>ACL:</strong> ' + acl.map(function (entry) {
        return '<span class="badge bg-secondary">' + M.esc(entry) + '</span>';
      }).join(' ')).removeClass('d-none');
    }
  }

  function load() {
    ZOVajax(API, 'GET').then(function (conf) {
      $('#dnsLoading').addClass('d-none');
      if (!conf.bind9) {
        drawNotInstalled(conf);
        return;
      }
      drawSettings(conf);
      $('#dnsTabsBox').removeClass('d-none');
      $('#dnsSaveBtn').removeClass('d-none');
      initRecordsTable();
    }, function () {});
  }

  function saveSettings() {
    submitForm('#dnsForm', API, 'PUT', this).then(function () {
      alert_success('Saved', 'DNS configuration updated successfully');
    }, function () {});
  }

  // ---- Records ----------------------------------------------------------

  function recordPath(name) { return API + '/records/' + M.segment(name); }

  function initRecordsTable() {
    recordsTable = initDataTable('recordsTable', {
      ajax: {
        url: API + '/records',
        dataSrc: function (answer) { return answer && Array.isArray(answer.data) ? answer.data : []; }
      },
      ordering: false,
      paging: false,
      searching: false,
      info: false,
      // On a phone the buttons stay in reach and the other cells fold
      // under the row.
      columns: [
        { data: 'name', className: 'zov-wrap-anywhere', render: function (name) { return M.esc(name); } },
        {
          data: 'type',
          render: function (type) {
            return '<span class="badge ' + (type === 'A' ? 'bg-primary' : 'bg-info') + '">' + M.esc(type) + '</span>';
          }
        },
        { data: 'value', render: function (value) { return M.esc(value); } },
        {
          data: null,
          className: 'text-end text-nowrap',
          responsivePriority: 1,
          render: function (data, type, row) {
            return '<div class="btn-group">' +
              '<button type="button" class="btn btn-sm btn-outline-primary record-edit" data-name="' + M.esc(row.name) + '" title="Edit" aria-label="' + M.esc('Edit ' + row.name) + '"><i class="bi bi-pencil" aria-hidden="true"></i></button>' +
              '<button type="button" class="btn btn-sm btn-outline-danger record-delete" data-name="' + M.esc(row.name) + '" title="Delete" aria-label="' + M.esc('Delete ' + row.name) + '"><i class="bi bi-trash" aria-hidden="true"></i></button></div>';
          }
        }
      ]
    });
  }

  function recordForm(record) {
    var editing = !!record;
    record = record || { name: '', type: 'A', value: '' };
    return '<form id="recordForm" novalidate>' +
      '<div class="mb-3"><label class="form-label" for="recordName">Domain</label>' +
      '<input type="text" class="form-control" id="recordName" name="name" placeholder="host.example.com" value="' + M.esc(record.name) + '"' +
      (editing ? ' readonly' : ' required') + '>' +
      '<div class="form-text">The full domain name, e.g. example.com or nas.example.com</div></div>' +
      '<div class="row"><div class="col-md-4 mb-3"><label class="form-label" for="recordType">Type</label>' +
      '<select class="form-select" id="recordType" name="type">' +
      '<option value="A"' + (record.type === 'A' ? ' selected' : '') + '>A (IPv4)</option>' +
      '<option value="AAAA"' + (record.type === 'AAAA' ? ' selected' : '') + '>AAAA (IPv6)</option></select></div>' +
      '<div class="col-md-8 mb-3"><label class="form-label" for="recordValue">Value</label>' +
      '<input type="text" class="form-control" id="recordValue" name="value" placeholder="1.2.3.4" required value="' + M.esc(record.value) + '">' +
      '<div class="form-text">IP address</div></div></div></form>';
  }

  function openRecordDialog(record) {
    var editing = !!record;
    openModal(editing ? 'Edit DNS Record' : 'Add DNS Record', recordForm(record), function () {
      var url = editing ? recordPath(record.name) : API + '/records';
      ZOVajax(url, editing ? 'PUT' : 'POST', serializeForm('#recordForm'), this, '#recordForm').then(function () {
        recordsTable.ajax.reload(null, false);
        bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
        alert_success(editing ? 'Updated' : 'Added', editing ? 'DNS record updated' : 'DNS record added');
      }, function () {});
    }, 'modal-lg');
  }

  function editRecord(name) {
    ZOVajax(API + '/records', 'GET').then(function (records) {
      var found = (records || []).filter(function (r) { return r.name === name; })[0];
      if (!found) {
        alert_error('Error', 'Record not found');
        return;
      }
      openRecordDialog(found);
    }, function () {});
  }

  function deleteRecord(name) {
    confirmDelete('Delete Record', 'Are you sure you want to delete ' + name + '?', recordPath(name), function () {
      recordsTable.ajax.reload(null, false);
    });
  }

  // ---- Ad blocking ------------------------------------------------------

  // The row's name labels its checkbox. The address is cut to one line on a
  // wide screen and wraps on a phone, whose width it would exceed.
  function listRow(list, index) {
    var nameId = 'adblockListName' + index;
    return '<tr><td><input type="checkbox" class="form-check-input adblock-list-enabled" data-name="' + M.esc(list.name) + '"' +
      ' aria-labelledby="' + nameId + '"' + (list.enabled ? ' checked' : '') + '></td>' +
      '<td class="zov-wrap-anywhere"><span id="' + nameId + '">' + M.esc(list.name) + '</span>' +
      (list.builtin ? ' <span class="badge bg-secondary">builtin</span>' : '') +
      '<br><small class="text-muted zov-list-url">' + M.esc(list.url) + '</small></td>' +
      '<td>' + count(list.count) + '</td>' +
      '<td class="text-end">' + (list.builtin ? '' :
        '<button type="button" class="btn btn-sm btn-outline-danger adblock-list-delete" data-name="' + M.esc(list.name) + '" title="Delete" aria-label="' + M.esc('Delete ' + list.name) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>') +
      '</td></tr>';
  }

  function whitelistChips(domains) {
    if (!domains.length) return '<p class="text-muted mb-0">No whitelisted domains</p>';
    return domains.map(function (domain) {
      return '<span class="badge bg-light text-dark border me-1 mb-1">' + M.esc(domain) +
        ' <button type="button" class="btn btn-sm p-0 text-danger adblock-whitelist-remove" data-domain="' + M.esc(domain) + '" title="Remove" aria-label="' + M.esc('Remove ' + domain) + '"><i class="bi bi-x" aria-hidden="true"></i></button></span>';
    }).join('');
  }

  function drawAdBlock(view) {
    var total = count(view.adblock_total_count);
    var badges = view.adblock_enabled
      ? '<span class="badge bg-success"><i class="bi bi-shield-check" aria-hidden="true"></i> Enabled</span> <span class="badge bg-primary">' + total + ' domains blocked</span>'
      : '<span class="badge bg-secondary">Disabled</span>';
    $('#adblockView').html(
      '<div class="card"><div class="card-header d-flex justify-content-between align-items-center"><span>Ad Blocking</span><span>' + badges + '</span></div>' +
      '<div class="card-body"><div class="row align-items-end">' +
      '<div class="col-md-3 mb-2"><label class="form-label" for="adblockEnabled">Ad Blocking</label>' +
      '<select class="form-select" id="adblockEnabled"><option value="1"' + (view.adblock_enabled ? ' selected' : '') + '>YES</option>' +
      '<option value="0"' + (view.adblock_enabled ? '' : ' selected') + '>NO</option></select></div>' +
      '<div class="col-md-3 mb-2"><div class="form-label">Total Blocked</div><strong>' + total + ' domains</strong></div>' +
      '<div class="col-md-3 mb-2"><div class="form-label">Last Update</div>' + M.esc(view.adblock_last_update || 'Never') + '</div>' +
      '<div class="col-md-3 mb-2 text-end">' +
      '<button type="button" id="adblockSaveBtn" class="btn btn-outline-success btn-outline-2x"><i class="bi bi-check-lg" aria-hidden="true"></i> Save</button> ' +
      '<button type="button" id="adblockUpdateBtn" class="btn btn-outline-warning btn-outline-2x"' + (view.adblock_enabled ? '' : ' disabled') +
      '><i class="bi bi-arrow-repeat" aria-hidden="true"></i> Update Now</button></div></div></div></div>' +
      '<div class="card"><div class="card-header d-flex justify-content-between align-items-center"><span>Block Lists</span>' +
      '<button type="button" id="adblockListAddBtn" class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only" title="Add Custom List"><i class="bi bi-plus-lg" aria-hidden="true"></i></button></div>' +
      '<div class="card-body"><table class="table table-hover" id="adblockLists"><thead><tr><th>Enabled</th><th>Name</th><th>Domains</th><th></th></tr></thead><tbody>' +
      (view.adblock_lists || []).map(listRow).join('') + '</tbody></table></div></div>' +
      '<div class="card"><div class="card-header d-flex justify-content-between align-items-center">' +
      '<span>Whitelist <small class="text-muted">Domains excluded from blocking (including all subdomains)</small></span>' +
      '<button type="button" id="adblockWhitelistAddBtn" class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only" title="Add Domain"><i class="bi bi-plus-lg" aria-hidden="true"></i></button></div>' +
      '<div class="card-body" id="adblockWhitelist">' + whitelistChips(view.adblock_whitelist || []) + '</div></div>');
  }

  function loadAdBlock() {
    ZOVajax(API + '/adblock', 'GET').then(drawAdBlock, function () {});
  }

  function saveAdBlock() {
    var lists = $('#adblockLists .adblock-list-enabled').map(function () {
      return { name: String($(this).attr('data-name')), enabled: this.checked };
    }).get();
    ZOVajax(API + '/adblock', 'PUT', { adblock_enabled: $('#adblockEnabled').val() === '1', adblock_lists: lists }, this)
      .then(function (view) {
        drawAdBlock(view);
        alert_success('Saved', 'Ad blocking settings saved');
      }, function () {});
  }

  function updateAdBlock() {
    var busy = busyButton(this, '<span class="spinner-border spinner-border-sm" role="status"></span> Updating...');
    ZOVajax(API + '/adblock/update', 'POST', {}, null, null, UPDATE_TIMEOUT_MS).then(function (view) {
      // The redrawn tab brings its own button.
      drawAdBlock(view);
      busy.restore();
      alert_success('Updated', 'Block lists updated — ' + count(view.adblock_total_count) + ' domains blocked');
    }, busy.restore);
  }

  function closeDialog() {
    bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
  }

  function addList() {
    openModal('Add Custom Block List',
      '<form id="adblockListForm" novalidate>' +
      '<div class="mb-3"><label class="form-label" for="listName">Name</label><input type="text" class="form-control" id="listName" name="name" placeholder="My Custom List" required></div>' +
      '<div class="mb-3"><label class="form-label" for="listUrl">URL</label><input type="url" class="form-control" id="listUrl" name="url" placeholder="https://lists.example.com/hosts.txt" required>' +
      '<div class="form-text">Supports hosts format, domain-per-line, and adblock format</div></div>' +
      '<div class="form-check"><input type="checkbox" class="form-check-input" id="listEnabled" name="enabled" checked><label class="form-check-label" for="listEnabled">Enabled</label></div></form>',
      function () {
        var body = { name: $('#listName').val(), url: $('#listUrl').val(), enabled: $('#listEnabled').prop('checked') };
        ZOVajax(API + '/adblock/lists', 'POST', body, this, '#adblockListForm').then(function () {
          closeDialog();
          loadAdBlock();
          alert_success('Added', 'Custom block list added');
        }, function () {});
      }, 'modal-lg');
  }

  function addWhitelist() {
    openModal('Add Whitelist Domain',
      '<form id="adblockWhitelistForm" novalidate><div class="mb-3"><label class="form-label" for="whitelistDomain">Domain</label>' +
      '<input type="text" class="form-control" id="whitelistDomain" name="domain" placeholder="example.com" required>' +
      '<div class="form-text">All subdomains will also be excluded from blocking</div></div></form>',
      function () {
        ZOVajax(API + '/adblock/whitelist', 'POST', { domain: $('#whitelistDomain').val() }, this, '#adblockWhitelistForm')
          .then(function () {
            closeDialog();
            loadAdBlock();
            alert_success('Added', 'Domain added to whitelist');
          }, function () {});
      }, 'modal-sm');
  }

  $(function () {
    load();
    $('#dnsSaveBtn').on('click', saveSettings);
    $('#recordAddBtn').on('click', function () { openRecordDialog(null); });
    $('#recordsTable').on('click', '.record-edit', function () { editRecord($(this).attr('data-name')); });
    $('#recordsTable').on('click', '.record-delete', function () { deleteRecord($(this).attr('data-name')); });
    $('#adblockTabBtn').on('show.bs.tab', loadAdBlock);
    // The records table was laid out while its tab was hidden, without a
    // width to fold its columns to.
    $('#recordsTabBtn').on('shown.bs.tab', function () {
      if (recordsTable) recordsTable.columns.adjust().responsive.recalc();
    });
    var $view = $('#adblockView');
    $view.on('click', '#adblockSaveBtn', saveAdBlock);
    $view.on('click', '#adblockUpdateBtn', updateAdBlock);
    $view.on('click', '#adblockListAddBtn', addList);
    $view.on('click', '#adblockWhitelistAddBtn', addWhitelist);
    $view.on('click', '.adblock-list-delete', function () {
      var name = $(this).attr('data-name');
      confirmDelete('Delete List', 'Are you sure you want to delete "' + name + '"?',
        API + '/adblock/lists/' + M.segment(name), loadAdBlock);
    });
    $view.on('click', '.adblock-whitelist-remove', function () {
      var domain = $(this).attr('data-domain');
      confirmDelete('Remove from Whitelist', 'Remove "' + domain + '" from whitelist?',
        API + '/adblock/whitelist/' + M.segment(domain), loadAdBlock);
    });
  });
})();
