// The OpenVPN page's shell (templates/service.html): the check for openvpn
// and easy-rsa, then the six tabs through the shared tab shell. Each tab's
// script registers its start under its word in OpenvpnTabs; a start gets
// the shell's page object (to open another tab) and may return save() for
// the page's Save button and shown() for its tab's showing.
'use strict';

var OpenvpnTabs = {};

// What the tabs share besides NetworkPages (js/network_common.js). Values
// from answers reach markup only escaped; names reach paths percent-encoded.
var OpenvpnPages = (function () {
  var P = NetworkPages;

  function link(url, name) {
    return '<a href="' + P.esc(url) + '" class="fw-bold text-decoration-none">' + P.esc(name) + '</a>';
  }

  return {
    // A network's editor, opened at its OpenVPN section.
    networkLink: function (name) { return link(P.editPage(name) + '#openvpn', name); },
    // A client's editor, opened at its OpenVPN section.
    clientLink: function (name) { return link(P.clientPage(name) + '#openvpn', name); },
    // Badge of a part of the certificate authority: found and valid, found
    // but not valid, or missing.
    certBadge: function (cert) {
      cert = cert || {};
      if (!cert.exists) return renderBadge('Not found', 'danger');
      return cert.valid ? renderBadge('Valid', 'success') : renderBadge('Invalid', 'warning');
    }
  };
})();

$(function () {
  var page = TabbedPage({
    strip: 'openvpnTabs',
    fragmentUrl: function (word) { return '/openvpn/tab/' + encodeURIComponent(word); },
    defaultTab: 'overview',
    starters: OpenvpnTabs,
    saveButton: 'saveBtn'
  });
  function showTabs() {
    $('#ovpnTabArea').removeClass('d-none');
    page.openRequested();
  }
  ZOVajax('/api/v1/openvpn/info', 'GET').then(function (info) {
    if (!info || !info.openvpn || !info.easy_rsa) {
      $('#ovpnNotInstalled').removeClass('d-none');
      $('#saveBtn').addClass('d-none');
      return;
    }
    showTabs();
  }, showTabs);
});
