// The network editor's shell: the tab strip, the one-time loading of each
// tab's fragment into its pane, the open tab kept in the address's fragment,
// the protocol tabs shown only while their protocol is on, and the Save
// button that hands over to the open tab.
//
// The fragments' scripts run in this page's global scope when inserted: they
// find the network's name in `networkName` (written by the page's template)
// and define the functions the shell calls below, each called only once its
// fragment has defined it.
'use strict';

// tab word -> whether its fragment has been inserted
var tabLoaded = {};

var TAB_SAVES = {
  main: 'saveMainTab',
  wireguard: 'saveWireguardTab',
  openvpn: 'saveOpenvpnTab',
  ikev2: 'saveIkev2Tab'
};

var INFO_POLLS = {
  wireguard: 'stopWgInfoRefresh',
  openvpn: 'stopOvpnInfoRefresh',
  ikev2: 'stopIkev2InfoRefresh'
};

function callIfDefined(name) {
  if (typeof window[name] === 'function') window[name]();
}

function tabButton(word) {
  return $('#networkTabs button[data-tab]').filter(function () { return this.getAttribute('data-tab') === word; });
}

function activeTabWord() {
  return $('#networkTabs .nav-link.active').attr('data-tab');
}

function loadTab(word) {
  if (tabLoaded[word]) return;
  tabLoaded[word] = true;
  var $pane = $(document.getElementById('pane-' + word));
  $pane.html(NetworkPages.spinner());
  $.ajax({ url: NetworkPages.editPage(networkName) + '/tab/' + encodeURIComponent(word), method: 'GET', dataType: 'html' })
    .done(function (fragment) {
      $pane.html(fragment);
    })
    .fail(function () {
      // Tried again the next time the tab is shown.
      tabLoaded[word] = false;
      $pane.html('<div class="text-danger text-center py-4">Failed to load tab</div>');
    });
}

function updateTabVisibility(record) {
  var protocols = (record && record.protocols) || {};
  ['wireguard', 'openvpn', 'ikev2'].forEach(function (word) {
    $(document.getElementById('tab-item-' + word)).toggleClass('d-none', protocols[word] !== true);
  });
}

function saveNetwork() {
  var save = TAB_SAVES[activeTabWord()];
  if (save) callIfDefined(save);
}

function tabShown(word) {
  history.replaceState(null, '', '#' + word);
  loadTab(word);
  Object.keys(INFO_POLLS).forEach(function (tab) {
    if (tab !== word) callIfDefined(INFO_POLLS[tab]);
  });
  if (word !== 'tc') callIfDefined('stopTcRefresh');
  if (word === 'tc') callIfDefined('startTcRefresh');
  // A chart drawn in a hidden pane has no size until it is shown.
  if (word === 'traffic' && window.nwTrafficChartFull) window.nwTrafficChartFull.resize();
}

$(function () {
  var word = window.location.hash.replace(/^#/, '') || 'main';
  $('#saveBtn').on('click', saveNetwork);
  $('#networkTabs').on('shown.bs.tab', 'button[data-tab]', function (event) {
    tabShown(event.target.getAttribute('data-tab'));
  });
  ZOVajax(NetworkPages.networkApi(networkName), 'GET').then(function (network) {
    updateTabVisibility(network);
    var $button = tabButton(word);
    if (word !== 'main' && $button.length && !$button.closest('.nav-item').hasClass('d-none')) {
      bootstrap.Tab.getOrCreateInstance($button[0]).show();
    } else {
      loadTab('main');
    }
  }, function () {
    loadTab('main');
  });
});
