// The network editor's Clients tab (templates/network_edit_tab_clients.html):
// the network's clients, with the link that adds one to this network.
NetworkEditTabs.clients = function (networkName) {
  'use strict';
  var P = NetworkPages;
  $('#clientsAddLink').attr('href', '/client/add?network=' + P.segment(networkName));

  initDataTable('networkClientsTable', {
    ajax: P.tableSource(P.networkApi(networkName) + '/client'),
    columns: [
      P.nameColumn({
        data: function (client) { return P.text(client.name); },
        render: P.display(function (name) {
          return '<a href="' + P.esc(P.clientPage(name)) + '" class="fw-bold text-decoration-none">' + P.esc(name) + '</a>';
        })
      }),
      P.nameColumn({ data: function (client) { return P.text(client.username); }, render: DataTable.render.text() }),
      {
        data: function (client) { return P.text(client.ipv4); },
        render: P.display(function (ipv4, client) { return P.esc(ipv4) + P.secondLine(P.text(client.ipv6)); })
      },
      {
        data: function (client) { return P.text(client.status); },
        render: P.display(function (status) { return renderStatus(status); })
      },
      {
        data: function (client) {
          return P.bandwidth(client.b_download, '\u221e') + ' / ' + P.bandwidth(client.b_upload, '\u221e');
        },
        render: DataTable.render.text()
      },
      {
        data: function (client) { return P.text(client.name); },
        orderable: false,
        searchable: false,
        className: 'text-center text-nowrap',
        render: P.display(function (name) {
          return renderEditLink(P.clientPage(name), name) + renderDeleteButton('/api/v1/client/' + P.segment(name), name);
        })
      }
    ]
  });
};
