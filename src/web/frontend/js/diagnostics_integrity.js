// The integrity check page: starts an audit or an audit-and-fix run, follows
// it through the server's event stream (polling the log when the stream
// breaks), keeps every entry so that filtering needs no request, and shows
// the last finished run when the page opens.
//
// Entries come in bursts of hundreds: rows are rendered to text and
// appended once per 100 ms, counters and the bar refreshed once per 150 ms.
(function () {
  'use strict';

  var ROW_FLUSH_MS = 100;
  var COUNTER_REFRESH_MS = 150;
  var SCROLL_MS = 150;
  var POLL_MS = 1000;

  var CATEGORY_NAMES = {
    system: 'System', chains: 'Chains', global_rules: 'Global Rules', network_rules: 'Network Rules',
    nat: 'NAT', mangle: 'Mangle', policy_routing: 'Policy Routing', ipset: 'ipset',
    traffic_control: 'Traffic Control', 'interface': 'Interfaces', connmark: 'CONNMARK', openvpn: 'OpenVPN',
    dns: 'DNS'
  };
  var STATUS_BADGES = {
    ok: 'bg-success', failed: 'bg-danger', fixed: 'bg-warning text-dark', error: 'bg-info', skipped: 'bg-secondary'
  };
  var ROW_TINTS = { failed: 'table-danger', fixed: 'table-warning', error: 'table-info' };
  var COUNTER_IDS = {
    total: '#integrityTotal', ok: '#integrityOk', failed: '#integrityFailed', fixed: '#integrityFixed',
    error: '#integrityErrors', skipped: '#integritySkipped'
  };
  var EMPTY_ROW = '<tr><td colspan="6" class="text-center text-muted">No entries match this filter.</td></tr>';

  var esc = ConsoleMarkup.esc;
  var entries = [];
  var counts = zeroCounts();
  var filter = 'failed';
  var mode = 'audit';
  var stream = null;
  var queue = [];
  var rowTimer = null;
  var counterTimer = null;
  var scrollTimer = null;
  var tableHoldsHint = true;

  function zeroCounts() {
    return { total: 0, ok: 0, failed: 0, fixed: 0, error: 0, skipped: 0 };
  }

  function matches(entry, which) {
    if (which === 'all') return true;
    if (which === 'failed') return ['failed', 'fixed', 'error', 'skipped'].indexOf(entry.status) >= 0;
    return entry.status === which;
  }

  function timeOf(timestamp) {
    var when = new Date(timestamp);
    if (isNaN(when.getTime())) return '';
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(when.getHours()) + ':' + two(when.getMinutes()) + ':' + two(when.getSeconds());
  }

  function networkOf(entry) {
    var network = entry.network || '';
    if (!entry.client) return network;
    return network ? network + ' / ' + entry.client : entry.client;
  }

  function rowOf(entry) {
    var status = String(entry.status || '');
    var tint = ROW_TINTS[status] ? ' class="' + ROW_TINTS[status] + '"' : '';
    var category = CATEGORY_NAMES.hasOwnProperty(entry.category) ? CATEGORY_NAMES[entry.category] : entry.category;
    return '<tr' + tint + '>' +
      '<td>' + esc(timeOf(entry.timestamp)) + '</td>' +
      '<td><span class="badge ' + (STATUS_BADGES[status] || 'bg-secondary') + '">' + esc(status.toUpperCase()) + '</span></td>' +
      '<td>' + esc(category) + '</td>' +
      '<td class="zov-wrap-anywhere">' + esc(networkOf(entry)) + '</td>' +
      '<td>' + esc(entry.description) + '</td>' +
      '<td class="text-muted">' + esc(entry.detail) + '</td></tr>';
  }

  // ---- Drawing -----------------------------------------------------------

  function clearHint() {
    if (!tableHoldsHint) return;
    $('#integrityRows').empty();
    tableHoldsHint = false;
  }

  function flushRows() {
    if (rowTimer) {
      clearTimeout(rowTimer);
      rowTimer = null;
    }
    if (!queue.length) return;
    clearHint();
    $('#integrityRows').append(queue.join(''));
    queue = [];
    if ($('#integrityAutoScroll').is(':checked') && !scrollTimer) {
      scrollTimer = setTimeout(function () {
        scrollTimer = null;
        var area = document.getElementById('integrityLogArea');
        area.scrollTop = area.scrollHeight;
      }, SCROLL_MS);
    }
  }

  function refreshCounters() {
    if (counterTimer) {
      clearTimeout(counterTimer);
      counterTimer = null;
    }
    Object.keys(COUNTER_IDS).forEach(function (key) { $(COUNTER_IDS[key]).text(counts[key]); });
    var total = counts.total || 1;
    $('#integrityBar .progress-bar').each(function () {
      var key = $(this).attr('data-status');
      $(this).css('width', (counts[key] / total * 100) + '%');
    });
  }

  function setInfo() {
    var shown = entries.filter(function (e) { return matches(e, filter); }).length;
    $('#integrityInfo').text(shown + ' / ' + entries.length + ' entries');
  }

  function redraw() {
    queue = [];
    var rows = entries.filter(function (e) { return matches(e, filter); }).map(rowOf);
    tableHoldsHint = false;
    $('#integrityRows').html(rows.length ? rows.join('') : EMPTY_ROW);
    setInfo();
  }

  function setBadge(text, classes) {
    $('#integrityBadge').attr('class', 'badge ' + classes).text(text);
  }

  function setOutcomeBadge(showFixed) {
    var issues = counts.failed + counts.error;
    if (issues > 0) {
      setBadge(issues + ' Issues', 'bg-danger');
    } else if (showFixed && counts.fixed > 0) {
      setBadge(counts.fixed + ' Fixed', 'bg-warning text-dark');
    } else {
      setBadge('All OK', 'bg-success');
    }
  }

  function setButtons(enabled) {
    $('#integrityAuditBtn, #integrityFixBtn').prop('disabled', !enabled);
  }

  function showRunCards() {
    $('#integritySummaryCard').show();
    $('#integrityFilters').show();
  }

  // ---- Entries -----------------------------------------------------------

  function addEntry(entry) {
    if (!entry || typeof entry !== 'object') return;
    entries.push(entry);
    counts.total++;
    if (counts.hasOwnProperty(entry.status)) counts[entry.status]++;
    if (!counterTimer) counterTimer = setTimeout(refreshCounters, COUNTER_REFRESH_MS);
    if (!matches(entry, filter)) return;
    queue.push(rowOf(entry));
    if (!rowTimer) rowTimer = setTimeout(flushRows, ROW_FLUSH_MS);
  }

  function clearLog() {
    entries = [];
    counts = zeroCounts();
    queue = [];
    $('#integrityRows').empty();
    tableHoldsHint = false;
    refreshCounters();
    $('#integrityInfo').text('');
  }

  function setFilter(which) {
    filter = which;
    $('#integrityFilters button').each(function () {
      $(this).toggleClass('active', $(this).attr('data-filter') === which);
    });
  }

  // ---- Runs --------------------------------------------------------------

  function closeStream() {
    if (stream) stream.close();
    stream = null;
  }

  function startRun(which) {
    mode = which;
    closeStream();
    clearLog();
    setFilter('failed');
    showRunCards();
    setBadge('Running...', 'bg-primary');
    setButtons(false);
    ZOVajax('/api/v1/integrity/' + which, 'POST').then(openStream, function () {
      setButtons(true);
      setBadge('Error', 'bg-danger');
    });
  }

  function openStream() {
    stream = new EventSource('/api/v1/integrity/log/stream');
    stream.onmessage = function (event) {
      var entry;
      try {
        entry = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      addEntry(entry);
    };
    stream.addEventListener('done', finishStream);
    stream.onerror = function () {
      closeStream();
      setButtons(true);
      setBadge('Disconnected', 'bg-secondary');
      poll();
    };
  }

  function finishStream() {
    closeStream();
    flushRows();
    refreshCounters();
    setButtons(true);
    setOutcomeBadge(true);
    setInfo();
    if (mode === 'audit' && counts.failed > 0) {
      alert_warning('Issues Found', counts.failed + ' check(s) failed. Run <b>Audit &amp; Fix</b> to repair.');
    } else if (mode === 'fix' && counts.fixed > 0) {
      alert_success('Fixed', counts.fixed + ' issue(s) fixed.');
    } else if (counts.failed === 0 && counts.error === 0) {
      alert_success('All OK', 'All ' + counts.total + ' checks passed.');
    }
  }

  // Plain requests: a failure ends polling without a word.
  function poll() {
    $.ajax({ url: '/api/v1/integrity/log', data: { from: entries.length }, dataType: 'json' })
      .done(function (answer) {
        if (!answer || answer.success !== true || !answer.data) return;
        (answer.data.entries || []).forEach(addEntry);
        flushRows();
        refreshCounters();
        if (answer.data.running === true) {
          setTimeout(poll, POLL_MS);
          return;
        }
        setButtons(true);
        setOutcomeBadge(false);
      });
  }

  // ---- Page load ---------------------------------------------------------

  function showLastRun(run) {
    var summary = run.summary || {};
    var started = new Date(run.started_at);
    var seconds = Math.round((new Date(run.ended_at) - started) / 1000);
    var result = esc(summary.ok) + ' OK, ' +
      '<span class="text-danger">' + esc(summary.failed) + ' failed</span>, ' +
      '<span class="text-warning">' + esc(summary.fixed) + ' fixed</span>, ' +
      esc(summary.errors) + ' errors, ' + esc(summary.skipped) + ' skipped';
    $('#integrityLastRun').html('<table class="table table-sm mb-0"><tbody>' +
      '<tr><th>Mode</th><td>' + esc(run.mode) + '</td></tr>' +
      '<tr><th>Started</th><td>' + esc(started.toLocaleString()) + '</td></tr>' +
      '<tr><th>Duration</th><td>' + esc(isNaN(seconds) ? '' : seconds + 's') + '</td></tr>' +
      '<tr><th>Result</th><td>' + result + '</td></tr></tbody></table>');
    $('#integrityLastRunCard').show();
  }

  function loadStatus() {
    $.ajax({ url: '/api/v1/integrity/status', dataType: 'json' }).done(function (answer) {
      var status = answer && answer.success === true ? answer.data : null;
      if (!status) return;
      if (status.running === true) {
        showRunCards();
        setBadge('Running...', 'bg-primary');
        setButtons(false);
        poll();
      } else if (status.last) {
        showLastRun(status.last);
      }
    });
  }

  $(function () {
    $('#integrityAuditBtn').on('click', function () { startRun('audit'); });
    $('#integrityFixBtn').on('click', function () { startRun('fix'); });
    $('#integrityClearBtn').on('click', clearLog);
    $('#integrityFilters').on('click', 'button', function () {
      setFilter($(this).attr('data-filter'));
      redraw();
    });
    loadStatus();
  });
})();
