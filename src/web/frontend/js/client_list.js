// The client list: every client of every network in one table. The server
// filters, orders and pages it (GET /api/v1/client with start, length,
// search and order): the browser holds only the page it shows, so a list of
// ten thousand clients costs no more to open, filter or order than one of
// ten. The server's filter and order are the ones this table used to apply
// itself, so the same filter text keeps the same rows.
'use strict';

var clientsTable;

$(function () {
  var P = ClientPages;
  // The server refuses a longer filter text.
  var SEARCH_MAX_LENGTH = 200;

  // One page as the table asks for it; on a failure (the wrapper has shown
  // why) the table shows no rows.
  function loadPage(request, draw) {
    var columns = request.columns;
    var order = (request.order || []).map(function (o) {
      return columns[o.column].name + ':' + (o.dir === 'desc' ? 'desc' : 'asc');
    }).join(',');
    var query = $.param({ start: request.start, length: request.length, search: request.search.value, order: order });
    var answered = function (page) {
      draw({ draw: request.draw, recordsTotal: page.total, recordsFiltered: page.filtered, data: page.clients });
    };
    ZOVajax('/api/v1/client?' + query, 'GET').then(answered, function () {
      answered({ total: 0, filtered: 0, clients: [] });
    });
  }

  // Only the drawn cell is markup.
  function shown(draw) {
    return function (data, type, row) {
      return type === 'display' ? draw(data, row) : P.text(data);
    };
  }

  clientsTable = initDataTable('clientsTable', {
    serverSide: true,
    ajax: loadPage,
    // A page answers in milliseconds; the library's default pause of 400 ms
    // after each key would be most of the wait.
    searchDelay: 150,
    autoWidth: false,
    initComplete: function () {
      $(this.api().table().container()).find('.dt-search input').attr('maxlength', SEARCH_MAX_LENGTH);
    },
    columnDefs: [{ targets: '_all', defaultContent: '' }],
    columns: [
      { data: 'name', name: 'name', className: 'zov-wrap-anywhere', render: shown(function (name) { return P.link(P.clientPage(name), name, true); }) },
      { data: 'username', name: 'username', className: 'zov-wrap-anywhere', render: shown(P.esc) },
      { data: 'network_name', name: 'network_name', className: 'zov-wrap-anywhere', render: shown(function (network) { return P.link(P.networkPage(network), network); }) },
      { data: 'ipv4', name: 'ipv4', render: shown(function (ipv4, row) { return P.addresses(ipv4, row.ipv6); }) },
      { data: 'protocols.wireguard', name: 'wireguard', render: shown(P.onOff) },
      { data: 'protocols.openvpn', name: 'openvpn', render: shown(P.onOff) },
      { data: 'protocols.ikev2', name: 'ikev2', render: shown(P.onOff) },
      { data: 'status', name: 'status', render: shown(renderStatus) },
      {
        data: null,
        name: 'bandwidth',
        render: function (data, type, row) { return P.bandwidth(row.b_download, row.b_upload); }
      },
      {
        data: null,
        orderable: false,
        searchable: false,
        className: 'text-nowrap',
        render: function (data, type, row) {
          if (type !== 'display') return '';
          return renderEditLink(P.clientPage(row.name), row.name) + renderDeleteButton(P.clientApi(row.name), row.name);
        }
      }
    ]
  });
});
