// The global firewall page: the shared tab shell (js/tabbed_page.js) over
// the settings, the two rule lists and the set of VPN subnets. The settings
// apply on save; rule changes are stored only and reach the host through
// Apply Firewall (js/firewall_apply.js). The Save button is shown only while
// the Settings tab is open.
//
// Values from answers reach markup only through esc(); rule names reach
// paths only percent-encoded.
(function ($) {
  'use strict';
  var P = NetworkPages;

  var APPLY_BUSY = '<span class="spinner-border spinner-border-sm" role="status" aria-hidden="true"></span> Applying...';

  // tab word -> reloads its rule table in place, once the tab is loaded
  var tableReloads = {};

  // ---- Settings ----------------------------------------------------------

  function select(label, name, options, chosen) {
    var markup = '<div class="mb-3"><label class="form-label fw-bold" for="fw_' + name + '">' + label + '</label>' +
      '<select class="form-select" id="fw_' + name + '" name="' + name + '">';
    options.forEach(function (option) {
      markup += '<option value="' + P.esc(option[0]) + '"' + (option[0] === chosen ? ' selected' : '') + '>' +
        P.esc(option[1]) + '</option>';
    });
    return markup + '</select></div>';
  }

  // What the INPUT policy covers, beside it: IPv4 only; IPv6 INPUT is the
  // host's own, with the rules that close it keeping what IPv6 needs.
  var IPV6_INPUT_NOTE = '<div class="form-text mb-3" id="fw_policy_input_scope">' +
    'The INPUT policy and the panel\'s accepts are IPv4\'s. IPv6 INPUT is the host\'s own (ip6tables): ' +
    'the panel leaves it as it is, open unless the host closes it. To close it, keeping loopback, replies and ' +
    'ICMPv6 neighbour discovery and router advertisements, with the host\'s IPv6 services (here SSH) accepted:' +
    '<pre class="small border rounded p-2 mt-1 mb-0" tabindex="0" aria-label="ip6tables rules that close IPv6 INPUT">' +
    'ip6tables -A INPUT -i lo -j ACCEPT\n' +
    'ip6tables -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n' +
    'ip6tables -A INPUT -p ipv6-icmp --icmpv6-type neighbour-solicitation -j ACCEPT\n' +
    'ip6tables -A INPUT -p ipv6-icmp --icmpv6-type neighbour-advertisement -j ACCEPT\n' +
    'ip6tables -A INPUT -p ipv6-icmp --icmpv6-type router-advertisement -j ACCEPT\n' +
    'ip6tables -A INPUT -p tcp --dport 22 -j ACCEPT\n' +
    'ip6tables -P INPUT DROP</pre></div>';

  function policySelect(label, name, value) {
    return select(label, name, [['ACCEPT', 'ACCEPT'], ['DROP', 'DROP']], value);
  }

  function settings() {
    var FORM = '#fwSettingsForm';
    var loaded = false;
    ZOVajax('/api/v1/firewall/conf', 'GET').then(function (conf) {
      conf = conf || {};
      $('#fwSettingsBody').html('<form id="fwSettingsForm" novalidate autocomplete="off">' +
        select('Forwarding (NAT)', 'ip_forward', [['enabled', 'Enabled'], ['disabled', 'Disabled']],
          conf.ip_forward === true ? 'enabled' : 'disabled') +
        policySelect('INPUT policy', 'policy_input', conf.policy_input) + IPV6_INPUT_NOTE +
        policySelect('FORWARD policy', 'policy_forward', conf.policy_forward) +
        policySelect('OUTPUT policy', 'policy_output', conf.policy_output) +
        '</form>');
      loaded = true;
    }, P.ignoreFailure);

    function save() {
      if (!loaded) return;
      var values = serializeForm(FORM);
      var body = {
        ip_forward: values.ip_forward === 'enabled',
        policy_input: values.policy_input,
        policy_forward: values.policy_forward,
        policy_output: values.policy_output
      };
      ZOVajax('/api/v1/firewall/conf', 'PUT', body, '#saveBtn', FORM).then(function (answer) {
        // DROP while the host's IPv6 INPUT accepts everything: saved, and
        // the answer says what is still open.
        if (answer === 'success') alert_success('Saved', 'Firewall configuration updated');
        else alert_warning('Saved', P.esc(answer));
      }, P.ignoreFailure);
    }
    return { save: save };
  }

  // ---- Rule lists --------------------------------------------------------

  var ACTION_COLORS = { DROP: 'danger', ACCEPT: 'success', LOG: 'primary' };

  function ruleFormMarkup() {
    function choice(label, name, options) {
      return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="rule_' + name + '">' + label + '</label>' +
        '<select class="form-select" id="rule_' + name + '" name="' + name + '">' +
        options.map(function (o) { return '<option value="' + o + '">' + o + '</option>'; }).join('') + '</select></div>';
    }
    function input(label, name, type, placeholder, extra) {
      return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="rule_' + name + '">' + label + '</label>' +
        '<input type="' + type + '" class="form-control" id="rule_' + name + '" name="' + name + '" placeholder="' +
        placeholder + '"' + (extra || '') + '></div>';
    }
    return '<form id="ruleForm" novalidate autocomplete="off"><div class="row">' +
      input('Name', 'name', 'text', '', ' required maxlength="64"') +
      choice('Chain', 'chain', ['FORWARD', 'INPUT', 'OUTPUT']) +
      choice('Action', 'action', ['ACCEPT', 'DROP', 'LOG']) +
      choice('Protocol', 'protocol', ['ANY', 'TCP', 'UDP', 'ICMP']) +
      input('Source IP', 's_ip', 'text', '0.0.0.0/0', ' maxlength="64"') +
      input('Dest IP', 'd_ip', 'text', '0.0.0.0/0', ' maxlength="64"') +
      input('Source Port', 's_port', 'number', '0', ' min="0" max="65535"') +
      input('Dest Port', 'd_port', 'number', '0', ' min="0" max="65535"') +
      input('Log Prefix', 'log_prefix', 'text', 'LOG rules only', ' maxlength="29"') +
      '</div></form>';
  }

  function cell(value) {
    return P.text(value);
  }

  function port(value) {
    var text = P.text(value);
    return text === '0' ? '' : text;
  }

  function ruleTab(side, addTitle) {
    var api = '/api/v1/firewall/rules/' + side;
    var FORM = '#ruleForm';

    function ruleApi(name) {
      return api + '/' + P.segment(name);
    }

    function buttons(name) {
      var data = ' data-rule-name="' + P.esc(name) + '"';
      var label = function (action) { return ' aria-label="' + P.esc(action + ' ' + name) + '"'; };
      return '<div class="btn-group btn-group-sm">' +
        '<button type="button" class="btn btn-outline-secondary" title="Move Up"' + label('Move up') + ' data-rule-move="up"' + data + '><i class="bi bi-arrow-up" aria-hidden="true"></i></button>' +
        '<button type="button" class="btn btn-outline-secondary" title="Move Down"' + label('Move down') + ' data-rule-move="down"' + data + '><i class="bi bi-arrow-down" aria-hidden="true"></i></button>' +
        '<button type="button" class="btn btn-outline-primary" title="Edit"' + label('Edit') + ' data-rule-edit' + data + '><i class="bi bi-pencil" aria-hidden="true"></i></button>' +
        '<button type="button" class="btn btn-outline-danger" title="Delete"' + label('Delete') + ' data-rule-delete' + data + '><i class="bi bi-trash" aria-hidden="true"></i></button>' +
        '</div>';
    }

    var table = initDataTable(side + 'RulesTable', {
      ajax: P.tableSource(api),
      ordering: false,
      paging: false,
      searching: false,
      info: false,
      createdRow: function (row, rule) {
        if (rule.auto === true) $(row).addClass('text-muted zov-rule-auto');
      },
      columns: [
        {
          data: null,
          render: function (value, type, rule, meta) { return '<span class="text-muted">' + (meta.row + 1) + '</span>'; }
        },
        P.nameColumn({ data: function (rule) { return cell(rule.name); }, render: DataTable.render.text() }),
        { data: function (rule) { return cell(rule.chain); }, render: DataTable.render.text() },
        {
          data: function (rule) { return cell(rule.action); },
          render: P.display(function (action) { return P.badge(ACTION_COLORS[action] || 'secondary', action); })
        },
        { data: function (rule) { return cell(rule.protocol); }, render: DataTable.render.text() },
        { data: function (rule) { return cell(rule.s_ip); }, render: DataTable.render.text() },
        { data: function (rule) { return cell(rule.d_ip); }, render: DataTable.render.text() },
        { data: function (rule) { return port(rule.s_port); }, render: DataTable.render.text() },
        { data: function (rule) { return port(rule.d_port); }, render: DataTable.render.text() },
        {
          data: function (rule) { return cell(rule.name); },
          className: 'text-end text-nowrap',
          render: P.display(function (name, rule) { return rule.auto === true ? '' : buttons(name); })
        }
      ]
    });

    function reload() {
      table.ajax.reload(null, false);
    }

    function changed() {
      reload();
      FirewallApply.markPending();
    }

    function fillForm(rule) {
      var $form = $(FORM);
      $form.find('[name=name]').val(P.text(rule.name));
      $form.find('[name=chain]').val(rule.chain || 'FORWARD');
      $form.find('[name=action]').val(rule.action || 'ACCEPT');
      $form.find('[name=protocol]').val(rule.protocol || 'ANY');
      $form.find('[name=s_ip]').val(P.text(rule.s_ip) || '0.0.0.0/0');
      $form.find('[name=d_ip]').val(P.text(rule.d_ip) || '0.0.0.0/0');
      $form.find('[name=s_port]').val(P.text(rule.s_port) || '0');
      $form.find('[name=d_port]').val(P.text(rule.d_port) || '0');
      $form.find('[name=log_prefix]').val(P.text(rule.log_prefix));
    }

    // `name` is the rule's name when the dialog opened; none for a new rule.
    function openForm(title, rule, name) {
      openModal(title, ruleFormMarkup(), function () {
        var body = serializeForm(FORM);
        var request = name === undefined ? ZOVajax(api, 'POST', body, this, FORM) :
          ZOVajax(ruleApi(name), 'PUT', body, this, FORM);
        request.then(function () {
          P.hideModal('universalModal');
          if (name === undefined) {
            alert_success('Added', 'Rule added');
          } else {
            alert_success('Updated', 'Rule updated');
          }
          changed();
        }, P.ignoreFailure);
      }, 'modal-lg');
      fillForm(rule);
      if (name !== undefined) $(FORM).find('[name=name]').prop('readonly', true);
    }

    $('#' + side + 'RuleAdd').on('click', function () { openForm(addTitle, {}); });

    var $table = $('#' + side + 'RulesTable');
    $table.on('click', '[data-rule-edit]', function () {
      var name = this.getAttribute('data-rule-name');
      ZOVajax(api, 'GET').then(function (rules) {
        var rule = (rules || []).filter(function (r) { return r.name === name; })[0];
        if (!rule) return alert_error('Error', 'Rule not found');
        openForm('Edit Rule', rule, name);
      }, P.ignoreFailure);
    });
    $table.on('click', '[data-rule-move]', function () {
      ZOVajax(ruleApi(this.getAttribute('data-rule-name')) + '/move', 'PUT',
        { direction: this.getAttribute('data-rule-move') }).then(changed, P.ignoreFailure);
    });
    $table.on('click', '[data-rule-delete]', function () {
      var name = this.getAttribute('data-rule-name');
      confirmDelete('Delete Rule', 'Are you sure you want to delete ' + name + '?', ruleApi(name), changed);
    });
    return reload;
  }

  // ---- ipset -------------------------------------------------------------

  function ipset() {
    function show(info) {
      info = info || {};
      $('#ipsetName').text(P.text(info.name) || '-');
      var $rows = $('#ipsetMembers tbody').empty();
      if (info.available !== true) {
        $('#ipsetStatus').html(P.badge('danger', 'ipset not installed'));
        $('#ipsetCount').text('0');
        $('#ipsetOutput').text('ipset binary not found on the system');
        return;
      }
      $('#ipsetStatus').html(P.badge('success', 'available'));
      $('#ipsetCount').text(Number(info.size) || 0);
      var members = info.members || [];
      if (!members.length) {
        $rows.append('<tr><td colspan="2" class="text-center text-muted">No members</td></tr>');
      }
      members.forEach(function (member, i) {
        $rows.append('<tr><td class="text-muted">' + (i + 1) + '</td><td>' + P.esc(member) + '</td></tr>');
      });
      $('#ipsetOutput').text(P.text(info.output) || '(empty)');
    }

    function refresh(button) {
      ZOVajax('/api/v1/firewall/ipset', 'GET', null, button).then(show, P.ignoreFailure);
    }
    $('#ipsetRefresh').on('click', function () { refresh(this); });
    refresh('#ipsetRefresh');
  }

  $(function () {
    // A rule tab's Apply button lives in its fragment.
    $(document).on('click', '[data-fw-apply]', function () {
      FirewallApply.run(this, {
        busyHtml: APPLY_BUSY,
        applied: function () {
          Object.keys(tableReloads).forEach(function (word) { tableReloads[word](); });
        }
      });
    });
    var page = TabbedPage({
      strip: 'firewallTabs',
      fragmentUrl: function (word) { return '/firewall/tab/' + encodeURIComponent(word); },
      defaultTab: 'settings',
      starters: {
        settings: settings,
        'pre-rules': function () { tableReloads['pre-rules'] = ruleTab('pre', 'Add Pre-Network Rule'); },
        'post-rules': function () { tableReloads['post-rules'] = ruleTab('post', 'Add Post-Network Rule'); },
        ipset: ipset
      },
      saveButton: 'saveBtn',
      tabShown: function (word) { $('#saveBtn').toggleClass('d-none', word !== 'settings'); }
    });
    page.openRequested();
  });
})(jQuery);
