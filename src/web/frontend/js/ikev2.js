// The IKEv2 page's shell (templates/service.html): the strongSwan install
// check, then the six tabs through the shared tab shell. Each tab's script
// registers its start under its word in Ikev2Tabs; a start gets the shell's
// page object (to open another tab) and may return
// save() for the page's Save button.
'use strict';

var Ikev2Tabs = {};

// What the tabs share besides NetworkPages (js/network_common.js).
var Ikev2Pages = {
  statusBadge: function (status) {
    return status === 'enable' ? renderBadge('Enable', 'success') : renderBadge('Disable', 'danger');
  }
};

$(function () {
  var page = TabbedPage({
    strip: 'ikev2Tabs',
    fragmentUrl: function (word) { return '/ikev2/tab/' + encodeURIComponent(word); },
    defaultTab: 'overview',
    starters: Ikev2Tabs,
    saveButton: 'saveBtn'
  });
  function showTabs() {
    $('#ikev2TabArea').removeClass('d-none');
    page.openRequested();
  }
  ZOVajax('/api/v1/ikev2/info', 'GET').then(function (info) {
    if (!info || !info.strongswan) {
      $('#ikev2NotInstalled').removeClass('d-none');
      $('#saveBtn').addClass('d-none');
      return;
    }
    showTabs();
  }, showTabs);
});
