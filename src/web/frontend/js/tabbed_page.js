// The tab shell shared by the console's tabbed pages (the network editor and
// the service pages): each tab's fragment loaded into its pane once, the
// open tab kept in the address's fragment, and one Save button for the page
// that hands over to the open tab.
//
// Markup: a tab strip whose buttons carry data-tab="WORD" (Bootstrap tabs,
// data-bs-toggle="tab"), each with its pane id="pane-WORD". A tab that does
// not apply is withdrawn with page.offer(word, false): hidden (d-none on its
// .nav-item) and its button disabled, which keeps it out of the arrow keys'
// round, out of the Tab order and from being opened from the address. A
// tab hidden only with d-none would still be reached by the arrow keys and
// open an empty pane. Markup may start a tab withdrawn the same way.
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
//   page.offer(word, on);  // offers or withdraws a tab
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

  var page = { openRequested: openRequested, open: open, activeTab: activeTab, offer: offer };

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

  // The tab the address's fragment names, or the default one.
  function requestedTab() {
    return window.location.hash.replace(/^#/, '') || options.defaultTab;
  }

  // Whether the page shows a tab of that word.
  function offered(word) {
    var $button = button(word);
    return $button.length > 0 && !$button.prop('disabled') && !$button.closest('.nav-item').hasClass('d-none');
  }

  // A withdrawn tab that is open gives way to the default one, so that no
  // pane stays shown under a hidden tab.
  function offer(word, on) {
    var $button = button(word);
    $button.prop('disabled', !on).closest('.nav-item').toggleClass('d-none', !on);
    if (!on && activeTab() === word) open(options.defaultTab);
  }

  function openRequested() {
    var word = requestedTab();
    if (word !== options.defaultTab && offered(word)) {
      open(word);
    } else {
      load(options.defaultTab);
      if (options.tabShown) options.tabShown(options.defaultTab);
    }
  }

  // A link to another tab of this page changes only the address's
  // fragment: the page is not loaded again, so the tab is switched here.
  $(window).on('hashchange', function () {
    var word = requestedTab();
    if (word !== activeTab() && offered(word)) open(word);
  });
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
