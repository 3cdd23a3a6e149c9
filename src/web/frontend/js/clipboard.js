// Copying a text to the clipboard, published as the global copyText(text),
// which returns a promise that settles once the text is copied.
//
// Browsers withhold the clipboard interface from pages served without TLS,
// which is how many panels are first opened; there, and where the interface
// refuses, a temporary text area is selected and copied with the browser's
// copy command instead.
(function (window, document) {
  'use strict';

  // Selecting the text area takes the focus from the control that asked
  // for the copy, and removing the area drops it to the body: it is handed
  // back, so that a keyboard goes on from the copy button.
  function copyWithCommand(text) {
    var asking = document.activeElement;
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    // Inside an open Bootstrap dialog, which keeps the focus to itself.
    var host = document.querySelector('.modal.show') || document.body;
    host.appendChild(area);
    area.select();
    var copied = false;
    try {
      copied = document.execCommand('copy');
    } finally {
      area.remove();
      if (asking && asking !== document.body && document.contains(asking)) asking.focus({ preventScroll: true });
    }
    return copied ? Promise.resolve() : Promise.reject(new Error('copy refused'));
  }

  window.copyText = function (text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () { return copyWithCommand(text); });
    }
    return copyWithCommand(text);
  };
})(window, document);
