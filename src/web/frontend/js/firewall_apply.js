// The Apply Firewall procedure that the firewall page and the peering page
// share: stored rule and peering changes reach the host only through the
// server's re-apply job, which this starts and follows until it ends.
//
// Markup found on the page by attribute: pending banners [data-fw-pending],
// timer lines [data-fw-timer] and Apply Firewall buttons [data-fw-apply]
// (grey outline while nothing is pending, amber while something is).
//
//   FirewallApply.markPending();   // after a stored change
//   FirewallApply.run(button, {
//     busyHtml: '...',             // the clicked button's content while busy
//     applied: function () {}      // after the job ended, optional
//   });
var FirewallApply = (function ($) {
  'use strict';

  var POLL_MS = 3000;

  function setButtonsPending(on) {
    $('[data-fw-apply]').toggleClass('btn-outline-warning', on).toggleClass('btn-outline-secondary', !on);
  }

  function markPending() {
    $('[data-fw-pending]').removeClass('d-none');
    setButtonsPending(true);
  }

  function run(button, options) {
    var busy = busyButton(button, options.busyHtml);
    var seconds = 0;
    var counter = null;
    var poll = null;

    function timerText() {
      $('[data-fw-timer]').text('Applying firewall rules... (' + seconds + 's)');
    }

    // Every way out stops both intervals and gives the button back.
    function finish() {
      clearInterval(counter);
      clearInterval(poll);
      $('[data-fw-timer]').addClass('d-none');
      busy.restore();
    }

    $('[data-fw-pending]').addClass('d-none');
    timerText();
    $('[data-fw-timer]').removeClass('d-none');
    counter = setInterval(function () {
      seconds += 1;
      timerText();
    }, 1000);

    ZOVajax('/api/v1/firewall/reload', 'PUT').then(function () {
      poll = setInterval(function () {
        ZOVajax('/api/v1/firewall/reload/status', 'GET').then(function (state) {
          if (state !== 'idle') return;
          finish();
          setButtonsPending(false);
          alert_success('Applied', 'Firewall rules applied successfully (' + seconds + 's)');
          if (options.applied) options.applied();
        }, finish);
      }, POLL_MS);
    }, finish);
  }

  return {
    markPending: markPending,
    run: run
  };
})(jQuery);
