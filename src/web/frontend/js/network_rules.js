// A network's own firewall rules in four tables (filter, source NAT,
// destination NAT, mangle), with the add dialog, the delete confirmation and
// the re-apply of the network's chains. Shared by the editor's Firewall tab
// and the network firewall page, which both read the same routes.
//
// NetworkRules.draw(containerId, networkName) draws the four cards of the
// network into the element and sets up their tables; it publishes the
// tables as `filterTable`, `natTable`, `dnatTable` and `mangleTable` and the
// actions as `openAddRuleModal(type)`, `deleteRule(type, name)` and
// `reloadFirewall(btn)`. A page draws the rules of one network only.
var NetworkRules = (function ($, P) {
  'use strict';

  var TYPES = {
    filter: {
      title: 'Filter Rules', icon: 'bi-funnel', add: 'Add Filter Rule', actions: ['ACCEPT', 'DROP', 'LOG'],
      columns: [['Name', 'name'], ['Action', 'action'], ['Protocol', 'protocol'], ['Source IP', 's_ip'],
        ['Dest IP', 'd_ip'], ['S.Port', 's_port'], ['D.Port', 'd_port']]
    },
    nat: {
      title: 'NAT Rules', icon: 'bi-arrow-left-right', add: 'Add NAT Rule', actions: ['SNAT', 'MASQUERADE'],
      columns: [['Name', 'name'], ['Action', 'action'], ['Source IP', 's_ip'], ['Dest IP', 'd_ip'],
        ['ToSource', 'to_source']]
    },
    dnat: {
      title: 'DNAT Rules', icon: 'bi-box-arrow-in-right', add: 'Add DNAT Rule', actions: ['DNAT'],
      columns: [['Name', 'name'], ['Action', 'action'], ['Protocol', 'protocol'], ['Dest IP', 'd_ip'],
        ['D.Port', 'd_port'], ['ToIP', 'to_ip'], ['ToPort', 'to_port']]
    },
    mangle: {
      title: 'Mangle Rules', icon: 'bi-tag', add: 'Add Mangle Rule', actions: ['MARK'],
      columns: [['Name', 'name'], ['Action', 'action'], ['Source IP', 's_ip'], ['Dest IP', 'd_ip'],
        ['SetMark', 'set_mark']]
    }
  };

  var FILTER_ACTION_COLORS = { DROP: 'danger', ACCEPT: 'success', LOG: 'info' };

  // type -> DataTables object
  var tables = {};
  // The network whose rules the page shows.
  var networkName = null;

  function rulesUrl(type) {
    return P.networkApi(networkName) + '/firewall/' + type;
  }

  function tableId(type) {
    return 'networkRules_' + type;
  }

  function card(type) {
    var t = TYPES[type];
    var headers = t.columns.map(function (c) { return '<th>' + c[0] + '</th>'; }).join('') + '<th></th>';
    return '<div class="card">' +
      '<div class="card-header d-flex justify-content-between align-items-center">' +
      '<span><i class="bi ' + t.icon + '" aria-hidden="true"></i> ' + t.title + '</span>' +
      '<button type="button" class="btn btn-sm btn-outline-success btn-outline-2x btn-icon-only" title="' + t.add + '"' +
      ' data-rule-add="' + type + '"><i class="bi bi-plus-lg" aria-hidden="true"></i></button></div>' +
      // A phone scrolls the table sideways; the keyboard scrolls it once it
      // can reach it.
      '<div class="card-body"><div class="table-responsive mb-0" tabindex="0" role="region" aria-label="' + t.title + '">' +
      '<table id="' + tableId(type) + '" class="table table-sm table-hover align-middle w-100">' +
      '<thead><tr>' + headers + '</tr></thead></table></div></div></div>';
  }

  function actionBadge(type) {
    return function (action) {
      var color = type === 'filter' ? FILTER_ACTION_COLORS[action] || 'secondary' : 'secondary';
      return P.badge(color, action);
    };
  }

  function deleteCell(type) {
    return function (_, rule) {
      if (rule.auto === true) return '';
      return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only" title="Delete"' +
        ' aria-label="' + P.esc('Delete ' + rule.name) + '"' +
        ' data-rule-type="' + type + '" data-rule-name="' + P.esc(rule.name) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
    };
  }

  // The rules in the order the chain applies them: the user's top rules, the
  // automatic ones (muted, not deletable), then the user's custom rules.
  function setUpTable(type) {
    var columns = TYPES[type].columns.map(function (c) {
      var key = c[1];
      // Ports and marks are rule texts like the rest, aligned like them.
      var column = { data: function (rule) { return P.text(rule[key]); }, render: DataTable.render.text(), type: 'string' };
      if (key === 'action') column.render = P.display(actionBadge(type));
      return key === 'name' ? P.nameColumn(column) : column;
    });
    columns.push({
      data: function (rule) { return P.text(rule.name); },
      className: 'text-center text-nowrap',
      render: P.display(deleteCell(type))
    });
    tables[type] = initDataTable(tableId(type), {
      ajax: P.tableSource(rulesUrl(type)),
      paging: false,
      ordering: false,
      searching: false,
      info: false,
      columns: columns,
      createdRow: function (row, rule) {
        if (rule.auto === true) $(row).addClass('text-muted zov-auto-rule');
      }
    });
  }

  function textField(label, name, placeholder) {
    return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="rule_' + name + '">' + label + '</label>' +
      '<input type="text" class="form-control" id="rule_' + name + '" name="' + name + '"' +
      (placeholder ? ' placeholder="' + placeholder + '"' : '') + '></div>';
  }

  function selectField(label, name, options) {
    return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="rule_' + name + '">' + label + '</label>' +
      '<select class="form-select" id="rule_' + name + '" name="' + name + '">' +
      options.map(function (o) {
        return '<option value="' + o[0] + '"' + (o[2] ? ' selected' : '') + '>' + o[1] + '</option>';
      }).join('') + '</select></div>';
  }

  function ruleForm(type) {
    var fields = '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="rule_name">Name</label>' +
      '<input type="text" class="form-control" id="rule_name" name="name" required></div>' +
      selectField('Position', 'position', [['bottom', 'After Auto Rules', true], ['top', 'Before Auto Rules']]) +
      selectField('Action', 'action', TYPES[type].actions.map(function (a) { return [a, a]; })) +
      selectField('Protocol', 'protocol', [['ANY', 'Any'], ['TCP', 'TCP'], ['UDP', 'UDP'], ['ICMP', 'ICMP']]) +
      textField('Source IP', 's_ip', '0.0.0.0/0') +
      textField('Dest IP', 'd_ip', '0.0.0.0/0') +
      textField('Source Port', 's_port') +
      textField('Dest Port', 'd_port');
    if (type === 'nat') fields += textField('To Source', 'to_source', 'e.g. 1.2.3.4');
    if (type === 'dnat') fields += textField('To IP', 'to_ip') + textField('To Port', 'to_port');
    if (type === 'mangle') fields += textField('Set Mark', 'set_mark');
    if (type === 'filter') fields += textField('Log Prefix', 'log_prefix', '(for LOG action)');
    return '<form id="ruleForm" novalidate autocomplete="off"><div class="row">' + fields + '</div></form>';
  }

  // Every field goes as text; the server fills the empty ones. The position
  // travels in the query, not in the rule.
  function openAddRuleModal(type) {
    if (!TYPES[type]) return;
    openModal('Add ' + type.toUpperCase() + ' Rule', ruleForm(type), function () {
      var rule = serializeForm('#ruleForm');
      var position = rule.position || 'bottom';
      delete rule.position;
      ZOVajax(rulesUrl(type) + '?position=' + encodeURIComponent(position), 'POST', rule, this, '#ruleForm')
        .then(function () {
          tables[type].ajax.reload();
          P.hideModal('universalModal');
        }, P.ignoreFailure);
    });
    $('#ruleForm').on('submit', function (event) { event.preventDefault(); });
  }

  function deleteRule(type, name) {
    confirmDelete('Delete', 'Are you sure you want to delete ' + name + '?',
      rulesUrl(type) + '/' + P.segment(name), function () { tables[type].ajax.reload(); });
  }

  // Re-applying the chains runs many commands; it gets two minutes.
  function reloadFirewall(btn) {
    ZOVajax(P.networkApi(networkName) + '/firewall/reload', 'PUT', {}, btn, null, 120000).then(function () {
      alert_success('Reloaded', 'Firewall rules reloaded');
      Object.keys(tables).forEach(function (type) { tables[type].ajax.reload(); });
    }, P.ignoreFailure);
  }

  function draw(containerId, network) {
    networkName = network;
    var $container = $(document.getElementById(containerId));
    $container.html(Object.keys(TYPES).map(card).join(''));
    Object.keys(TYPES).forEach(setUpTable);
    $container.on('click', '[data-rule-add]', function () {
      openAddRuleModal(this.getAttribute('data-rule-add'));
    });
    $container.on('click', '[data-rule-name]', function () {
      deleteRule(this.getAttribute('data-rule-type'), this.getAttribute('data-rule-name'));
    });
    window.filterTable = tables.filter;
    window.natTable = tables.nat;
    window.dnatTable = tables.dnat;
    window.mangleTable = tables.mangle;
    window.openAddRuleModal = openAddRuleModal;
    window.deleteRule = deleteRule;
    window.reloadFirewall = reloadFirewall;
  }

  return { draw: draw };
})(jQuery, NetworkPages);
