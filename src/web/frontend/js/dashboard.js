// The dashboard: the server card and the panel's status, polled, and one
// card per area, loaded at page start and again each time the status
// returns to "OK".
//
// The template writes a card only for a user who may read its route, and
// the server card (#hostCard) and the Reload button only for one who may
// read, or change, the panel's configuration. This script fills the cards
// it finds and polls the status only beside the server card, so the page
// never calls a route that its user cannot read.
(function ($) {
  'use strict';

  // False until a status poll has answered "OK": a missing process id then
  // means "starting", afterwards "not running".
  var systemReady = false;
  var notOkAtLastPoll = true;
  var widgets = [];

  var HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '`': '&#96;' };

  // Every value from an answer passes through here before it joins markup.
  function esc(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/[&<>"'`]/g, function (c) { return HTML_ESCAPES[c]; });
  }

  function orZero(value) {
    return value === undefined || value === null || value === '' ? 0 : value;
  }

  function bold(value) {
    return '<b>' + esc(value) + '</b>';
  }

  function badge(color, inner) {
    return '<span class="badge bg-' + color + '">' + inner + '</span>';
  }

  function onOffBadge(value, onText, offText) {
    return value ? badge('success', esc(onText || 'ON')) : badge('secondary', esc(offText || 'OFF'));
  }

  function pidBadge(pid) {
    if (pid) return 'PID: <b class="text-success">' + esc(pid) + '</b>';
    if (!systemReady) return badge('warning', '<i class="bi bi-hourglass-split" aria-hidden="true"></i> starting...');
    return badge('danger', 'not running');
  }

  function versionBadge(version, label) {
    return version ? badge('success', esc(version)) : badge('danger', esc(label || 'not installed'));
  }

  function certBadge(state) {
    if (!state || !state.exists) return badge('danger', 'missing');
    return state.valid ? badge('success', 'valid') : badge('warning', 'invalid');
  }

  function countBadge(value) {
    return badge('success', esc(orZero(value)));
  }

  function small(value) {
    return ' <small>' + esc(value) + '</small>';
  }

  function twoDigits(value) {
    var n = parseInt(value, 10);
    if (isNaN(n)) return String(orZero(value));
    return (n >= 0 && n < 10 ? '0' : '') + n;
  }

  // Red from `red` on, yellow from `yellow` on, green below.
  function levelClass(value, yellow, red) {
    if (value >= red) return 'bg-danger';
    if (value >= yellow) return 'bg-warning';
    return 'bg-success';
  }

  // rows: [label, value markup]; labels are the page's own texts.
  function table(rows) {
    var body = rows.map(function (row) {
      return '<tr><td><b>' + row[0] + '</b></td><td>' + row[1] + '</td></tr>';
    }).join('');
    return '<table class="table table-sm table-striped"><tbody>' + body + '</tbody></table>';
  }

  function show(cardId, markup) {
    $(document.getElementById(cardId)).html(markup);
  }

  function showFailure(cardId) {
    show(cardId, '<span class="text-danger"><i class="bi bi-exclamation-triangle" aria-hidden="true"></i> Failed to load</span>');
  }

  // `name` is what the bar measures, for a screen reader.
  function progressBar(name, percent, label, colorClass, height) {
    var width = Math.max(0, Math.min(100, Number(percent) || 0));
    return '<div class="progress"' + (height ? ' style="height: ' + height + 'px"' : '') + '>' +
      '<div class="progress-bar ' + colorClass + '" role="progressbar" aria-label="' + esc(name) + '" aria-valuenow="' +
      Math.round(width) + '" aria-valuemin="0" aria-valuemax="100" style="width: ' + width + '%">' +
      esc(label) + '</div></div>';
  }

  // ---- The area cards ----------------------------------------------------

  // An area card, when the page holds it: one request through the
  // library's wrapper, whose failure notification names the cause.
  function widget(cardId, url, rows) {
    if (!document.getElementById(cardId)) return;
    widgets.push(function () {
      ZOVajax(url, 'GET').then(function (data) {
        show(cardId, table(rows(data || {})));
      }, function () {
        showFailure(cardId);
      });
    });
  }

  function loadWidgets() {
    widgets.forEach(function (load) { load(); });
  }

  function withDetail(on, detail) {
    return onOffBadge(on) + (on && detail ? small(detail) : '');
  }

  function addAreaWidgets() {
    widget('wireguardCard', '/api/v1/wireguard/status', function (d) {
      return [
        ['WireGuard', versionBadge(d.wireguard)],
        ['Tools', versionBadge(d.wireguard_tools)],
        ['Enabled', onOffBadge(d.enabled)],
        ['Networks', bold(orZero(d.network_count))],
        ['Clients', bold(orZero(d.client_count))],
        ['Online', countBadge(d.online_count)]
      ];
    });
    widget('openvpnCard', '/api/v1/openvpn/status', function (d) {
      return [
        ['OpenVPN', versionBadge(d.openvpn)],
        ['EasyRSA', versionBadge(d.easy_rsa)],
        ['Enabled', onOffBadge(d.enabled)],
        ['Certs', 'CA ' + certBadge(d.ca_cert) + ' Srv ' + certBadge(d.server_cert) +
          ' DH ' + certBadge(d.dh_pem) + ' TA ' + certBadge(d.ta_key)],
        ['Networks', bold(orZero(d.network_count))],
        ['Clients', bold(orZero(d.client_count))],
        ['Online', countBadge(d.online_count)]
      ];
    });
    widget('ikev2Card', '/api/v1/ikev2/status', function (d) {
      return [
        ['strongSwan', versionBadge(d.strongswan)],
        ['Starter', pidBadge(d.pid_starter)],
        ['Charon', pidBadge(d.pid_charon)],
        ['Enabled', onOffBadge(d.enabled)],
        ['Certs', 'CA ' + certBadge(d.ca_cert) + ' Srv ' + certBadge(d.server_cert)],
        ['Networks', bold(orZero(d.network_count))],
        ['Clients', bold(orZero(d.client_count))],
        ['Online', countBadge(d.online_count)]
      ];
    });
    widget('firewallCard', '/api/v1/firewall/info', function (d) {
      return [
        ['iptables', versionBadge(d.iptables)],
        ['iproute2', versionBadge(d.iproute2)],
        ['IPv4 Forward', onOffBadge(d.ip_forward === 'yes', 'yes', 'no')],
        ['IPv6 Forward', onOffBadge(d.ip_forward_ipv6 === 'yes', 'yes', 'no')]
      ];
    });
    widget('dnsCard', '/api/v1/dns', function (d) {
      var rows = [
        ['bind9', versionBadge(d.bind9)],
        ['Enabled', onOffBadge(d.enabled)],
        ['Running', pidBadge(d.pid)]
      ];
      var forwarders = [d.forwarders_1, d.forwarders_2].filter(function (f) { return f; });
      if (forwarders.length) rows.push(['Forwarders', esc(forwarders.join(', '))]);
      return rows;
    });
    widget('monitoringCard', '/api/v1/monitoring', function (d) {
      return [
        ['Logging', onOffBadge(d.enabled)],
        ['Remote Syslog', withDetail(d.enabled_remote_syslog, d.remote_syslog_server)],
        ['InfluxDB', withDetail(d.enabled_influxdb, d.influxdb_url)],
        ['Metrics', onOffBadge(d.enabled_metrics)]
      ];
    });
    widget('backupsCard', '/api/v1/backups/config', function (d) {
      var hourly = d.every_hour ? badge('success', 'ON') + small('at :' + twoDigits(d.every_hour_minute))
        : badge('secondary', 'OFF');
      var daily = d.every_day
        ? badge('success', 'ON') + small('at ' + twoDigits(d.every_day_hour) + ':' + twoDigits(d.every_day_minute))
        : badge('secondary', 'OFF');
      return [
        ['Hourly', hourly],
        ['Daily', daily],
        ['FTP Backup', onOffBadge(d.backup_to_ftp)],
        ['Backups', bold(orZero(d.number_backups))]
      ];
    });
  }

  // ---- The server card and the panel's status ----------------------------

  // Polled directly rather than through the wrapper: a missed second is not
  // worth a notification, and the card keeps what it showed. A 401 still
  // ends the page through the library's global hook.
  function pollHost() {
    $.ajax({ url: '/api/v1/system/info', method: 'GET', dataType: 'json' }).done(function (answer) {
      var info = answer && answer.data !== undefined ? answer.data : answer;
      if (!info) return;
      var count = parseInt(info.cpu_threads, 10) || 1;
      var load1 = parseFloat(info.cpu_used_load1) || 0;
      var cpuPercent = Math.min(load1 / count * 100, 100);
      var loads = [info.cpu_used_load1, info.cpu_used_load5, info.cpu_used_load15].map(function (load) {
        var value = orZero(load);
        return '<span class="badge ' + levelClass(parseFloat(value) || 0, 1, 2) + ' small">' + esc(value) + '</span>';
      }).join(' ');
      var memoryPercent = parseFloat(info.memory_used_percent) || 0;
      show('hostCard', table([
        ['Hostname', esc(info.hostname)],
        ['OS', esc(info.os_name) + small('(' + (info.os_architecture || '') + ')')],
        ['CPU', esc(info.cpu_model) + small('(' + (info.cpu_threads || '') + ' threads)')],
        ['CPU Load', progressBar('CPU Load', cpuPercent, Math.round(cpuPercent) + '%', levelClass(load1 / count, 0.7, 0.9), 18) +
          '<div class="mt-1">' + loads + '</div>'],
        ['Memory', progressBar('Memory', memoryPercent, Math.round(memoryPercent) + '%', levelClass(memoryPercent, 70, 90)) +
          small(orZero(info.memory_used) + ' / ' + orZero(info.memory_total) + ' MiB')],
        ['Timezone', esc(info.timezone)]
      ]));
    });
  }

  function statusSeen(isOk) {
    var wasNotOk = notOkAtLastPoll;
    systemReady = isOk;
    notOkAtLastPoll = !isOk;
    if (isOk && wasNotOk) loadWidgets();
  }

  function pollStatus() {
    ZOVajax('/api/v1/system/status', 'GET').then(function (status) {
      status = status || {};
      var isOk = status.status === 'OK';
      var statusBadge = isOk ? badge('success', 'OK')
        : badge('warning', '<i class="bi bi-hourglass-split" aria-hidden="true"></i> ' + esc(status.status || 'Loading...'));
      statusSeen(isOk);
      show('statusCard', table([
        ['Status', statusBadge],
        ['Version', badge('primary', esc(status.version))],
        ['Networks', bold(orZero(status.count_networks))],
        ['Clients', bold(orZero(status.count_accounts))]
      ]));
    }, function () {
      showFailure('statusCard');
    });
  }

  $(function () {
    addAreaWidgets();
    if (document.getElementById('hostCard')) {
      pollHost();
      setInterval(pollHost, 1000);
      pollStatus();
      setInterval(pollStatus, 5000);
    } else {
      // Without the right to read the panel's status there is nothing to
      // poll: the card says so once instead of failing every five seconds,
      // and the area cards take the panel as running.
      systemReady = true;
      show('statusCard', '<span class="text-muted">Status not available</span>');
    }
    $('#reloadBtn').on('click', function () {
      ZOVajax('/api/v1/system/reload', 'PUT', {}, this).then(function () {
        alert_success('Reload', 'System reloaded successfully');
      }, function () {});
    });
    loadWidgets();
  });
})(jQuery);
