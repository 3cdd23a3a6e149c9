// Clients online: the live sessions of WireGuard, OpenVPN and IKEv2 in one
// table, read again every five seconds in place (the page and ordering the
// user is on stay).
'use strict';

var onlineTable;

var ONLINE_REFRESH_MS = 5000;

var PROTOCOL_COLOURS = { WireGuard: 'primary', IKEv2: 'info', OpenVPN: 'success' };

function protocolBadge(protocol) {
  var colour = PROTOCOL_COLOURS[protocol];
  return colour ? renderBadge(protocol, colour) : ClientPages.esc(protocol);
}

// The session's own figures, one line each, only those it has.
function sessionInfo(row) {
  var lines = [];
  var add = function (label, value) {
    if (value !== undefined && value !== null && value !== '') lines.push(label + ClientPages.esc(value));
  };
  var bytes = function (value) {
    return value === undefined || value === null || value === '' ? '' : formatBytes(parseInt(value, 10));
  };
  add('Handshake: ', row.latest_handshake);
  add('Uptime: ', row.uptime);
  add('RX: ', bytes(row.transfer_rx));
  add('TX: ', bytes(row.transfer_tx));
  return '<small>' + lines.join('<br>') + '</small>';
}

$(function () {
  var P = ClientPages;
  var shown = function (draw) {
    return function (data, type, row) { return type === 'display' ? draw(data, row) : P.text(data); };
  };

  onlineTable = initDataTable('onlineTable', {
    ajax: {
      url: '/api/v1/client/online',
      dataSrc: function (answer) {
        return answer && answer.success === true && Array.isArray(answer.data) ? answer.data : [];
      }
    },
    autoWidth: false,
    // The table library opens again, after each refresh, the folded rows
    // whose details were open, finding them by this id: without one a
    // phone's opened details snapped shut every five seconds. A session is
    // one client on one protocol.
    rowId: function (session) { return 'online-' + ClientPages.text(session.protocol) + '-' + ClientPages.text(session.name); },
    columnDefs: [{ targets: '_all', defaultContent: '' }],
    columns: [
      { data: 'name', className: 'zov-wrap-anywhere', render: shown(function (name) { return P.link(P.clientPage(name), name, true); }) },
      { data: 'network', className: 'zov-wrap-anywhere', render: shown(function (network) { return P.link(P.networkPage(network), network); }) },
      { data: 'protocol', render: shown(protocolBadge) },
      { data: 'ip', render: shown(P.esc) },
      { data: 'endpoint', render: shown(P.esc) },
      { data: null, orderable: false, render: function (data, type, row) { return type === 'display' ? sessionInfo(row) : ''; } }
    ]
  });

  setInterval(function () { onlineTable.ajax.reload(null, false); }, ONLINE_REFRESH_MS);
});
