// The client editor's live shaping monitor on its Main tab: the client's
// traffic-control classes (#tcStats), a line chart of its IPv4 rates
// against its limit (#tcChart in #tcChartBox) and the current rates
// (#tcThroughput). The classes are read every two seconds; between reads
// the chart eases towards the new rates.
//
// Loaded after js/client_common.js. Published as the global
// ClientLiveChart(clientName), which returns the monitor of that client:
// start() reads at once and keeps reading and animating (again while
// running, it only reads once more), stop() ends both, togglePause() stops
// and resumes the reads and shows it on #tcPauseBtn.
var ClientLiveChart = (function ($, P) {
  'use strict';

  var REFRESH_MS = 2000;
  var POINTS = 60;
  var EASING = 0.07;
  var TEXT_EVERY_MS = 500;
  var LIMIT_WARNING = 0.9;

  function formatRate(bits) {
    if (bits >= 1e6) return (bits / 1e6).toFixed(2) + ' Mbit/s';
    if (bits >= 1e3) return (bits / 1e3).toFixed(1) + ' kbit/s';
    return bits.toFixed(0) + ' bit/s';
  }

  function formatClassBytes(bytes) {
    if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(2) + ' GiB';
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MiB';
    if (bytes >= 1024) return (bytes / 1024).toFixed(0) + ' KiB';
    return bytes + ' B';
  }

  function number(value) {
    return Number(value) || 0;
  }

  function classRow(entry) {
    var download = entry.direction === 'download';
    var rate = number(entry.rate) * 8 / 1e6;
    var drops = number(entry.drops);
    var overlimits = number(entry.overlimits);
    return $('<tr>').append(
      $('<td>').append(download ? renderBadge('DL', 'primary') : renderBadge('UL', 'success'),
        document.createTextNode(entry.protocol === 'ipv4' ? ' IPv4' : ' IPv6')),
      $('<td>').append($('<b>').text(P.text(entry.dev))),
      $('<td>').text(rate ? rate.toFixed(0) + ' Mbit' : '--'),
      $('<td>').text(formatClassBytes(number(entry.bytes))),
      $('<td class="text-danger fw-bold">').text(drops > 0 ? drops + ' drops' : ''),
      $('<td class="text-warning fw-bold">').text(overlimits > 0 ? overlimits + ' ovl' : ''));
  }

  function drawStats(entries) {
    var $body = $('<tbody>');
    entries.forEach(function (entry) { $body.append(classRow(entry)); });
    $('#tcStats').empty().append($('<table class="table table-sm mb-2">').append($body));
  }

  function limitSeries(limit) {
    return {
      label: 'Limit (' + limit + ' Mbit/s)',
      data: new Array(POINTS).fill(limit),
      borderColor: 'rgba(255,99,132,0.7)',
      borderDash: [6, 3],
      borderWidth: 2,
      pointRadius: 0,
      fill: false
    };
  }

  function flowSeries(label, line, fill) {
    return {
      label: label,
      data: new Array(POINTS).fill(0),
      borderColor: line,
      backgroundColor: fill,
      fill: true,
      tension: 0.4,
      pointRadius: 0,
      borderWidth: 2
    };
  }

  function approach(value, target) {
    var next = value + (target - value) * EASING;
    return Math.abs(target - next) < 0.001 ? target : next;
  }

  return function (clientName) {
    var timer = null;
    var frame = null;
    var paused = false;
    var previous = null;      // {download, upload, time} of the last refresh with entries
    var clientLimit = 0;      // Mbit/s; the first non-zero one holds for the page's life
    var chart = null;
    var throughputDrawn = false;
    var targetBits = { download: 0, upload: 0 };
    var shown = { download: 0, upload: 0 };  // Mbit/s on the chart's last points
    var lastTextAt = 0;

    function statsUrl() {
      return '/api/v1/diagnostics/tc/client/' + P.segment(clientName);
    }

    function drawChart() {
      var datasets = [
        flowSeries('Download', 'rgba(54,162,235,1)', 'rgba(54,162,235,0.15)'),
        flowSeries('Upload', 'rgba(75,192,192,1)', 'rgba(75,192,192,0.15)')
      ];
      if (clientLimit > 0) datasets.push(limitSeries(clientLimit));
      var y = { beginAtZero: true, title: { display: true, text: 'Mbit/s' } };
      if (clientLimit > 0) y.suggestedMax = 1.2 * clientLimit;
      chart = new Chart(document.getElementById('tcChart'), {
        type: 'line',
        data: { labels: new Array(POINTS).fill(''), datasets: datasets },
        options: {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          plugins: {
            legend: { position: 'bottom', labels: { boxWidth: 12, usePointStyle: true } },
            tooltip: {
              callbacks: {
                label: function (item) { return item.dataset.label + ': ' + Number(item.raw).toFixed(2) + ' Mbit/s'; }
              }
            }
          },
          scales: { x: { display: false }, y: y }
        }
      });
    }

    function drawThroughput(limitReached) {
      if (!throughputDrawn) {
        $('#tcThroughput').empty().append(
          $('<span class="me-2">').text('Current:'),
          $('<span class="me-3">').append('<i class="bi bi-arrow-down text-primary" aria-hidden="true"></i> ', $('<span data-zov-rate="download">')),
          $('<span class="me-3">').append('<i class="bi bi-arrow-up text-success" aria-hidden="true"></i> ', $('<span data-zov-rate="upload">')),
          $('<span data-zov-rate="badge">'));
        throughputDrawn = true;
      }
      $('#tcThroughput [data-zov-rate="badge"]').html(limitReached
        ? '<span class="badge bg-danger"><i class="bi bi-exclamation-triangle" aria-hidden="true"></i> Bandwidth limit reached</span>' : '');
      writeRates();
    }

    function writeRates() {
      $('#tcThroughput [data-zov-rate="download"]').text(formatRate(targetBits.download));
      $('#tcThroughput [data-zov-rate="upload"]').text(formatRate(targetBits.upload));
    }

    // The chart moves on by one point per refresh: the last points keep what
    // was shown, and the new ones start there for the animation to carry on.
    function shiftChart() {
      var series = chart.data.datasets;
      series[0].data[series[0].data.length - 1] = shown.download;
      series[1].data[series[1].data.length - 1] = shown.upload;
      series[0].data.push(shown.download);
      series[1].data.push(shown.upload);
      chart.data.labels.push('');
      while (series[0].data.length > POINTS) {
        series[0].data.shift();
        series[1].data.shift();
        chart.data.labels.shift();
      }
      if (series[2]) series[2].data = new Array(POINTS).fill(clientLimit);
    }

    function show(entries) {
      if (!entries.length) {
        $('#tcStats').empty().append(P.mutedText('No traffic control rules. Set bandwidth limits to enable TC.'));
        $('#tcChartBox').addClass('d-none');
        $('#tcThroughput').empty();
        throughputDrawn = false;
        return;
      }
      $('#tcChartBox').removeClass('d-none');

      // Only IPv4 moves the chart: the IPv6 classes of the same client share
      // its limit and would count its traffic a second time.
      var download = 0;
      var upload = 0;
      var rate = 0;
      entries.forEach(function (entry) {
        if (entry.protocol !== 'ipv4') return;
        if (entry.direction === 'download') {
          download += number(entry.bytes);
          rate = number(entry.rate);
        } else {
          upload += number(entry.bytes);
        }
      });
      var now = Date.now();
      var seconds = previous ? (now - previous.time) / 1000 : 0;
      var downloadBits = seconds > 0 ? Math.max(0, download - previous.download) * 8 / seconds : 0;
      var uploadBits = seconds > 0 ? Math.max(0, upload - previous.upload) * 8 / seconds : 0;
      previous = { download: download, upload: upload, time: now };

      var limit = rate ? rate * 8 / 1e6 : 0;
      if (!clientLimit && limit > 0) clientLimit = limit;

      drawStats(entries);
      var hadChart = chart !== null;
      if (!hadChart) drawChart();
      if (seconds > 0) {
        targetBits = { download: downloadBits, upload: uploadBits };
        var reached = clientLimit > 0 &&
          (downloadBits / 1e6 >= LIMIT_WARNING * clientLimit || uploadBits / 1e6 >= LIMIT_WARNING * clientLimit);
        drawThroughput(reached);
        if (hadChart) shiftChart();
      }
    }

    function refresh() {
      $.ajax({ url: statsUrl(), method: 'GET', dataType: 'json' }).done(function (answer) {
        if (!answer || answer.success !== true) return;
        show(Array.isArray(answer.data) ? answer.data : []);
      });
    }

    function animate(time) {
      frame = window.requestAnimationFrame(animate);
      shown.download = approach(shown.download, targetBits.download / 1e6);
      shown.upload = approach(shown.upload, targetBits.upload / 1e6);
      if (chart) {
        var series = chart.data.datasets;
        series[0].data[series[0].data.length - 1] = shown.download;
        series[1].data[series[1].data.length - 1] = shown.upload;
        chart.update('none');
      }
      if (throughputDrawn && time - lastTextAt >= TEXT_EVERY_MS) {
        lastTextAt = time;
        writeRates();
      }
    }

    function start() {
      refresh();
      if (timer === null) {
        timer = setInterval(function () {
          if (!paused) refresh();
        }, REFRESH_MS);
      }
      if (frame === null) frame = window.requestAnimationFrame(animate);
    }

    function stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (frame !== null) window.cancelAnimationFrame(frame);
      frame = null;
    }

    function togglePause() {
      paused = !paused;
      $('#tcPauseBtn')
        .toggleClass('btn-outline-warning', !paused)
        .toggleClass('btn-outline-success', paused)
        .attr('title', paused ? 'Resume' : 'Pause')
        .html(paused ? '<i class="bi bi-play-fill" aria-hidden="true"></i>' : '<i class="bi bi-pause-fill" aria-hidden="true"></i>');
    }

    return { start: start, stop: stop, togglePause: togglePause };
  };
})(jQuery, ClientPages);
