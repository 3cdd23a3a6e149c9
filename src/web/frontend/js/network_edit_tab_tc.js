// The network editor's Traffic Control tab (templates/network_edit_tab_tc.html):
// the shaping classes of the network's links, each read back to its client
// and direction, with the throughput since the previous read. Read every
// two seconds while the tab is shown, unless paused.
NetworkEditTabs.tc = function (networkName) {
  'use strict';
  var P = NetworkPages;
  // A client's class number is its traffic mark plus its direction's block.
  var BLOCKS = [[49152, 'Download IPv6'], [32768, 'Download IPv4'], [16384, 'Upload IPv6'], [0, 'Upload IPv4']];
  var timer = null;
  var paused = false;
  // mark (decimal text) -> client name; built once per page load
  var clientsByMark = {};
  // interface name + ":" + handle -> {bytes, time} of the previous refresh
  var samples = {};

  function classNumber(handle) {
    var match = /^1:([0-9a-fA-F]+)$/.exec(P.text(handle));
    return match ? parseInt(match[1], 16) : null;
  }

  function direction(v) {
    if (v === null || v <= 0) return '';
    return BLOCKS.filter(function (b) { return v >= b[0]; })[0][1];
  }

  function clientCell(v) {
    var block = v === null ? null : BLOCKS.filter(function (b) { return v >= b[0]; })[0];
    var mark = block ? v - block[0] : 0;
    var name = mark > 0 ? clientsByMark[String(mark)] : undefined;
    if (name === undefined) return '<span class="text-muted">--</span>';
    return '<a href="' + P.esc(P.clientPage(name)) + '">' + P.esc(name) + '</a>';
  }

  function rateText(bytesPerSecond) {
    var bits = (Number(bytesPerSecond) || 0) * 8;
    if (bits >= 1e9) return (bits / 1e9).toFixed(0) + ' Gbit';
    if (bits >= 1e6) return (bits / 1e6).toFixed(0) + ' Mbit';
    return bits + ' bit';
  }

  function bytesText(value) {
    var bytes = Number(value) || 0;
    if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(2) + ' GiB';
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(2) + ' MiB';
    if (bytes >= 1024) return (bytes / 1024).toFixed(1) + ' KiB';
    return bytes + ' B';
  }

  function throughputText(bytesPerSecond) {
    var bits = bytesPerSecond * 8;
    if (bits >= 1e9) return (bits / 1e9).toFixed(2) + ' Gbit/s';
    if (bits >= 1e6) return (bits / 1e6).toFixed(2) + ' Mbit/s';
    if (bits >= 1e3) return (bits / 1e3).toFixed(1) + ' kbit/s';
    return bits.toFixed(0) + ' bit/s';
  }

  function counter(value, above, classes) {
    var n = Number(value) || 0;
    return n > above ? '<span class="' + classes + '">' + n + '</span>' : String(n);
  }

  // The rate since the previous refresh of the same class; every refresh
  // keeps its own sample for the next.
  function throughput(dev, tcClass, now) {
    var key = dev + ':' + P.text(tcClass.handle);
    var bytes = Number(tcClass.bytes) || 0;
    var previous = samples[key];
    samples[key] = { bytes: bytes, time: now };
    var seconds = previous ? (now - previous.time) / 1000 : 0;
    if (!(seconds > 0)) return '<span class="text-muted">--</span>';
    return '<b>' + throughputText(Math.max(0, bytes - previous.bytes) / seconds) + '</b>';
  }

  function row(label, cell) {
    return '<tr><th style="width: 30%;">' + label + '</th><td>' + cell + '</td></tr>';
  }

  function drawOverview(interfaces) {
    var classes = 0;
    var bytes = 0;
    var drops = 0;
    var overlimits = 0;
    interfaces.forEach(function (iface) {
      (iface.classes || []).forEach(function (c) {
        classes += 1;
        bytes += Number(c.bytes) || 0;
        drops += Number(c.drops) || 0;
        overlimits += Number(c.overlimits) || 0;
      });
    });
    var names = interfaces.map(function (iface) { return P.text(iface.dev); }).join(', ');
    $('#tcOverview').html('<table class="table table-sm mb-0"><tbody>' +
      row('Interfaces', P.esc(interfaces.length + ' (' + names + ')')) +
      row('Client TC Classes', String(classes)) +
      row('Total Bytes', P.esc(bytesText(bytes))) +
      row('Total Drops', counter(drops, 0, 'text-danger fw-bold')) +
      row('Total Overlimits', counter(overlimits, 0, 'text-warning fw-bold')) +
      '</tbody></table>');
  }

  function interfaceCard(iface, now) {
    var dev = P.text(iface.dev);
    var rows = iface.classes.map(function (c) {
      var v = classNumber(c.handle);
      var dropped = (Number(c.drops) || 0) > 0;
      return '<tr' + (dropped ? ' class="table-danger"' : '') + '>' +
        '<td>' + clientCell(v) + '</td>' +
        '<td class="font-monospace">' + P.esc(c.handle) + '</td>' +
        '<td>' + P.esc(direction(v)) + '</td>' +
        '<td>' + P.esc(rateText(c.rate)) + '</td>' +
        '<td>' + P.esc(bytesText(c.bytes)) + '</td>' +
        '<td>' + P.esc(Number(c.packets) || 0) + '</td>' +
        '<td>' + counter(c.drops, 0, 'text-danger fw-bold') + '</td>' +
        '<td>' + counter(c.overlimits, 0, 'text-warning fw-bold') + '</td>' +
        '<td>' + throughput(dev, c, now) + '</td></tr>';
    }).join('');
    return '<div class="card"><div class="card-header"><i class="bi bi-ethernet" aria-hidden="true"></i> ' + P.esc(dev) + ' ' +
      P.badge('secondary', iface.classes.length + ' classes') + '</div>' +
      '<div class="card-body"><div class="table-responsive mb-0"><table class="table table-sm table-hover align-middle mb-0">' +
      '<thead><tr><th>Client</th><th>Handle</th><th>Direction</th><th>Rate</th><th>Bytes</th><th>Packets</th>' +
      '<th>Drops</th><th>Overlimits</th><th>Throughput</th></tr></thead><tbody>' + rows + '</tbody></table></div></div></div>';
  }

  function refresh() {
    var now = Date.now();
    P.plainGet('/api/v1/diagnostics/tc/network/' + P.segment(networkName), function (interfaces) {
      interfaces = (Array.isArray(interfaces) ? interfaces : []).map(function (iface) {
        return $.extend({}, iface, { classes: Array.isArray(iface.classes) ? iface.classes : [] });
      });
      drawOverview(interfaces);
      var shaped = interfaces.filter(function (iface) { return iface.classes.length > 0; });
      $('#tcInterfaces').html(shaped.length
        ? shaped.map(function (iface) { return interfaceCard(iface, now); }).join('')
        : '<div class="alert alert-info">No traffic control classes for this network. ' +
          'Set bandwidth limits on the network or its clients.</div>');
    });
  }

  function showPaused() {
    $('#tcPauseBtn').toggleClass('btn-outline-warning', !paused).toggleClass('btn-outline-success', paused)
      .find('i').attr('class', paused ? 'bi bi-play-fill' : 'bi bi-pause-fill');
  }

  function startRefresh() {
    refresh();
    if (!timer) timer = setInterval(function () { if (!paused) refresh(); }, 2000);
  }

  function stopRefresh() {
    if (timer) clearInterval(timer);
    timer = null;
  }

  $('#tcRefreshBtn').on('click', refresh);
  $('#tcPauseBtn').on('click', function () {
    paused = !paused;
    showPaused();
  });

  // Marks are unique over all networks, so every client's mark can enter
  // the map; the query names the network all the same.
  P.plainGet('/api/v1/client?network=' + P.segment(networkName), function (clients) {
    (Array.isArray(clients) ? clients : []).forEach(function (client) {
      if (P.text(client.mangle) !== '') clientsByMark[P.text(client.mangle)] = P.text(client.name);
    });
  }).always(startRefresh);

  return { shown: startRefresh, hidden: stopRefresh };
};
