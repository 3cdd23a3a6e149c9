// The OpenVPN page's read-only tabs: Overview (the status in four cards),
// Networks, Online (with the drop button) and Client Profiles (with the
// .ovpn download). Values from answers reach markup only escaped. No table
// refreshes itself: what it shows is as of its loading.
(function () {
  'use strict';
  var P = NetworkPages;
  var O = OpenvpnPages;
  var CERT_PARTS = [['CA Certificate', 'ca_cert'], ['Server Certificate', 'server_cert'], ['DH Parameters', 'dh_pem'],
    ['TLS Auth Key', 'ta_key']];

  function row(label, value) {
    return '<tr><th class="w-50">' + P.esc(label) + '</th><td>' + value + '</td></tr>';
  }

  function openButton(word, label) {
    return '<button type="button" class="btn btn-sm btn-outline-primary mt-2" data-ovpn-open="' + word + '">' + label + '</button>';
  }

  function fillOverview(status, page) {
    var card = function (name) { return $('#ovpnOverview [data-ovpn-card="' + name + '"]'); };
    card('service').html('<table class="table table-sm mb-0">' +
      row('OpenVPN', renderBadge(P.text(status.openvpn) || 'Not installed', status.openvpn ? 'primary' : 'danger')) +
      row('easy-rsa', status.easy_rsa ? renderBadge(P.text(status.easy_rsa), 'success') : renderBadge('Not installed', 'danger')) +
      '</table>');
    var missing = CERT_PARTS.some(function (part) { return !(status[part[1]] && status[part[1]].exists); });
    card('certificates').html('<table class="table table-sm mb-0">' + CERT_PARTS.map(function (part) {
      var cert = status[part[1]] || {};
      return row(part[0], O.certBadge(cert) + '<div class="small text-muted">' + P.esc(cert.message) + '</div>');
    }).join('') + '</table>' + (missing ? openButton('certificates', 'Configure Certificates') : ''));
    card('configuration').html('<table class="table table-sm mb-0">' +
      row('OpenVPN Enabled', status.enabled ? renderBadge('YES', 'success') : renderBadge('NO', 'secondary')) +
      row('Networks', P.esc(Number(status.network_count) || 0)) +
      row('Clients', P.esc(Number(status.client_count) || 0)) + '</table>');
    var online = Number(status.online_count) || 0;
    card('online').html('<div class="display-4">' + online + '</div><div class="text-muted">active connections</div>' +
      (online > 0 ? openButton('online', 'View all') : ''));
    $('#ovpnOverview [data-ovpn-open]').on('click', function () { page.open(this.getAttribute('data-ovpn-open')); });
  }

  // Read again whenever the tab is shown: the Certificates tab changes what
  // it reports.
  OpenvpnTabs.overview = function (argument, page) {
    function load() {
      ZOVajax('/api/v1/openvpn/status', 'GET').then(function (status) { fillOverview(status || {}, page); }, P.ignoreFailure);
    }
    load();
    return { shown: load };
  };

  var noSort = { orderable: false, searchable: false, className: 'text-center text-nowrap' };

  function textColumn(read) {
    return { data: function (r) { return P.text(read(r)); }, render: DataTable.render.text() };
  }


  OpenvpnTabs.networks = function () {
    initDataTable('ovpnNetworksTable', {
      ajax: P.tableSource('/api/v1/network', function (map) {
        return Object.keys(map).map(function (key) { return map[key]; })
          .filter(function (nw) { return nw.openvpn && nw.openvpn.enabled === true; });
      }),
      columns: [
        P.nameColumn({ data: function (nw) { return P.text(nw.name); }, render: P.display(O.networkLink) }),
        { data: function (nw) { return Number(nw.client_count) || 0; } },
        textColumn(function (nw) { return nw.openvpn.port; }),
        textColumn(function (nw) { return nw.openvpn.proto; }),
        {
          data: function (nw) { return P.text(nw.address); },
          render: P.display(function (address, nw) {
            return P.esc(address) + (nw.ipv6 === true ? P.secondLine(P.text(nw.address_ipv6)) : '');
          })
        },
        textColumn(P.limits),
        $.extend({ data: function (nw) { return P.text(nw.name); },
          render: P.display(function (name) { return renderEditLink(P.editPage(name) + '#openvpn', name); }) }, noSort)
      ]
    });
  };

  OpenvpnTabs.online = function () {
    var table = initDataTable('ovpnOnlineTable', {
      ajax: P.tableSource('/api/v1/openvpn/online'),
      columns: [
        P.nameColumn({ data: function (s) { return P.text(s.name); }, render: P.display(O.clientLink) }),
        P.nameColumn(textColumn(function (s) { return s.username; })),
        textColumn(function (s) { return s.virtual_ip; }),
        textColumn(function (s) { return s.real_ip; }),
        textColumn(function (s) { return s.bytes_rx; }),
        textColumn(function (s) { return s.bytes_tx; }),
        textColumn(function (s) { return s.connected_since; }),
        P.nameColumn({ data: function (s) { return P.text(s.network); }, render: P.display(O.networkLink) }),
        $.extend({ data: function (s) { return P.text(s.name); },
          render: P.display(function (name) { return renderEditLink(P.clientPage(name) + '#openvpn', name); }) }, noSort),
        $.extend({ data: function (s) { return P.text(s.name); },
          render: P.display(function (name) {
            return '<button type="button" class="btn btn-sm btn-outline-danger btn-icon-only" title="Drop connection" ' +
              'data-ovpn-drop="' + P.esc(name) + '"><i class="bi bi-x-octagon" aria-hidden="true"></i></button>';
          }) }, noSort)
      ]
    });
    $('#ovpnOnlineTable').on('click', '[data-ovpn-drop]', function () {
      var name = this.getAttribute('data-ovpn-drop');
      ZOVajax('/api/v1/openvpn/online/' + P.segment(name), 'DELETE', {}, this).then(function () {
        alert_success('Dropped', 'Connection ' + P.esc(name) + ' has been dropped');
        table.ajax.reload(null, false);
      }, P.ignoreFailure);
    });
  };

  OpenvpnTabs['client-profiles'] = function () {
    initDataTable('ovpnClientsTable', {
      ajax: P.tableSource('/api/v1/openvpn/clients'),
      columns: [
        P.nameColumn({ data: function (c) { return P.text(c.name); }, render: P.display(O.clientLink) }),
        P.nameColumn(textColumn(function (c) { return c.username; })),
        P.nameColumn({ data: function (c) { return P.text(c.network); }, render: P.display(O.networkLink) }),
        {
          data: function (c) { return c.status === 'enable' ? 'Enable' : 'Disable'; },
          render: P.display(function (label) { return renderBadge(label, label === 'Enable' ? 'success' : 'danger'); })
        },
        {
          data: function (c) { return c.cert_status === 'issued' ? 'Issued' : 'None'; },
          render: P.display(function (label) { return renderBadge(label, label === 'Issued' ? 'success' : 'secondary'); })
        },
        $.extend({ data: function (c) { return P.text(c.name); },
          render: P.display(function (name) { return renderEditLink(P.clientPage(name) + '#openvpn', name); }) }, noSort),
        $.extend({ data: function (c) { return P.text(c.name); },
          render: P.display(function (name, c) {
            if (c.cert_status !== 'issued') {
              return '<span title="No certificate"><button type="button" class="btn btn-sm btn-outline-secondary btn-icon-only"' +
                ' aria-label="Download .ovpn (no certificate)" disabled><i class="bi bi-download" aria-hidden="true"></i></button></span>';
            }
            return '<button type="button" class="btn btn-sm btn-outline-success btn-icon-only" title="Download .ovpn" ' +
              'data-ovpn-profile="' + P.esc(name) + '"><i class="bi bi-download" aria-hidden="true"></i></button>';
          }) }, noSort)
      ]
    });
    $('#ovpnClientsTable').on('click', '[data-ovpn-profile]', function () {
      var name = this.getAttribute('data-ovpn-profile');
      ZOVajax('/api/v1/openvpn/client_profile/' + P.segment(name), 'GET', null, this).then(function (answer) {
        P.saveFile(name + '.ovpn', P.text(answer && answer.profile), 'application/x-openvpn-profile');
      }, P.ignoreFailure);
    });
  };
})();
