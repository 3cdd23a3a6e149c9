// Keeps whatever takes the focus clear of the menu bar. The bar sticks to
// the top of the window, so a control scrolled to the top edge (Shift+Tab
// back up a form, a refused field focused by its page, a field of a tab
// just shown) would sit under it. The browser leaves the document's
// scroll-padding free when it scrolls a focused element into view: that
// padding follows the bar's height, which changes with the width of the
// window, the length of the user's name and an opened phone menu.
// The focus that leaves an opened phone menu for the page closes it.
//
// Loaded by the page frame at the end of every framed page.
(function (window, document) {
  'use strict';

  var bar = document.querySelector('body > nav.navbar');
  if (!bar) return;
  var root = document.documentElement;

  // Room for the focus ring below the bar as well.
  var RING_PX = 8;

  function keepRoom() {
    var height = bar.getBoundingClientRect().height;
    // An opened phone menu can be taller than the window: past half the
    // window the page would have no room left to show the focus in.
    var room = Math.ceil(Math.min(height, window.innerHeight / 2)) + RING_PX;
    root.style.scrollPaddingTop = room + 'px';
  }

  keepRoom();
  if (window.ResizeObserver) new window.ResizeObserver(keepRoom).observe(bar);
  window.addEventListener('resize', keepRoom);

  // The open phone menu covers the page below the bar (it scrolls within
  // itself, up to the window's height): the focus that leaves it for the
  // page closes it, so that the control taking the focus is not under it.
  var menu = document.getElementById('mainNav');
  document.addEventListener('focusin', function (event) {
    if (!menu || !menu.classList.contains('show') || bar.contains(event.target)) return;
    window.bootstrap.Collapse.getOrCreateInstance(menu, { toggle: false }).hide();
    keepRoom();
  });
})(window, document);
