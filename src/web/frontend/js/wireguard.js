// The WireGuard page: the package check that decides between the "not
// installed" card and the tabs, the shared tab shell (js/tabbed_page.js)
// over the five tabs, and each tab's start, which the shell calls once the
// tab's fragment is in its pane.
//
// No tab refreshes itself: what it shows is as of its loading. Values from
// answers reach markup only through esc() or jQuery's .text()/.val(); names
// reach paths only percent-encoded.
(function ($) {
  'use strict';
  var P = NetworkPages;

  function spinnerInto(id) {
    $(document.getElementById(id)).html(P.spinner());
  }

  function versionBadge(version) {
    return version ? P.badge('success', version) : P.badge('danger', 'Not installed');
  }

  function statusBadge(status) {
    return status === 'enable' ? P.badge('success', 'Enable') : P.badge('danger', 'Disable');
  }

  function networkLink(name) {
    return '<a href="' + P.esc(P.editPage(name) + '#wireguard') + '" class="text-decoration-none">' + P.esc(name) + '</a>';
  }

  function boldLink(url, name) {
    return '<a href="' + P.esc(url) + '" class="fw-bold text-decoration-none">' + P.esc(name) + '</a>';
  }

  function bandwidthText(row) {
    return P.bandwidth(row.b_download, '\u221e') + ' / ' + P.bandwidth(row.b_upload, '\u221e');
  }

  function actionColumn(markup) {
    return {
      data: function (row) { return P.text(row.name); },
      orderable: false,
      searchable: false,
      className: 'text-center text-nowrap',
      render: P.display(markup)
    };
  }

  function textColumn(read) {
    return { data: function (row) { return P.text(read(row)); }, render: DataTable.render.text() };
  }
  function overview(argument, page) {
    ZOVajax('/api/v1/wireguard/status', 'GET').then(function (status) {
      status = status || {};
      $('#wgServiceBody').html('<table class="table table-sm mb-0"><tbody>' +
        '<tr><td>wireguard</td><td class="text-end">' + versionBadge(status.wireguard) + '</td></tr>' +
        '<tr><td>wireguard-tools</td><td class="text-end">' + versionBadge(status.wireguard_tools) + '</td></tr>' +
        '</tbody></table>');
      var networks = Number(status.network_count) || 0;
      var online = Number(status.online_count) || 0;
      $('#wgSummaryBody').html('<table class="table table-sm mb-0"><tbody>' +
        '<tr><td>Networks</td><td class="text-end">' + P.badge('primary', networks) + '</td></tr>' +
        '<tr><td>Total Clients</td><td class="text-end">' + P.badge('primary', Number(status.client_count) || 0) + '</td></tr>' +
        '</tbody></table>' +
        (networks > 0 ? '<button type="button" class="btn btn-sm btn-outline-primary btn-outline-2x mt-3" id="wgViewNetworks">View Networks</button>' : ''));
      $('#wgOnlineBody').html('<div class="display-4" id="wgOnlineCount">' + P.esc(online) + '</div>' +
        '<div class="text-muted">active connections</div>' +
        (online > 0 ? '<button type="button" class="btn btn-sm btn-outline-primary btn-outline-2x mt-3" id="wgViewOnline">View all</button>' : ''));
      $('#wgViewNetworks').on('click', function () { page.open('servers'); });
      $('#wgViewOnline').on('click', function () { page.open('online'); });
    }, P.ignoreFailure);
  }

  function networks() {
    initDataTable('wgNetworksTable', {
      ajax: P.tableSource('/api/v1/network', function (map) {
        return Object.keys(map).map(function (name) { return map[name]; }).filter(function (nw) {
          return nw.wireguard && nw.wireguard.enabled === true;
        });
      }),
      columns: [
        P.nameColumn({
          data: function (nw) { return P.text(nw.name); },
          render: P.display(function (name) { return boldLink(P.editPage(name) + '#wireguard', name); })
        }),
        { data: function (nw) { return Number(nw.client_count) || 0; } },
        textColumn(function (nw) { return nw.wireguard.interface_name; }),
        {
          data: function (nw) { return P.text(nw.address); },
          render: P.display(function (address, nw) {
            return P.esc(address) + P.secondLine(nw.ipv6 === true ? P.text(nw.address_ipv6) : '');
          })
        },
        P.nameColumn(textColumn(function (nw) {
          return (P.text(nw.vpn_domain) || P.text(nw.upstream)) + ':' + P.text(nw.wireguard.listen_port);
        })),
        textColumn(bandwidthText),
        actionColumn(function (name) { return renderEditLink(P.editPage(name) + '#wireguard', name); })
      ]
    });
  }

  function settingsMarkup(settings) {
    // The row's heading is the field's label, its hint the description.
    function row(id, label, hint, input) {
      return '<tr><th class="align-middle"><label for="' + id + '">' + label + '</label>' +
        '<div class="small text-muted fw-normal" id="' + id + '_hint">' + hint + '</div></th>' +
        '<td class="mb-3">' + input.replace('>', ' id="' + id + '" aria-describedby="' + id + '_hint">') + '</td></tr>';
    }
    return '<table class="table mb-0"><tbody>' +
      row('wg_mtu', 'MTU', '0 = system default', '<input type="number" class="form-control" name="mtu" min="0" max="65535">') +
      row('wg_keep_alive', 'Persistent Keepalive (sec)', '0 = disabled',
        '<input type="number" class="form-control" name="keep_alive" min="0" max="3600">') +
      row('wg_allowed_ips', 'Allowed IPs', 'Empty = 0.0.0.0/0',
        '<input type="text" class="form-control" name="allowed_ips" maxlength="1024">') +
      '</tbody></table>';
  }

  function settings() {
    var FORM = '#wgSettingsForm';
    var loaded = false;

    function load() {
      ZOVajax('/api/v1/wireguard/settings', 'GET').then(function (values) {
        values = values || {};
        $('#wgSettingsBody').html(settingsMarkup());
        $('#wg_mtu').val(Number(values.mtu) || 0);
        $('#wg_keep_alive').val(Number(values.keep_alive) || 0);
        $('#wg_allowed_ips').val(P.text(values.allowed_ips));
        loaded = true;
      }, P.ignoreFailure);
    }

    function save() {
      if (!loaded) return;
      var values = serializeForm(FORM);
      var body = {
        mtu: P.wholeNumber(values.mtu),
        keep_alive: P.wholeNumber(values.keep_alive),
        allowed_ips: P.text(values.allowed_ips)
      };
      ZOVajax('/api/v1/wireguard/settings', 'PUT', body, '#saveBtn', FORM).then(function () {
        alert_success('Saved', 'WireGuard settings saved');
      }, P.ignoreFailure);
    }

    $('#wgRestoreDefaults').on('click', function () {
      ZOVajax('/api/v1/wireguard/settings/default', 'PUT', {}, this).then(function () {
        alert_success('Defaults', 'Default settings restored');
        spinnerInto('wgSettingsBody');
        loaded = false;
        load();
      }, P.ignoreFailure);
    });
    load();
    return { save: save };
  }

  function online() {
    initDataTable('wgOnlineTable', {
      ajax: P.tableSource('/api/v1/wireguard/online'),
      columns: [
        P.nameColumn({
          data: function (row) { return P.text(row.name); },
          render: P.display(function (name) { return boldLink(P.clientPage(name), name); })
        }),
        {
          data: function (row) { return row.status === 'enable' ? 'Enable' : 'Disable'; },
          render: P.display(function (label) {
            return '<span class="' + (label === 'Enable' ? 'text-success' : 'text-danger') + '">' + label + '</span>';
          })
        },
        P.nameColumn(textColumn(function (row) { return row.username; })),
        {
          data: function (row) { return P.text(row.ipv4); },
          render: P.display(function (ipv4, row) { return P.esc(ipv4) + P.secondLine(P.text(row.ipv6)); })
        },
        textColumn(function (row) { return row.endpoint; }),
        textColumn(function (row) { return row.latest_handshake; }),
        textColumn(function (row) { return P.text(row.transfer_rx) + ' / ' + P.text(row.transfer_tx); }),
        textColumn(bandwidthText),
        P.nameColumn({
          data: function (row) { return P.text(row.wg_name); },
          render: P.display(networkLink)
        }),
        actionColumn(function (name) { return renderEditLink(P.clientPage(name), name); })
      ]
    });
  }

  // The configuration is saved in the browser; the page stays.
  function download(name) {
    ZOVajax('/api/v1/client/' + P.segment(name) + '/config/text', 'GET').then(function (text) {
      var blob = new Blob([P.text(text)], { type: 'text/plain' });
      var link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = name + '.conf';
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(function () { URL.revokeObjectURL(link.href); }, 1000);
    }, P.ignoreFailure);
  }

  function clientProfiles() {
    initDataTable('wgClientsTable', {
      ajax: P.tableSource('/api/v1/wireguard/clients'),
      columns: [
        P.nameColumn({
          data: function (row) { return P.text(row.name); },
          render: P.display(function (name) { return boldLink(P.clientPage(name) + '#wireguard', name); })
        }),
        P.nameColumn(textColumn(function (row) { return row.username; })),
        P.nameColumn({ data: function (row) { return P.text(row.network); }, render: P.display(networkLink) }),
        { data: function (row) { return row.status === 'enable' ? 'Enable' : 'Disable'; }, render: P.display(function (label, row) {
          return statusBadge(row.status);
        }) },
        {
          data: function (row) { return row.key_status === 'active' ? 'Active' : 'None'; },
          render: P.display(function (label) { return P.badge(label === 'Active' ? 'success' : 'secondary', label); })
        },
        actionColumn(function (name) { return renderEditLink(P.clientPage(name) + '#wireguard', name); }),
        {
          data: function (row) { return P.text(row.name); },
          orderable: false,
          searchable: false,
          className: 'text-center text-nowrap',
          render: P.display(function (name, row) {
            if (row.key_status !== 'active') {
              return '<span title="No keys"><button type="button" class="btn btn-sm btn-outline-secondary btn-outline-2x btn-icon-only"' +
                ' aria-label="Download .conf (no keys)" disabled><i class="bi bi-download" aria-hidden="true"></i></button></span>';
            }
            return '<button type="button" class="btn btn-sm btn-outline-success btn-outline-2x btn-icon-only" title="Download .conf"' +
              ' data-wg-download="' + P.esc(name) + '"><i class="bi bi-download" aria-hidden="true"></i></button>';
          })
        }
      ]
    });
    $('#wgClientsTable').on('click', '[data-wg-download]', function () {
      download(this.getAttribute('data-wg-download'));
    });
  }

  var starters = {
    overview: overview,
    servers: networks,
    settings: settings,
    online: online,
    'client-profiles': clientProfiles
  };

  $(function () {
    var page = TabbedPage({
      strip: 'wireguardTabs',
      fragmentUrl: function (word) { return '/wireguard/tab/' + encodeURIComponent(word); },
      defaultTab: 'overview',
      starters: starters,
      saveButton: 'saveBtn'
    });

    function showTabs() {
      $('#wgTabArea').removeClass('d-none');
      page.openRequested();
    }
    ZOVajax('/api/v1/wireguard/info', 'GET').then(function (info) {
      info = info || {};
      if (!info.wireguard && !info['wireguard-tools']) {
        $('#wgNotInstalled').removeClass('d-none');
        return;
      }
      showTabs();
    }, showTabs);
  });

})(jQuery);
