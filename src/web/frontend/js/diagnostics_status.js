// The status cards of the diagnostics pages (System, WireGuard, IKEv2,
// OpenVPN, Telegraf): each page's root element carries
// data-diagnostics="system|wireguard|ikev2|openvpn|telegraf", and its cards
// are filled from the snapshot and the service's status record. Status
// requests go through ZOVajax, so a failure also shows its notification.
(function ($) {
  'use strict';

  var esc = ConsoleMarkup.esc;
  var FAILED = '<span class="text-danger">Failed to load</span>';

  function version(value) {
    return value ? '<span class="badge bg-info text-dark">' + esc(value) + '</span>' :
      '<span class="badge bg-danger">Not installed</span>';
  }

  function certBadge(state) {
    if (!state || !state.exists) return '<span class="badge bg-danger">Not generated</span>';
    return state.valid ? '<span class="badge bg-success">Valid</span>' : '<span class="badge bg-warning text-dark">Invalid</span>';
  }

  function enabledBadge(on) {
    return on ? '<span class="badge bg-success">Enabled</span>' : '<span class="badge bg-danger">Disabled</span>';
  }

  function table(rows) {
    return '<table class="table table-sm mb-0"><tbody>' + rows.map(function (r) {
      return '<tr><th class="w-50">' + esc(r[0]) + '</th><td>' + r[1] + '</td></tr>';
    }).join('') + '</tbody></table>';
  }

  function count(value) { return esc(value === undefined || value === null ? 0 : value); }

  // Issues are HTML (links and code); shown as one amber box, or nothing.
  function showIssues(issues) {
    if (issues.length === 0) return;
    $('#diagIssues').html('<div class="alert alert-warning"><i class="bi bi-exclamation-triangle" aria-hidden="true"></i> ' +
      '<strong>Issues detected:</strong><ul class="mb-0">' +
      issues.map(function (i) { return '<li>' + i + '</li>'; }).join('') + '</ul></div>');
  }

  function link(href, path) {
    return '<a href="' + href + '">' + path.join(' &rarr; ') + '</a>';
  }

  // A command's text scrolls sideways inside its card; it takes focus so
  // that a keyboard can scroll it too.
  function preText(value) {
    return value ? '<pre class="mb-0 small" tabindex="0">' + esc(value) + '</pre>' : '<span class="text-muted">N/A</span>';
  }

  // A collapsible card's body with a command's text, its "missing" text
  // shown grey.
  function commandText(value, missing, none) {
    if (!value || value === missing) return '<div class="text-secondary">' + esc(value || none) + '</div>';
    return '<pre class="mb-0 small" tabindex="0">' + esc(value) + '</pre>';
  }

  function snapshot() { return ZOVajax('/api/v1/diagnostics/info', 'GET'); }

  var pages = {
    system: function () {
      snapshot().then(function (info) {
        $('#diagUptime').html(preText(info.uptime));
        $('#diagMemory').html(preText(info.memory));
        $('#diagDisk').html(preText(info.disk_usage));
        $('#diagInterfaces').html(preText(info.interfaces));
      }, function () { $('#diagUptime').html(FAILED); });
    },

    wireguard: function () {
      ZOVajax('/api/v1/wireguard/status', 'GET').then(function (s) {
        $('#diagService').html(table([
          ['WireGuard', version(s.wireguard)], ['WireGuard Tools', version(s.wireguard_tools)],
          ['Networks', count(s.network_count)], ['Clients', count(s.client_count)], ['Online', count(s.online_count)]
        ]));
        var issues = [];
        if (!s.wireguard) issues.push('WireGuard kernel module is not installed.');
        if (!s.wireguard_tools) issues.push('WireGuard tools are not installed.');
        if (!s.network_count) {
          issues.push('No WireGuard networks configured. Go to ' + link('/wireguard', ['VPN Servers', 'WireGuard']) + ' to add one.');
        }
        showIssues(issues);
      }, function () { $('#diagService').html(FAILED); });
      snapshot().then(function (info) {
        $('#diagCommand').html(commandText(info.wg_show, 'wg command not found', 'No WireGuard interfaces found'));
      }, function () { $('#diagCommand').html('<div class="text-danger-emphasis">Failed to load WireGuard info</div>'); });
    },

    ikev2: function () {
      ZOVajax('/api/v1/ikev2/status', 'GET').then(function (s) {
        $('#diagService').html(table([
          ['strongSwan', version(s.strongswan)], ['Starter PID', esc(s.pid_starter || '-')],
          ['Charon PID', esc(s.pid_charon || '-')], ['Global Status', enabledBadge(s.enabled)],
          ['Server Domain', esc(s.server_domain || 'N/A')], ['Online', count(s.online_count)]
        ]));
        $('#diagCerts').html(table([['CA Certificate', certBadge(s.ca_cert)], ['Server Certificate', certBadge(s.server_cert)]]));
        var issues = [];
        var page = link('/ikev2', ['VPN Servers', 'IKEv2']);
        if (!s.strongswan) issues.push('strongSwan is not installed.');
        if (!s.enabled) issues.push('IKEv2 is globally disabled. Go to ' + page + ' to configure it.');
        if (!(s.ca_cert && s.ca_cert.exists) || !(s.server_cert && s.server_cert.exists)) {
          issues.push('Missing certificates. Go to ' + page + ' to generate them.');
        }
        showIssues(issues);
      }, function () { $('#diagService, #diagCerts').html(FAILED); });
      snapshot().then(function (info) {
        $('#diagCommand').html(commandText(info.ipsec_status_all, 'ipsec command not found', 'No data available'));
      }, function () { $('#diagCommand').html('<div class="text-danger-emphasis">Failed to load IPsec status</div>'); });
    },

    openvpn: function () {
      ZOVajax('/api/v1/openvpn/status', 'GET').then(function (s) {
        $('#diagService').html(table([
          ['OpenVPN', version(s.openvpn)],
          ['easy-rsa', s.easy_rsa ? '<span class="badge bg-success">' + esc(s.easy_rsa) + '</span>' : '<span class="badge bg-danger">Not installed</span>'],
          ['Global Status', enabledBadge(s.enabled)], ['Networks', count(s.network_count)], ['Online', count(s.online_count)]
        ]));
        var certs = [s.ca_cert, s.server_cert, s.dh_pem, s.ta_key];
        $('#diagCerts').html(table([['CA Certificate', certBadge(s.ca_cert)], ['Server Certificate', certBadge(s.server_cert)],
          ['DH Parameters', certBadge(s.dh_pem)], ['TLS Auth Key', certBadge(s.ta_key)]]));
        var allExist = certs.every(function (c) { return c && c.exists; });
        var issues = [];
        if (!s.openvpn) issues.push('OpenVPN is not installed. Install with: <code>apt-get install openvpn -y</code>');
        if (!s.easy_rsa) issues.push('easy-rsa is not installed. Install with: <code>apt-get install easy-rsa -y</code>');
        if (!allExist) {
          issues.push('Missing certificates. Go to ' + link('/openvpn#certificates', ['VPN Servers', 'OpenVPN', 'Certificates']) + ' to generate them.');
        }
        if (!s.enabled) {
          issues.push(allExist ?
            'OpenVPN is globally disabled. Go to ' + link('/openvpn#settings', ['VPN Servers', 'OpenVPN', 'Settings']) + ' to enable it.' :
            'OpenVPN is globally disabled. Generate all certificates first, then enable it.');
        }
        showIssues(issues);
      }, function () { $('#diagService, #diagCerts').html(FAILED); });
      snapshot().then(function (info) {
        var rows = info.openvpn_processes || [];
        if (rows.length === 0) {
          $('#diagInstances').html('<div class="text-muted">No OpenVPN-enabled networks found</div>');
          return;
        }
        $('#diagInstances').html('<table class="table table-sm mb-0"><thead><tr><th>Network</th><th>Port</th><th>Status</th><th>PID</th></tr></thead><tbody>' +
          rows.map(function (p) {
            return '<tr><td class="zov-wrap-anywhere"><a class="fw-bold" href="' + ConsoleMarkup.networkPage(p.network) + '#openvpn">' + esc(p.network) + '</a></td>' +
              '<td>' + esc(p.port) + '</td><td>' + (p.running ? '<span class="badge bg-success">Running</span>' : '<span class="badge bg-danger">Stopped</span>') +
              '</td><td>' + esc(p.running ? p.pid : '-') + '</td></tr>';
          }).join('') + '</tbody></table>');
      }, function () { $('#diagInstances').html('<div class="text-danger">Failed to load process info</div>'); });
    },

    telegraf: function () {
      ZOVajax('/api/v1/monitoring/status', 'GET').then(function (s) {
        $('#diagTelegraf').html('<div>Version: ' + (s.telegraf ? esc(s.telegraf) : '<span class="text-muted">Not installed</span>') + '</div><div class="mt-1">' +
          (s.pid_telegraf ? '<span class="badge bg-success">Running</span> <small>PID: ' + esc(s.pid_telegraf) + '</small>' : '<span class="badge bg-danger">Stopped</span>') + '</div>');
      }, function () { $('#diagTelegraf').html(FAILED); });
      ZOVajax('/api/v1/monitoring', 'GET').then(function (t) {
        var yes = function (on, a, b) { return on ? '<span class="badge bg-success">' + a + '</span>' : '<span class="badge bg-secondary">' + b + '</span>'; };
        $('#diagInflux').html(table([['Enabled:', yes(t.enabled_influxdb, 'Yes', 'No')], ['URL:', esc(t.influxdb_url || 'N/A')],
          ['Bucket:', esc(t.influxdb_bucket || 'N/A')], ['Organization:', esc(t.influxdb_organization || 'N/A')]]));
        $('#diagInputs').html(table([['Socket Listener:', yes(t.enabled_influxdb, 'Active', 'Inactive')],
          ['HTTP Metrics:', yes(t.enabled_metrics, 'Active', 'Inactive')]]));
      }, function () { $('#diagInflux, #diagInputs').html(FAILED); });
    }
  };

  $(function () {
    var page = $('[data-diagnostics]').data('diagnostics');
    if (pages[page]) pages[page]();
    // A folding card's header is a button that says whether its card is open.
    $('[data-collapse-card]').on('click', function () {
      var open = this.getAttribute('aria-expanded') !== 'true';
      this.setAttribute('aria-expanded', open ? 'true' : 'false');
      $('#' + this.getAttribute('aria-controls')).toggleClass('d-none', !open);
      $(this).find('[data-chevron]').toggleClass('bi-chevron-down', open).toggleClass('bi-chevron-right', !open);
    });
  });
})(jQuery);
