// The traffic-control diagnostics page: the shaping classes of every device
// with their counters, sampled every 2 seconds unless paused; the
// throughput of a class is worked out from the byte counts of two samples
// and the time between them, so the server is never asked for rates.
// Requests stay silent on failure: the last drawing stays.
var TcView = (function ($) {
  'use strict';

  var INTERVAL_MS = 2000;
  var esc = ConsoleMarkup.esc;

  // "1:" + hexadecimal: the direction and protocol from the mark's base.
  function classType(handle) {
    var m = /^1:([0-9a-fA-F]+)$/.exec(handle || '');
    if (!m) return handle;
    var v = parseInt(m[1], 16);
    var bases = [[49152, 'DL IPv6'], [32768, 'DL IPv4'], [16384, 'UL IPv6'], [0, 'UL IPv4']];
    for (var i = 0; i < bases.length; i++) {
      if (v >= bases[i][0]) {
        var mark = v - bases[i][0];
        return mark === 0 ? handle : bases[i][1] + ' #' + mark;
      }
    }
    return handle;
  }

  function bytes(n) {
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GiB';
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MiB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
    return n + ' B';
  }

  function rate(bytesPerSecond) {
    var bits = bytesPerSecond * 8;
    if (bits >= 1e9) return Math.floor(bits / 1e9) + ' Gbit';
    if (bits >= 1e6) return Math.floor(bits / 1e6) + ' Mbit';
    if (bits >= 1e3) return Math.floor(bits / 1e3) + ' kbit';
    return bits + ' bit';
  }

  function throughput(bitsPerSecond) {
    if (bitsPerSecond >= 1e9) return (bitsPerSecond / 1e9).toFixed(2) + ' Gbit/s';
    if (bitsPerSecond >= 1e6) return (bitsPerSecond / 1e6).toFixed(2) + ' Mbit/s';
    if (bitsPerSecond >= 1e3) return (bitsPerSecond / 1e3).toFixed(1) + ' kbit/s';
    return Math.floor(bitsPerSecond) + ' bit/s';
  }

  // device + handle -> {bytes, time} of the previous sample
  var previous = {};
  var paused = false;

  function cell(value, cls) { return '<td' + (cls ? ' class="' + cls + '"' : '') + '>' + value + '</td>'; }

  function draw(interfaces, sampledAt) {
    interfaces = interfaces || [];
    var totalClasses = 0, totalBytes = 0, totalDrops = 0;
    var cards = interfaces.map(function (iface) {
      var classes = iface.classes || [];
      totalClasses += classes.length;
      var rows = classes.map(function (c) {
        totalBytes += c.bytes || 0;
        totalDrops += c.drops || 0;
        var key = iface.dev + ' ' + c.handle;
        var before = previous[key];
        previous[key] = { bytes: c.bytes || 0, time: sampledAt };
        var tp = '<span class="text-muted">--</span>';
        if (before && sampledAt > before.time) {
          var delta = Math.max(0, (c.bytes || 0) - before.bytes);
          tp = throughput(delta * 8 / ((sampledAt - before.time) / 1000));
        }
        return '<tr' + (c.drops > 0 ? ' class="table-danger"' : '') + '>' +
          cell(esc(c.handle), 'font-monospace') + cell(esc(classType(c.handle))) + cell(rate(c.rate || 0)) +
          cell(bytes(c.bytes || 0)) + cell(esc(c.packets || 0)) +
          cell(esc(c.drops || 0), c.drops > 0 ? 'fw-bold text-danger' : '') +
          cell(esc(c.overlimits || 0), c.overlimits > 0 ? 'fw-bold text-warning' : '') + cell(tp, 'fw-bold') + '</tr>';
      }).join('');
      // Eight columns do not fit a phone: the table scrolls inside its card,
      // and takes focus so that a keyboard can scroll it; it is known by its
      // interface when the next read draws it anew.
      return '<div class="card mb-3" data-tc-dev="' + esc(iface.dev) + '"><div class="card-header"><span class="fw-bold">' + esc(iface.dev) +
        '</span> <span class="badge bg-secondary">' + classes.length + ' classes</span></div>' +
        '<div class="card-body p-0 table-responsive" tabindex="0" data-tc-classes="' + esc(iface.dev) + '" aria-label="' + esc(iface.dev) + ' classes"><table class="table table-sm mb-0"><thead><tr><th>Handle</th><th>Type</th><th>Rate</th>' +
        '<th>Bytes</th><th>Packets</th><th>Drops</th><th>Overlimits</th><th>Throughput</th></tr></thead><tbody>' +
        rows + '</tbody></table></div></div>';
    });
    $('#tcInterfaces').text(interfaces.length);
    $('#tcClasses').text(totalClasses);
    $('#tcBytes').text(bytes(totalBytes));
    $('#tcDrops').text(totalDrops).toggleClass('fw-bold text-danger', totalDrops > 0);
    $('#tcDevices').html(interfaces.length ? cards.join('') :
      '<div class="alert alert-info">No traffic control interfaces configured. Set bandwidth limits on networks or clients to enable TC.</div>');
  }

  function sample() {
    var sampledAt = Date.now();
    $.ajax({ url: '/api/v1/diagnostics/tc', method: 'GET', dataType: 'json' }).done(function (answer) {
      if (answer && answer.success === true) draw(answer.data, sampledAt);
    });
  }

  $(function () {
    $('#tcRefresh').on('click', sample);
    $('#tcPause').on('click', function () {
      paused = !paused;
      $(this).html(paused ? '<i class="bi bi-play-fill" aria-hidden="true"></i>' : '<i class="bi bi-pause-fill" aria-hidden="true"></i>')
        .attr('title', paused ? 'Resume auto-refresh' : 'Pause auto-refresh')
        .toggleClass('btn-outline-success', paused).toggleClass('btn-outline-warning', !paused);
    });
    sample();
    setInterval(function () { if (!paused) sample(); }, INTERVAL_MS);
  });

  return { classType: classType, throughput: throughput };
})(jQuery);
