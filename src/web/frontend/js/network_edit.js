// The network editor's page: the shared tab shell (js/tabbed_page.js) over
// the editor's tabs, with the protocol tabs shown only while their protocol
// is on.
//
// The page's script tag names the network (data-network-name). Each tab's
// script (js/network_edit_tab_WORD.js, loaded after this one) registers a
// function under its word in NetworkEditTabs; the shell calls it with the
// network's name once the tab's fragment is in its pane.
'use strict';

var NetworkEditTabs = {};

var networkName = document.currentScript.getAttribute('data-network-name');

// The tab shell, once the page is ready.
var networkEditPage = null;

function updateTabVisibility(record) {
  var protocols = (record && record.protocols) || {};
  ['wireguard', 'openvpn', 'ikev2'].forEach(function (word) {
    networkEditPage.offer(word, protocols[word] === true);
  });
}

$(function () {
  networkEditPage = TabbedPage({
    strip: 'networkTabs',
    fragmentUrl: function (word) { return NetworkPages.editPage(networkName) + '/tab/' + encodeURIComponent(word); },
    defaultTab: 'main',
    starters: NetworkEditTabs,
    argument: networkName,
    saveButton: 'saveBtn'
  });
  // The protocol tabs are known only once the network has answered.
  ZOVajax(NetworkPages.networkApi(networkName), 'GET').then(function (network) {
    updateTabVisibility(network);
    networkEditPage.openRequested();
  }, function () {
    networkEditPage.openRequested();
  });
});
