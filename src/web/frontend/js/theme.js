// The first script of every framed page, run in the head before the body is
// drawn, so the page never shows in the wrong theme first. The frame writes
// the user's stored theme, or else the panel's default theme, into the html
// element's data-bs-theme; with neither the browser's preference decides.
(function () {
  'use strict';
  var root = document.documentElement;
  if (root.getAttribute('data-bs-theme')) return;
  var prefersDark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  root.setAttribute('data-bs-theme', prefersDark ? 'dark' : 'light');
})();
