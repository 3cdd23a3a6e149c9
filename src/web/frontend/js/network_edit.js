// The network editor's shell: the tab strip, the one-time loading of each
// tab's fragment into its pane, the open tab kept in the address's fragment,
// the protocol tabs shown only while their protocol is on, and the Save
// button that hands over to the open tab.
//
// The page's script tag names the network (data-network-name). Each tab's
// script (js/network_edit_tab_WORD.js, loaded after this one) registers a
// function under its word in NetworkEditTabs. The shell calls it with the
// network's name once the tab's fragment is in its pane; it may return the
// tab's hooks, each optional: save() for the Save button while the tab is
// open, shown() and hidden() as the tab is shown and another one is.
'use strict';

var NetworkEditTabs = {};

var networkName = document.currentScript.getAttribute('data-network-name');

// tab word -> whether its fragment has been inserted
var tabLoaded = {};

// tab word -> the hooks its script returned
var tabHooks = {};

function callHook(word, name) {
  var hooks = tabHooks[word];
  if (hooks && typeof hooks[name] === 'function') hooks[name]();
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
      var start = NetworkEditTabs[word];
      tabHooks[word] = (start && start(networkName)) || {};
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
  callHook(activeTabWord(), 'save');
}

// A tab shown for the first time has no hooks yet: its script starts what
// it needs once its fragment has arrived.
function tabShown(word) {
  history.replaceState(null, '', '#' + word);
  loadTab(word);
  Object.keys(tabHooks).forEach(function (other) {
    if (other !== word) callHook(other, 'hidden');
  });
  callHook(word, 'shown');
}

// Shows the tab of `word` when the page offers it; false when it does not.
function showTab(word) {
  var $button = tabButton(word);
  if (!$button.length || $button.closest('.nav-item').hasClass('d-none')) return false;
  bootstrap.Tab.getOrCreateInstance($button[0]).show();
  return true;
}

$(function () {
  var word = window.location.hash.replace(/^#/, '') || 'main';
  $('#saveBtn').on('click', saveNetwork);
  $('#networkTabs').on('shown.bs.tab', 'button[data-tab]', function (event) {
    tabShown(event.target.getAttribute('data-tab'));
  });
  // A link to another tab of this page changes the fragment only: the page
  // is not loaded again, so the tab is switched here.
  $(window).on('hashchange', function () {
    showTab(window.location.hash.replace(/^#/, '') || 'main');
  });
  ZOVajax(NetworkPages.networkApi(networkName), 'GET').then(function (network) {
    updateTabVisibility(network);
    if (word === 'main' || !showTab(word)) loadTab('main');
  }, function () {
    loadTab('main');
  });
});
