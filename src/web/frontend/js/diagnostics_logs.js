// The log viewers of the diagnostics pages: a card with the last lines of
// one log source, refreshed every 3 seconds unless paused.
//
// Markup: <div data-log-viewer data-source="panel" data-title="..."
// data-height="500" data-colour="panel|telegraf|openvpn"
// [data-compact] [data-empty="No entries yet"]></div>. A compact viewer
// has only Refresh and Pause and always asks for 200 lines.
//
// Requests are plain GETs that stay silent on failure: the last drawn lines
// stay, and the next tick tries again (a 401 still leads to the login page
// through the library's hook).
var LogViewers = (function ($) {
  'use strict';

  var INTERVAL_MS = 3000;
  var esc = ConsoleMarkup.esc;

  var COLOURS = {
    panel: function (m) {
      if (m.indexOf('ERROR:') === 0) return 'text-danger';
      if (m.indexOf('WARN:') === 0) return 'text-warning';
      if (m.indexOf('DEBUG:') === 0) return 'text-secondary';
      return '';
    },
    telegraf: function (m) {
      if (m.indexOf(' E! ') >= 0) return 'text-danger';
      if (m.indexOf(' W! ') >= 0) return 'text-warning';
      if (m.indexOf(' D! ') >= 0) return 'text-secondary';
      return '';
    },
    openvpn: function (m) {
      if (m.indexOf('CONNECT ') === 0) return 'text-success';
      if (m.indexOf('DISCONNECT ') === 0) return 'text-warning';
      if (m.indexOf('AUTH OK') >= 0) return 'text-success';
      if (m.indexOf('AUTH FAILED') >= 0) return 'text-danger';
      if (m.indexOf('AUTH ERROR') >= 0) return 'text-danger fw-bold';
      return '';
    }
  };

  var PAUSE_ICON = '<i class="bi bi-pause-fill" aria-hidden="true"></i>';
  var PLAY_ICON = '<i class="bi bi-play-fill" aria-hidden="true"></i>';

  function cardHtml(title, compact, height) {
    var select = compact ? '' :
      '<select class="form-select form-select-sm w-auto" data-log-lines aria-label="' + esc('Lines of ' + title) + '">' +
      '<option value="50">50 lines</option><option value="100" selected>100 lines</option>' +
      '<option value="200">200 lines</option><option value="500">500 lines</option></select>';
    var clear = compact ? '' :
      '<button type="button" class="btn btn-sm btn-outline-secondary" data-log-clear title="Clear"><i class="bi bi-trash" aria-hidden="true"></i></button>';
    // On a phone the title and the controls take a line each rather than
    // pushing the controls past the card's edge.
    return '<div class="card mb-3"><div class="card-header d-flex flex-wrap justify-content-between align-items-center gap-2">' +
      '<span class="zov-wrap-anywhere"><i class="bi bi-journal-text" aria-hidden="true"></i> ' + esc(title) + '</span>' +
      '<div class="d-flex flex-wrap align-items-center gap-1">' + select +
      '<button type="button" class="btn btn-sm btn-outline-primary" data-log-refresh title="Refresh"><i class="bi bi-arrow-clockwise" aria-hidden="true"></i></button>' +
      '<button type="button" class="btn btn-sm btn-outline-warning" data-log-pause title="Pause auto-refresh">' + PAUSE_ICON + '</button>' +
      clear + '</div></div>' +
      // The block scrolls, so it takes focus: a keyboard can scroll it too.
      '<div class="card-body p-0"><div class="log-block" data-log-block role="log" tabindex="0" aria-label="' + esc(title) +
      '" style="max-height: ' + height + 'px;"></div></div></div>';
  }

  function linesHtml(entries, colour, emptyText) {
    if (!entries || entries.length === 0) {
      return '<div class="text-secondary">' + esc(emptyText) + '</div>';
    }
    return entries.map(function (entry) {
      var message = ConsoleMarkup.text(entry.message);
      var cls = colour ? colour(message) : '';
      var stamp = entry.timestamp ? '<span class="log-time">' + esc(entry.timestamp) + '</span> ' : '';
      return '<div>' + stamp + '<span class="' + cls + '">' + esc(message) + '</span></div>';
    }).join('');
  }

  function Viewer(element) {
    var $root = $(element);
    var compact = $root.is('[data-compact]');
    var source = $root.data('source');
    var colour = COLOURS[$root.data('colour')] || null;
    var emptyText = $root.data('empty') || 'No log entries found';
    var paused = false;

    $root.html(cardHtml($root.data('title'), compact, $root.data('height') || 500));
    var $block = $root.find('[data-log-block]');
    var $pause = $root.find('[data-log-pause]');

    function lines() {
      if (compact) return 200;
      var n = parseInt($root.find('[data-log-lines]').val(), 10);
      return isNaN(n) ? 100 : n;
    }

    function refresh() {
      $.ajax({ url: '/api/v1/diagnostics/logs/' + encodeURIComponent(source) + '?lines=' + lines(), method: 'GET', dataType: 'json' })
        .done(function (answer) {
          if (!answer || answer.success !== true) return;
          $block.html(linesHtml(answer.data, colour, emptyText));
          $block.scrollTop($block[0].scrollHeight);
        });
    }

    function setPaused(on) {
      paused = on;
      $pause.html(on ? PLAY_ICON : PAUSE_ICON)
        .toggleClass('btn-outline-success', on).toggleClass('btn-outline-warning', !on);
      if (!compact) $pause.attr('title', on ? 'Resume auto-refresh' : 'Pause auto-refresh');
    }

    $root.find('[data-log-refresh]').on('click', refresh);
    $pause.on('click', function () { setPaused(!paused); });
    $root.find('[data-log-clear]').on('click', function () { $block.empty(); });
    $root.find('[data-log-lines]').on('change', refresh);

    return {
      refresh: refresh,
      tick: function () { if (!paused) refresh(); }
    };
  }

  // Builds every viewer of the page, refreshes each once and starts the one
  // interval that refreshes them all.
  function start() {
    var viewers = $('[data-log-viewer]').map(function () { return Viewer(this); }).get();
    viewers.forEach(function (v) { v.refresh(); });
    setInterval(function () { viewers.forEach(function (v) { v.tick(); }); }, INTERVAL_MS);
  }

  $(start);

  return { linesHtml: linesHtml };
})(jQuery);
