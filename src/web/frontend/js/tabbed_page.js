// The tab shell shared by the console's tabbed pages (the network editor and
// the service pages): each tab's fragment loaded into its pane once, the
// open tab kept in the address's fragment, and one Save button for the page
// that hands over to the open tab.
//
// Markup: a tab strip whose buttons carry data-tab="WORD" (Bootstrap tabs,
// data-bs-toggle="tab"), each with its pane id="pane-WORD". A tab hidden by
// putting d-none on its .nav-item is never opened from the address.
//
//   var page = TabbedPage({
//     strip: 'serviceTabs',              // id of the tab strip
//     fragmentUrl: function (word) {},   // address of a tab's fragment
//     defaultTab: 'overview',            // opened when the address names none
//     starters: SomeTabs,                // word -> start(argument, page), optional
//     argument: 'office',                // passed to each start, optional
//     saveButton: 'saveBtn',             // id of the page's Save button, optional
//     tabShown: function (word) {}       // told of each tab shown, optional
//   });
//   page.openRequested();  // opens the tab the address names, else the default
//   page.open(word);       // shows a tab (its fragment loaded on first showing)
//   page.activeTab();      // the word of the open tab
//
// A tab's start is looked up in starters after its fragment is in its pane,
// so a script inside the fragment may register it as well as one loaded with
// the page. It is called as start(argument, page), page being the object
// TabbedPage returned (to open another tab from a button, say). It may
// return the tab's hooks, each optional: save() for the Save button while
// the tab is open, shown() and hidden() as the tab is shown and another one
// is. On a tab without save() the Save button does nothing.
// tabShown is called for the tab opened at load (the default one included)
// and for every tab shown after it, before the tab's own shown().
'use strict';

var TabbedPage = function (options) {
  var starters = options.starters || {};
  var strip = document.getElementById(options.strip);

  // tab word -> whether its fragment has been inserted (or is on its way)
  var loaded = {};

  // tab word -> the hooks its start returned
  var hooks = {};

  var page = { openRequested: openRequested, open: open, activeTab: activeTab };

  function callHook(word, name) {
    var tabHooks = hooks[word];
    if (tabHooks && typeof tabHooks[name] === 'function') tabHooks[name]();
  }

  function button(word) {
    return $(strip).find('button[data-tab]').filter(function () { return this.getAttribute('data-tab') === word; });
  }

  function activeTab() {
    return $(strip).find('.nav-link.active').attr('data-tab');
  }

  function load(word) {
    if (loaded[word]) return;
    loaded[word] = true;
    var $pane = $(document.getElementById('pane-' + word));
    $pane.html('<div class="text-center text-muted py-4"><div class="spinner-border spinner-border-sm" role="status"></div> Loading...</div>');
    $.ajax({ url: options.fragmentUrl(word), method: 'GET', dataType: 'html' })
      .done(function (fragment) {
        $pane.html(fragment);
        var start = starters[word];
        hooks[word] = (start && start(options.argument, page)) || {};
      })
      .fail(function () {
        // Tried again the next time the tab is shown.
        loaded[word] = false;
        $pane.html('<div class="text-danger text-center py-4">Failed to load tab</div>');
      });
  }

  // A tab shown for the first time has no hooks yet: its start runs once
  // its fragment has arrived.
  function shown(word) {
    history.replaceState(null, '', '#' + word);
    load(word);
    if (options.tabShown) options.tabShown(word);
    Object.keys(hooks).forEach(function (other) {
      if (other !== word) callHook(other, 'hidden');
    });
    callHook(word, 'shown');
  }

  function open(word) {
    var $button = button(word);
    if ($button.length) bootstrap.Tab.getOrCreateInstance($button[0]).show();
  }

  function openRequested() {
    var word = window.location.hash.replace(/^#/, '') || options.defaultTab;
    var $button = button(word);
    if (word !== options.defaultTab && $button.length && !$button.closest('.nav-item').hasClass('d-none')) {
      open(word);
    } else {
      load(options.defaultTab);
      if (options.tabShown) options.tabShown(options.defaultTab);
    }
  }

  $(strip).on('shown.bs.tab', 'button[data-tab]', function (event) {
    shown(event.target.getAttribute('data-tab'));
  });
  if (options.saveButton) {
    $(document.getElementById(options.saveButton)).on('click', function () {
      callHook(activeTab(), 'save');
    });
  }

  return page;
};
