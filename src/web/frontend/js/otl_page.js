// The public one-time-link page: the Copy button beside the configuration
// text, and the download buttons, which make their file in the browser from
// the text their data-otl-text attribute carries, of the type in
// data-otl-type (the page is shown once: there is no second request to
// fetch it with). Loaded with the answer's
// script nonce; the page runs no other script.
(function () {
  'use strict';

  var COPIED_FOR_MS = 1500;

  document.querySelectorAll('[data-otl-copy]').forEach(function (button) {
    button.addEventListener('click', function () {
      var text = button.parentNode.querySelector('pre').textContent;
      navigator.clipboard.writeText(text).then(function () {
        button.textContent = 'Copied!';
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
