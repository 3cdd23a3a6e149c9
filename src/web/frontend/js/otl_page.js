// The public one-time-link page: the Copy button beside the configuration
// text, and the download buttons, which make their file in the browser from
// the text their data-otl-text attribute carries, of the type in
// data-otl-type (the page is shown once: there is no second request to
// fetch it with). Loaded with the answer's script nonce after
// js/clipboard.js, which copies also where the page is opened over plain
// HTTP; the page runs no other script.
(function () {
  'use strict';

  var COPIED_FOR_MS = 1500;
  var announcer = document.getElementById('otlAnnouncer');

  // The button's "Copied!" is seen, not heard: the live region says it. It
  // is emptied first and filled a moment later, so that a second copy is
  // read out again.
  function announce(message) {
    announcer.textContent = '';
    setTimeout(function () { announcer.textContent = message; }, 100);
  }

  document.querySelectorAll('[data-otl-copy]').forEach(function (button) {
    button.addEventListener('click', function () {
      var text = button.parentNode.querySelector('pre').textContent;
      copyText(text).then(function () {
        button.textContent = 'Copied!';
        announce('Copied to the clipboard');
        setTimeout(function () { button.textContent = 'Copy'; }, COPIED_FOR_MS);
      }, function () {});
    });
  });

  document.querySelectorAll('a[data-otl-file]').forEach(function (link) {
    link.addEventListener('click', function () {
      link.setAttribute('href', 'data:' + link.getAttribute('data-otl-type') + ';charset=utf-8,' +
        encodeURIComponent(link.getAttribute('data-otl-text')));
      link.setAttribute('download', link.getAttribute('data-otl-file'));
    });
  });
})();
