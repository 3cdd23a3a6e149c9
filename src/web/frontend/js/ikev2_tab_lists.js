// The IKEv2 page's read-only tabs: Overview (the status in four cards),
// Networks, Online (with the drop button) and Client Profiles (with the
// .sswan download). Values from answers reach markup only escaped.
(function () {
  'use strict';
  var P = NetworkPages;

  function row(label, value) {
    return '<tr><th class="w-50">' + P.esc(label) + '</th><td>' + value + '</td></tr>';
  }

  function processRow(label, pid) {
    var value = pid ? renderBadge('Running', 'success') + ' <small class="text-muted">PID: ' + P.esc(pid) + '</small>'
      : renderBadge('Not running', 'danger');
    return row(label, value);
  }

  function certRow(label, cert) {
    cert = cert || {};
    var badge = !cert.exists ? renderBadge('Not found', 'danger')
      : cert.valid ? renderBadge('Valid', 'success') : renderBadge('Invalid', 'warning');
    return row(label, badge + '<div class="small text-muted">' + P.esc(cert.message) + '</div>');
  }

  function fillOverview(status, page) {
    var card = function (name) { return $('#ikev2Overview [data-ikev2-card="' + name + '"]'); };
    card('service').html('<table class="table table-sm mb-0">' +
      row('strongSwan', renderBadge(P.text(status.strongswan) || 'Not installed', status.strongswan ? 'primary' : 'danger')) +
      processRow('Starter', status.pid_starter) + processRow('Charon', status.pid_charon) + '</table>');
    var missing = !(status.ca_cert && status.ca_cert.exists) || !(status.server_cert && status.server_cert.exists);
    card('certificates').html('<table class="table table-sm mb-0">' + certRow('ROOT Certificate', status.ca_cert) +
      certRow('SERVER Certificate', status.server_cert) + '</table>' +
      (missing ? '<button type="button" class="btn btn-sm btn-outline-primary mt-2" data-ikev2-open="certificates">Configure Certificates</button>' : ''));
    var notSet = '<span class="text-muted">Not set</span>';
    card('configuration').html('<table class="table table-sm mb-0">' +
      row('IKEv2 Enabled', status.enabled ? renderBadge('YES', 'success') : renderBadge('NO', 'secondary')) +
      row('Server Domain', status.server_domain ? P.esc(status.server_domain) : notSet) +
      row('Server IP', status.server_ip ? P.esc(status.server_ip) : notSet) +
      (status.server_ipv6 ? row('Server IPv6', P.esc(status.server_ipv6)) : '') + '</table>');
    var online = Number(status.online_count) || 0;
    card('online').html('<div class="display-4">' + online + '</div><div class="text-muted">active connections</div>' +
      (online > 0 ? '<button type="button" class="btn btn-sm btn-outline-primary mt-2" data-ikev2-open="online">View all</button>' : ''));
    $('#ikev2Overview [data-ikev2-open]').on('click', function () { page.open(this.getAttribute('data-ikev2-open')); });
  }

  // Read again whenever the tab is shown: the Certificates tab changes what
  // it reports.
  Ikev2Tabs.overview = function (argument, page) {
    function load() {
      ZOVajax('/api/v1/ikev2/status', 'GET').then(function (status) { fillOverview(status || {}, page); }, function () {});
    }
    load();
    return { shown: load };
  };

  function networkLink(name) {
    return '<a href="' + P.esc(P.editPage(name)) + '#ikev2" class="fw-bold text-decoration-none">' + P.esc(name) + '</a>';
  }

  function clientLink(name, fragment) {
    return '<a href="' + P.esc(P.clientPage(name)) + (fragment || '') + '" class="fw-bold text-decoration-none">' +
      P.esc(name) + '</a>';
  }

  var noSort = { orderable: false, searchable: false, className: 'text-center text-nowrap' };

  Ikev2Tabs.networks = function () {
    initDataTable('ikev2NetworksTable', {
      ajax: P.tableSource('/api/v1/network', function (map) {
        return Object.keys(map).map(function (key) { return map[key]; })
          .filter(function (nw) { return nw.ikev2 && nw.ikev2.enabled === true; });
      }),
      columns: [
        P.nameColumn({ data: function (nw) { return P.text(nw.name); }, render: P.display(networkLink) }),
        { data: function (nw) { return Number(nw.client_count) || 0; } },
        {
          data: function (nw) { return P.text(nw.address); },
          render: P.display(function (address, nw) { return P.esc(address) + (nw.ipv6 ? P.secondLine(P.text(nw.address_ipv6)) : ''); })
        },
        { data: NetworkPages.limits, render: DataTable.render.text() },
        $.extend({ data: function (nw) { return P.text(nw.name); },
          render: P.display(function (name) { return renderEditLink(P.editPage(name) + '#ikev2', name); }) }, noSort)
      ]
    });
  };

  Ikev2Tabs.online = function () {
    var table = initDataTable('ikev2OnlineTable', {
      ajax: P.tableSource('/api/v1/ikev2/online'),
      columns: [
        P.nameColumn({ data: function (s) { return P.text(s.name); }, render: P.display(function (name) { return clientLink(name); }) }),
        { data: function (s) { return P.text(s.status); }, render: P.display(Ikev2Pages.statusBadge) },
        P.nameColumn({ data: function (s) { return P.text(s.username); }, render: DataTable.render.text() }),
        {
          data: function (s) { return P.text(s.ipv4); },
          render: P.display(function (ipv4, s) { return P.esc(ipv4) + P.secondLine(P.text(s.ipv6)); })
        },
        { data: function (s) { return P.text(s.endpoint); }, render: DataTable.render.text() },
        { data: function (s) { return P.text(s.uptime); }, render: DataTable.render.text() },
        { data: NetworkPages.limits, render: DataTable.render.text() },
        P.nameColumn({ data: function (s) { return P.text(s.wg_name); }, render: P.display(networkLink) }),
        $.extend({ data: function (s) { return P.text(s.name); },
          render: P.display(function (name) { return renderEditLink(P.clientPage(name), name); }) }, noSort),
        $.extend({ data: function (s) { return P.text(s.name); },
          render: P.display(function (name) {
            return '<button type="button" class="btn btn-sm btn-outline-danger btn-icon-only" title="Drop connection" ' +
              'data-ikev2-drop="' + P.esc(name) + '"><i class="bi bi-x-octagon" aria-hidden="true"></i></button>';
          }) }, noSort)
      ]
    });
    $('#ikev2OnlineTable').on('click', '[data-ikev2-drop]', function () {
      var name = this.getAttribute('data-ikev2-drop');
      ZOVajax('/api/v1/ikev2/online/' + P.segment(name), 'DELETE', {}, this).then(function () {
        alert_success('Dropped', 'Connection ' + P.esc(name) + ' has been dropped');
        table.ajax.reload(null, false);
      }, function () {});
    });
  };

  Ikev2Tabs['client-profiles'] = function () {
    initDataTable('ikev2ClientsTable', {
      ajax: P.tableSource('/api/v1/ikev2/clients'),
      columns: [
        P.nameColumn({ data: function (c) { return P.text(c.name); }, render: P.display(function (name) { return clientLink(name, '#ikev2'); }) }),
        P.nameColumn({ data: function (c) { return P.text(c.username); }, render: DataTable.render.text() }),
        P.nameColumn({ data: function (c) { return P.text(c.network); }, render: P.display(networkLink) }),
        { data: function (c) { return P.text(c.status); }, render: P.display(Ikev2Pages.statusBadge) },
        $.extend({ data: function (c) { return P.text(c.name); },
          render: P.display(function (name) { return renderEditLink(P.clientPage(name) + '#ikev2', name); }) }, noSort),
        $.extend({ data: function (c) { return P.text(c.name); },
          render: P.display(function (name) {
            return '<button type="button" class="btn btn-sm btn-outline-success btn-icon-only" title="Download .sswan" ' +
              'data-ikev2-profile="' + P.esc(name) + '"><i class="bi bi-download" aria-hidden="true"></i></button>';
          }) }, noSort)
      ]
    });
    $('#ikev2ClientsTable').on('click', '[data-ikev2-profile]', function () {
      var name = this.getAttribute('data-ikev2-profile');
      ZOVajax('/api/v1/client/' + P.segment(name) + '/ikev2/profile', 'GET', null, this).then(function (profile) {
        NetworkPages.saveFile(name + '.sswan', profile, 'application/vnd.strongswan.profile');
      }, function () {});
    });
  };
})();
