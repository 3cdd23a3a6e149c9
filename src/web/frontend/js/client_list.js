// The client list: every client of every network in one table filled from
// GET /api/v1/client. All rows are held in the browser and drawn only when
// their page is shown, so thousands of clients load and filter at once.
'use strict';

var clientsTable;

$(function () {
  var P = ClientPages;

  // Sorting and filtering read the plain value; only the drawn cell is
  // markup.
  function shown(draw) {
    return function (data, type, row) {
      return type === 'display' ? draw(data, row) : P.text(data);
    };
  }

  clientsTable = initDataTable('clientsTable', {
    ajax: {
      url: '/api/v1/client',
      dataSrc: function (answer) {
        return answer && answer.success === true && Array.isArray(answer.data) ? answer.data : [];
      }
    },
    deferRender: true,
    autoWidth: false,
    columnDefs: [{ targets: '_all', defaultContent: '' }],
    columns: [
      { data: 'name', render: shown(function (name) { return P.link(P.clientPage(name), name, true); }) },
      { data: 'username', render: shown(P.esc) },
      { data: 'network_name', render: shown(function (network) { return P.link(P.networkPage(network), network); }) },
      { data: 'ipv4', render: shown(function (ipv4, row) { return P.addresses(ipv4, row.ipv6); }) },
      { data: 'protocols.wireguard', render: shown(P.onOff) },
      { data: 'protocols.openvpn', render: shown(P.onOff) },
      { data: 'protocols.ikev2', render: shown(P.onOff) },
      { data: 'status', render: shown(renderStatus) },
      {
        data: null,
        render: function (data, type, row) { return P.bandwidth(row.b_download, row.b_upload); }
      },
      {
        data: null,
        orderable: false,
        searchable: false,
        className: 'text-nowrap',
        render: function (data, type, row) {
          if (type !== 'display') return '';
          return renderEditLink(P.clientPage(row.name)) + renderDeleteButton(P.clientApi(row.name), row.name);
        }
      }
    ]
  });
});
