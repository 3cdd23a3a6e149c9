// The monitoring page: the traffic-logging settings in one form of four
// tabs, saved (stored only) and applied by the server's background job,
// which this follows until it ends; and a preview of the metrics text.
//
// The page is drawn once both the settings and the daemons' state have
// arrived; the reference tables of the Metrics tab follow the log fields
// of the loaded settings, not the form.
(function ($) {
  'use strict';

  var POLL_MS = 3000;
  var TABS = ['settings', 'syslog', 'influxdb', 'metrics'];
  var esc = ConsoleMarkup.esc;

  function yesNo(name, label, on, hint) {
    return '<div class="mb-3"><label class="form-label" for="mon_' + name + '">' + esc(label) + '</label>' +
      '<select class="form-select" id="mon_' + name + '" name="' + name + '">' +
      '<option value="1"' + (on ? ' selected' : '') + '>YES</option>' +
      '<option value="0"' + (on ? '' : ' selected') + '>NO</option></select>' +
      (hint ? '<div class="form-text">' + esc(hint) + '</div>' : '') + '</div>';
  }

  function input(type, name, label, value, extra) {
    return '<div class="mb-3"><label class="form-label" for="mon_' + name + '">' + esc(label) + '</label>' +
      '<input type="' + type + '" class="form-control" id="mon_' + name + '" name="' + name + '" value="' +
      esc(value) + '"' + (extra || '') + '></div>';
  }

  function card(title, body, header) {
    return '<div class="card mb-3"><div class="card-header d-flex justify-content-between align-items-center">' +
      '<span>' + title + '</span>' + (header || '') + '</div><div class="card-body">' + body + '</div></div>';
  }

  // The version badge and the PID badge of one daemon.
  function daemonBadges(name, installed, pid) {
    return '<span>' + (installed ? '<span class="badge bg-info text-dark">' + esc(name + ' ' + installed) + '</span>' :
      '<span class="badge bg-danger">' + esc(name) + ' not installed</span>') + ' ' +
      (pid ? '<span class="badge bg-success">PID: ' + esc(pid) + '</span>' : '<span class="badge bg-danger">not running</span>') +
      '</span>';
  }

  function row(cells) { return '<tr>' + cells.map(function (c) { return '<td>' + c + '</td>'; }).join('') + '</tr>'; }

  // Long tag lists wrap anywhere, so the table fits a phone.
  function referenceTable(rows) {
    return '<table class="table table-sm small zov-wrap-anywhere"><thead><tr><th>Measurement</th><th>Tags</th><th>Fields</th><th>Description</th></tr></thead><tbody>' +
      rows.join('') + '</tbody></table>';
  }

  function trafficTags(t) {
    var tags = ['PUBLIC', 'NETWORK', 'SRC', 'DST', 'PROTO', 'SPT', 'DPT', 'CLIENT'];
    [['interface_in', 'IN'], ['interface_out', 'OUT'], ['len', 'LEN'], ['mark', 'MARK'], ['tos', 'TOS']].forEach(function (f) {
      if (t[f[0]]) tags.push(f[1]);
    });
    return tags.join(', ');
  }

  function formHtml(t, s) {
    var tab = function (word, label, active) {
      return '<li class="nav-item" role="presentation"><button class="nav-link' + (active ? ' active' : '') +
        '" data-bs-toggle="tab" data-bs-target="#mon-' + word + '" data-tab="' + word + '" type="button" role="tab">' + label + '</button></li>';
    };
    var pane = function (word, body, active) {
      return '<div class="tab-pane fade' + (active ? ' show active' : '') + '" id="mon-' + word + '" role="tabpanel">' + body + '</div>';
    };
    var states = [['established', 'ESTABLISHED'], ['related', 'RELATED'], ['new', 'NEW'], ['invalid', 'INVALID'], ['untracked', 'UNTRACKED']];
    var fields = [['interface_in', 'Interface IN'], ['interface_out', 'Interface OUT'], ['len', 'LEN'], ['tos', 'TOS'], ['mark', 'MARK']];
    var inRow = function (list) {
      return '<div class="row">' + list.map(function (f) { return '<div class="col">' + yesNo(f[0], f[1], t[f[0]]) + '</div>'; }).join('') + '</div>';
    };
    var settings =
      card('Traffic Logging', yesNo('enabled', 'Enabled', t.enabled, 'Traffic logging is very resource intensive and affects system performance.') +
        yesNo('incoming', 'Traffic Incoming', t.incoming)) +
      card('Connection States', inRow(states) + '<div class="form-text">If none is selected it will log all connections.</div>') +
      card('Log Fields', inRow(fields) +
        '<div class="form-text">Already logged by default: TIMEGENERATED, PUBLIC, NETWORK, SRC, SPT, DST, DPT, PROTO</div>');
    var syslog = card('Remote Syslog',
      yesNo('enabled_remote_syslog', 'Enabled', t.enabled_remote_syslog) +
      input('text', 'remote_syslog_server', 'Server', t.remote_syslog_server, ' placeholder="192.168.1.100"') +
      input('number', 'remote_syslog_server_port', 'Port', t.remote_syslog_server_port, ' min="1" max="65535" placeholder="514"'),
      daemonBadges('rsyslog', s.rsyslog, s.pid_rsyslog));
    var influx = card('InfluxDB',
      yesNo('enabled_influxdb', 'Enabled', t.enabled_influxdb) +
      input('text', 'influxdb_url', 'URL', t.influxdb_url, ' placeholder="http://XXX.XXX.XXX.XXX:8086"') +
      input('password', 'influxdb_token', 'Token', t.influxdb_token, ' autocomplete="off"') +
      input('text', 'influxdb_bucket', 'Bucket', t.influxdb_bucket) +
      input('text', 'influxdb_organization', 'Organization', t.influxdb_organization),
      daemonBadges('telegraf', s.telegraf, s.pid_telegraf));
    var metrics = card('Metrics for Grafana',
      yesNo('enabled_metrics', 'Enabled', t.enabled_metrics, 'Requires InfluxDB to be enabled.') +
      '<p class="fw-bold">Metrics measurements (collected every 30s via /metrics):</p>' +
      referenceTable([
        row(['client', 'network, client, status, online_wg, online_ikev2, online_openvpn, transfer_rx, transfer_tx, download, upload', 'count',
          'One row per client. transfer_rx/tx = live session bytes. download/upload = current month total.']),
        row(['network', 'network, clients_total, clients_enabled, clients_online_wg, clients_online_ikev2, clients_online_openvpn, wg_enabled, ikev2_enabled, openvpn_enabled', 'count',
          'Per-network summary: client counts and enabled protocols']),
        row(['system', 'networks, clients_total, clients_enabled, clients_online, fw_pre_rules, fw_post_rules', 'count', 'Global system overview'])
      ]) +
      '<p class="fw-bold">Traffic logging measurement (real-time firewall log events via rsyslog &rarr; telegraf):</p>' +
      referenceTable([row(['traffic', '<span id="monTrafficTags">' + esc(trafficTags(t)) + '</span>', 'count',
        'Each iptables LOG event = 1 row. CLIENT tag is auto-mapped from SRC IP to client name.'])]) +
      '<div class="small text-muted">VPN traffic &rarr; iptables LOG (prefix P=&lt;upstream&gt;,N=&lt;network&gt;) &rarr; kernel &rarr; rsyslog (parse, format) &rarr; telegraf udp:8094 (adds CLIENT) &rarr; InfluxDB</div>',
      '<button type="button" class="btn btn-sm btn-outline-primary btn-icon-only" id="monitoringPreview" title="Preview Metrics"><i class="bi bi-eye" aria-hidden="true"></i></button>');
    return '<form id="monitoringForm" onsubmit="return false;"><ul class="nav nav-tabs" id="monitoringTabs" role="tablist">' +
      tab('settings', 'Settings', true) + tab('syslog', 'Remote Syslog') + tab('influxdb', 'InfluxDB') + tab('metrics', 'Metrics') +
      '</ul><div class="tab-content pt-3">' + pane('settings', settings, true) + pane('syslog', syslog) +
      pane('influxdb', influx) + pane('metrics', metrics) + '</div></form>';
  }

  function openTabOfAddress() {
    var word = window.location.hash.replace('#', '');
    if (TABS.indexOf(word) < 0) return;
    bootstrap.Tab.getOrCreateInstance(document.querySelector('#monitoringTabs [data-tab="' + word + '"]')).show();
  }

  function setApplyPending(on) {
    $('#monitoringApply').toggleClass('btn-outline-warning', on).toggleClass('btn-outline-secondary', !on);
  }

  function save() {
    submitForm('#monitoringForm', '/api/v1/monitoring', 'PUT', '#monitoringSave').then(function () {
      alert_success('Saved', 'Configuration saved');
      $('#monitoringPending').removeClass('d-none');
      setApplyPending(true);
    }, function () {});
  }

  function apply() {
    var busy = busyButton('#monitoringApply', '<span class="spinner-border spinner-border-sm" role="status"></span> Applying...');
    var seconds = 0;
    var counter = null;
    var poll = null;
    var $timer = $('#monitoringTimer');

    function timerText() { $timer.text('Applying monitoring configuration... (' + seconds + 's)'); }
    function finish() {
      clearInterval(counter);
      clearInterval(poll);
      $timer.addClass('d-none');
      busy.restore();
    }

    $('#monitoringPending').addClass('d-none');
    timerText();
    $timer.removeClass('d-none');
    counter = setInterval(function () { seconds += 1; timerText(); }, 1000);
    ZOVajax('/api/v1/monitoring/apply', 'PUT').then(function () {
      poll = setInterval(function () {
        ZOVajax('/api/v1/monitoring/apply/status', 'GET').then(function (state) {
          if (state !== 'idle') return;
          finish();
          setApplyPending(false);
          alert_success('Applied', 'Monitoring configuration applied (' + seconds + 's)');
        }, finish);
      }, POLL_MS);
    }, finish);
  }

  function preview() {
    ZOVajax('/api/v1/monitoring/metrics', 'GET', null, '#monitoringPreview').then(function (data) {
      var text = typeof data === 'string' ? data : JSON.stringify(data, null, 2);
      // The block scrolls: it takes the focus, so that the keyboard can
      // scroll it, and is named for a screen reader.
      openModal('Metrics Preview', '<pre class="small mb-0" id="metricsPreview" tabindex="0" role="region"' +
        ' aria-label="Metrics text" style="max-height: 450px; overflow: auto; white-space: pre-wrap;">' +
        esc(text) + '</pre>', null, 'modal-xl');
    }, function () {});
  }

  $(function () {
    Promise.all([ZOVajax('/api/v1/monitoring', 'GET'), ZOVajax('/api/v1/monitoring/status', 'GET')]).then(function (answers) {
      $('#monitoringBody').html(formHtml(answers[0], answers[1]));
      $('#monitoringSave, #monitoringApply').removeClass('d-none');
      $('#monitoringTabs [data-tab]').on('shown.bs.tab', function () {
        history.replaceState(null, '', '#' + this.getAttribute('data-tab'));
      });
      openTabOfAddress();
      $('#monitoringSave').on('click', save);
      $('#monitoringApply').on('click', apply);
      $('#monitoringPreview').on('click', preview);
    }, function () {});
  });
})(jQuery);
