// The network list: every network in one table that the table library
// loads from the API, with links to the editor and to its Port Forwarding
// tab, and the library's delete button (which reloads the page).
$(function () {
  'use strict';
  var P = NetworkPages;

  function protocolColumn(protocol) {
    return {
      data: function (network) { return network.protocols ? network.protocols[protocol] === true : false; },
      render: function (on, type) {
        if (type === 'display') return P.onOffBadge(on);
        return on ? 'ON' : 'OFF';
      }
    };
  }

  function actions(name) {
    return renderEditLink(P.editPage(name), name) +
      '<a href="/network/port_forwarding/' + P.esc(P.segment(name)) + '"' +
      ' class="btn btn-sm btn-outline-info btn-outline-2x btn-icon-only" title="Port Forwarding"' +
      ' aria-label="' + P.esc('Port Forwarding of ' + name) + '">' +
      '<i class="bi bi-signpost-split" aria-hidden="true"></i></a>' +
      renderDeleteButton(P.networkApi(name), name);
  }

  initDataTable('networksTable', {
    ajax: P.tableSource('/api/v1/network', function (networks) {
      return Object.keys(networks).map(function (name) { return networks[name]; });
    }),
    columns: [
      P.nameColumn({
        className: 'zov-wrap-anywhere zov-name-column',
        data: function (network) { return P.text(network.name); },
        render: P.display(function (name) {
          return '<a href="' + P.esc(P.editPage(name)) + '" class="fw-bold text-decoration-none">' + P.esc(name) + '</a>';
        })
      }),
      { data: function (network) { return Number(network.client_count) || 0; } },
      protocolColumn('wireguard'),
      protocolColumn('openvpn'),
      protocolColumn('ikev2'),
      {
        data: function (network) { return P.text(network.address); },
        render: P.display(function (address, network) {
          var ipv6 = network.ipv6 === true ? P.text(network.address_ipv6) : '';
          return P.esc(address) + P.secondLine(ipv6);
        })
      },
      P.nameColumn({ data: function (network) { return P.text(network.upstream); }, render: DataTable.render.text() }),
      {
        data: function (network) {
          return P.bandwidth(network.b_download, 'Unlimited') + ' / ' + P.bandwidth(network.b_upload, 'Unlimited');
        },
        render: DataTable.render.text()
      },
      {
        data: function (network) { return P.text(network.name); },
        orderable: false,
        searchable: false,
        className: 'text-center text-nowrap',
        render: P.display(actions)
      }
    ]
  });
});
