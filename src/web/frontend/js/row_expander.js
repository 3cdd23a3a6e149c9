// The expander of a folded table row as a keyboard control. On a narrow
// screen the table library folds the columns that do not fit (a row's
// Edit and Delete buttons among them) into a child row that opens from a
// mark drawn in the row's first cell; that cell takes no focus worth the
// name: it is no button, says nothing of its state, and its own key
// handler answers Enter only. A real button in that cell, named and
// announcing whether the row is open, lets a keyboard reach everything the
// row holds.
//
// Loaded by the page frame after the table library, for every table of
// the page, however it was set up.
(function (document, $) {
  'use strict';

  var LABEL = 'Row details';

  function expanderOf(cell) {
    return $(cell).children('button.zov-row-expander');
  }

  function makeExpander() {
    return $('<button type="button" class="zov-row-expander"></button>')
      .attr('aria-label', LABEL)
      // The table's own handler on the cell opens the row on the click
      // that Enter or Space makes on the button; its handler of the key
      // itself would open it a second time.
      .on('keyup', function (event) { event.stopPropagation(); });
  }

  // A button that leaves a row with the focus on it (the window widened and
  // nothing is folded any more) hands the focus to its row, so that the
  // next Tab goes on from there and not from the top of the page.
  function removeExpander($button, row) {
    if ($button.length && $button[0] === document.activeElement) {
      row.setAttribute('tabindex', '-1');
      row.focus();
    }
    $button.remove();
  }

  // Puts a button into every cell that carries the fold mark and takes it
  // out of cells that no longer do. The library makes the marked cells Tab
  // stops on every draw, folded or not: no cell stays one.
  function fit(table) {
    var collapsed = $(table).hasClass('collapsed');
    $(table).children('tbody').children('tr').each(function () {
      var row = this;
      $(row).children('td, th').each(function () {
        var cell = this;
        var marked = collapsed && $(cell).hasClass('dtr-control');
        var $button = expanderOf(cell);
        $(cell).removeAttr('tabindex').removeData('dtr-keyboard');
        if (!marked) {
          removeExpander($button, row);
          $(cell).removeClass('zov-has-expander');
          return;
        }
        $(cell).addClass('zov-has-expander');
        if (!$button.length) $button = makeExpander().prependTo(cell);
        $button.attr('aria-expanded', $(row).hasClass('dtr-expanded') ? 'true' : 'false');
      });
    });
  }

  $(document).on('init.dt', function (event, settings) {
    var api = new $.fn.dataTable.Api(settings);
    var table = api.table().node();
    if (!api.responsive) return;
    fit(table);
    // The library moves the fold mark after it has told of a resize: the
    // cells are looked at once its own handling has ended.
    api.on('draw responsive-resize responsive-display column-visibility', function () {
      Promise.resolve().then(function () { fit(table); });
    });
  });
})(document, jQuery);
