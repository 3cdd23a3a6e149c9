// The console's own browser library: the one road from a page script to the
// REST API (ZOVajax), and the dialogs, tables, form helpers, cell renderers,
// busy overlay and theme switch that every framed page shares.
//
// Loaded by the page frame after jQuery, Bootstrap, DataTables, Select2 and
// Toastr. Its functions are members of the global CORVATEL and, for page
// scripts, global functions of the same names (the request wrapper as
// ZOVajax; toggleTheme only as a member).
//
// What a server sends is text. Messages of the API reach a notification
// escaped, and the renderers escape every value for the place it lands in;
// only the alert_* functions take markup, and only from the page's own
// constant texts.
(function (window, document, $) {
  'use strict';

  var DEFAULT_TIMEOUT_MS = 30000;

  // 55 characters that cannot be mistaken for one another when read aloud
  // or copied by hand: no 0, I, L, O, i, l, o.
  var PASSWORD_ALPHABET = '123456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz';

  var TABLE_DEFAULTS = {
    pageLength: 25,
    responsive: true,
    language: { search: 'Filter:', emptyTable: 'No data available' },
    order: [[0, 'asc']]
  };

  var SELECT_DEFAULTS = { theme: 'bootstrap-5', width: '100%' };

  var MODAL_SIZES = 'modal-sm modal-lg modal-xl modal-fullscreen';

  toastr.options = {
    closeButton: true,
    progressBar: true,
    positionClass: 'toast-bottom-full-width',
    timeOut: 5000,
    extendedTimeOut: 2000,
    showEasing: 'swing',
    hideEasing: 'linear',
    showMethod: 'fadeIn',
    hideMethod: 'fadeOut'
  };

  var HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '`': '&#96;' };

  // Safe in element text and in a quoted attribute alike.
  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/[&<>"'`]/g, function (c) { return HTML_ESCAPES[c]; });
  }

  // Both the wrapper and the global hook see a 401 of the wrapper's own
  // requests; a second navigation would abort the first.
  var leavingForLogin = false;

  function goToLogin() {
    if (leavingForLogin) return;
    leavingForLogin = true;
    window.location.href = '/login';
  }

  // ---- Requests ----------------------------------------------------------

  function ajax(url, method, data, btn, form, timeOut) {
    var busy = btn ? showBusy(btn) : null;
    if (form) resetFormValidation(form);

    var settings = $.extend({
      url: url,
      method: method,
      dataType: 'json',
      timeout: timeOut || DEFAULT_TIMEOUT_MS
    }, encodeBody(data));

    return new Promise(function (resolve, reject) {
      $.ajax(settings)
        .done(function (answer) {
          if (answer && answer.success === true) {
            resolve(answer.data);
            return;
          }
          var error = answer && answer.error;
          var message = error && error.message ? error.message : 'Unknown error';
          if (form && error && error.fields) focusFirstInvalid(markFields(form, error.fields));
          notifyFailure(message);
          reject(message);
        })
        .fail(function (xhr) {
          if (xhr.status === 401) {
            goToLogin();
            return;
          }
          var error = errorOfFailedAnswer(xhr);
          var message = error && error.message ? error.message : 'Request failed';
          if (form && error && error.fields) focusFirstInvalid(markFields(form, error.fields));
          notifyFailure(message);
          reject(message);
        })
        .always(function () {
          if (busy) busy.restore();
        });
    });
  }

  function encodeBody(data) {
    if (typeof FormData !== 'undefined' && data instanceof FormData) {
      return { data: data, processData: false, contentType: false };
    }
    if (typeof data === 'string') {
      // processData off: jQuery would otherwise rewrite "%20" as "+".
      return { data: data, processData: false, contentType: 'application/x-www-form-urlencoded; charset=UTF-8' };
    }
    var settings = { contentType: 'application/json' };
    if (data) settings.data = JSON.stringify(data);
    return settings;
  }

  // The envelope's error of an answer with an error status, when its body is
  // the API's JSON.
  function errorOfFailedAnswer(xhr) {
    try {
      var answer = JSON.parse(xhr.responseText);
      return answer && answer.error ? answer.error : null;
    } catch (e) {
      return null;
    }
  }

  function notifyFailure(message) {
    alert_error('Error', escapeHtml(message));
  }

  // The one live region of the page, out of sight. A message is put in a
  // moment after the region was emptied: the same message twice in a row
  // is a change that a screen reader reads again.
  var announcer = null;
  var pendingAnnouncement = null;

  function announce(message) {
    if (!announcer) {
      announcer = document.createElement('div');
      announcer.id = 'zovAnnouncer';
      announcer.className = 'visually-hidden';
      announcer.setAttribute('aria-live', 'assertive');
      announcer.setAttribute('aria-atomic', 'true');
      document.body.appendChild(announcer);
    }
    announcer.textContent = '';
    clearTimeout(pendingAnnouncement);
    pendingAnnouncement = setTimeout(function () { announcer.textContent = message; }, 100);
  }

  function showBusy(btn) {
    var spinner = '<span class="spinner-border spinner-border-sm" role="status" aria-hidden="true"></span>';
    return busyButton(btn, function (element) {
      return $(element).hasClass('btn-icon-only') ? spinner : spinner + '<span class="ms-1"> Loading...</span>';
    });
  }

  // Disables the button(s) and shows `busyMarkup` (a text, or a function of
  // the element giving one) in them until restore() enables them again with
  // their own content.
  //
  // A disabled button cannot hold the focus: the browser drops it to the
  // body, and the next Tab would start again from the top of the page. So
  // restore() gives the focus back to the button that had it, once the
  // page's own handlers of the outcome have run: a handler that moved it
  // on (to the work's result, or away with a closing dialog) keeps its
  // choice, and a button the handler drew anew is found again (see
  // counterpart()). A button that opened the dialog whose confirmation
  // starts its work had the focus too: the closing dialog gives the focus
  // back to it, which a disabled button cannot take.
  function busyButton(btn, busyMarkup) {
    var kept = $(btn).map(function () { return { element: this, html: this.innerHTML }; }).get();
    var opener = $(document.activeElement).closest('.modal').data('zovOpener');
    var focused = kept.filter(function (k) {
      return k.element.contains(document.activeElement) || (opener && k.element.contains(opener));
    })[0];
    kept.forEach(function (k) {
      k.element.innerHTML = typeof busyMarkup === 'function' ? busyMarkup(k.element) : busyMarkup;
      k.element.disabled = true;
    });
    return {
      restore: function () {
        kept.forEach(function (k) {
          k.element.innerHTML = k.html;
          k.element.disabled = false;
        });
        if (focused) setTimeout(function () { refocus(focused.element); }, 0);
      }
    };
  }

  function refocus(element) {
    if (!focusLost()) return;
    focusOn(element);
  }

  function submitForm(formSelector, url, method, btn, extraData) {
    var body = $(formSelector).serialize();
    if (extraData) {
      Object.keys(extraData).forEach(function (key) {
        body += '&' + encodeURIComponent(key) + '=' + encodeURIComponent(extraData[key]);
      });
    }
    return ajax(url, method, body, btn, formSelector);
  }

  // ---- Notifications -----------------------------------------------------

  function alert_success(title, message) { toastr.success(message || '', title); }
  function alert_error(title, message) { readOut(toastr.error(message || '', title)); }
  function alert_warning(title, message) { readOut(toastr.warning(message || '', title)); }

  // An error, a warning or the notice of a deletion is read out once, by
  // the live region: its notification is not live, or a screen reader
  // would read it twice.
  function readOut(toast) {
    if (!toast) return;
    toast.attr('aria-live', 'off');
    announce(toast.find('.toast-message').text());
  }
  function alert_info(title, message) { toastr.info(message || '', title); }

  // ---- Focus -------------------------------------------------------------

  // The control that had the focus is often drawn anew by the work it
  // started: a table reloads its rows after the dialog of one of them saved,
  // and the browser drops the focus to the body with the old row. The new
  // drawing of the control is found by its id, or else by its tag, link and
  // data attributes inside its nearest ancestor with an id (the table, which
  // outlives its rows), in the row at its place when several rows hold
  // such a control (one client's sessions over two protocols); for a while
  // after the focus was put on a control, the focus follows it to its new
  // drawing as long as nothing else took it. A control in a table's row is
  // followed for as long as it has the focus: a table that reads its rows
  // again every few seconds draws them anew each time.
  //
  // A control that has no new drawing (the row of a deleted item) hands the
  // focus to its nearest neighbour: the same control of the row that took
  // its place, else the table, else the content area. The table and the
  // content area only hold the focus until the rows are in: a table that
  // empties before it fills again would otherwise keep it.
  var FOLLOW_MS = 10000;
  var followed = null;
  var fallbacks = [];

  function usable(element) {
    return Boolean(element) && element !== document.body && document.contains(element) &&
      !element.disabled && element.getClientRects().length > 0;
  }

  function focusLost() {
    var active = document.activeElement;
    return !active || active === document.body || fallbacks.indexOf(active) >= 0;
  }

  function identify(element) {
    if (element.id) return { id: element.id };
    var marks = [].filter.call(element.attributes, function (a) {
      return a.name.indexOf('data-') === 0 || a.name === 'href';
    });
    if (!marks.length) return null;
    var scope = element.parentElement && element.parentElement.closest('[id]');
    return {
      scope: scope ? scope.id : null,
      selector: element.tagName.toLowerCase() + marks.map(function (a) {
        return '[' + a.name + '="' + CSS.escape(a.value) + '"]';
      }).join('')
    };
  }

  function counterpart(identity, place) {
    if (!identity) return null;
    if (identity.id) return document.getElementById(identity.id);
    var root = identity.scope ? document.getElementById(identity.scope) : document;
    var found = root ? [].slice.call(root.querySelectorAll(identity.selector)) : [];
    if (found.length < 2 || !place) return found[0] || null;
    var table = tableAt(place);
    var row = table && itemRows(table)[place.row];
    var inRow = found.filter(function (f) { return row && itemRowOf(f) === row; });
    return inRow.filter(function (f) { return f.matches(place.kind); })[0] || inRow[0] || found[0];
  }

  // Rows of a table's body that stand for an item: a folded row's details
  // row follows it and is no row of its own.
  function itemRows(table) {
    return [].filter.call(table.tBodies.length ? table.tBodies[0].rows : [], function (row) {
      return !row.classList.contains('child');
    });
  }

  function itemRowOf(element) {
    var row = element.closest('tbody > tr');
    return row && row.classList.contains('child') ? row.previousElementSibling : row;
  }

  // The table at the place: the same one while it is on the page, else the
  // one drawn in its stead (a table drawn anew whole, with its card).
  function tableAt(place) {
    if (document.contains(place.table)) return place.table;
    var scope = place.scope && document.getElementById(place.scope);
    if (!scope) return null;
    return scope.tagName === 'TABLE' ? scope : scope.querySelectorAll('table')[place.tableIndex] || null;
  }

  // The page of rows a table shows (0 for a table the library does not run).
  function pageOf(table) {
    return DataTable.isDataTable(table) ? new DataTable.Api(table).page() : 0;
  }

  // Where a control sits in a table, kept while it is on the page: the
  // table (and, for one drawn anew whole, its nearest ancestor with an id
  // and its place among that one's tables), the page of rows, its row's
  // place, whether it lies in the row's details, and what the same control
  // of another row looks like (its tag, classes and the names of its data
  // attributes). Null for a control outside a table's body.
  function placeOf(element) {
    var row = element && element.closest && element.closest('tbody > tr');
    var table = row && row.closest('table');
    if (!table || !document.contains(element)) return null;
    var kind = element.tagName.toLowerCase() + [].map.call(element.classList, function (c) {
      return '.' + CSS.escape(c);
    }).join('') + [].filter.call(element.attributes, function (a) {
      return a.name.indexOf('data-') === 0;
    }).map(function (a) { return '[' + a.name + ']'; }).join('');
    var scope = table.id ? table : table.parentElement && table.parentElement.closest('[id]');
    return {
      table: table,
      scope: scope ? scope.id : null,
      tableIndex: scope && scope !== table ? [].indexOf.call(scope.querySelectorAll('table'), table) : 0,
      page: pageOf(table),
      row: itemRows(table).indexOf(itemRowOf(element)),
      folded: row.classList.contains('child'),
      kind: kind
    };
  }

  // The same control in the row now at the place (in its details, opened
  // for it, when the control was there), else the table. A table now on
  // another page of rows (the deleted row was the last of its page) has no
  // row at the place.
  function neighbourAt(place) {
    var table = place && tableAt(place);
    if (!table) return null;
    var row = pageOf(table) === place.page ? itemRows(table)[place.row] : null;
    if (row && place.folded) unfold(row);
    var same = row && [row, row.nextElementSibling].filter(function (r) {
      return r && (r === row || r.classList.contains('child'));
    }).map(function (r) { return r.querySelector(place.kind); }).filter(usable)[0];
    return same || holdFocus(table);
  }

  // Opens a folded row's details through its expander (js/row_expander.js).
  function unfold(row) {
    var expander = row.querySelector('button.zov-row-expander');
    if (expander && expander.getAttribute('aria-expanded') === 'false') expander.click();
  }

  function holdFocus(element) {
    if (!element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
    if (fallbacks.indexOf(element) < 0) fallbacks.push(element);
    return element;
  }

  // Puts the focus on `element`, or on its new drawing, or on its
  // neighbour at `place` (placeOf, taken while it was on the page); true
  // when it is on one of them.
  function focusOn(element, place) {
    var identity = identify(element);
    place = place || placeOf(element);
    var target = document.contains(element) ? element : counterpart(identity, place) || neighbourAt(place);
    followed = identity || place ?
      { element: target || element, identity: identity, place: place, until: Date.now() + FOLLOW_MS } : null;
    if (!usable(target)) return false;
    target.focus({ preventScroll: fallbacks.indexOf(target) >= 0 });
    return document.activeElement === target;
  }

  // A control of a table's row, or a table's scroll box, from the moment it
  // takes the focus.
  function watched(element) {
    var place = placeOf(element);
    var box = !place && element.querySelector && element.querySelector('table');
    var identity = identify(element);
    return place || (box && identity) ? { element: element, identity: identity, place: place, until: Infinity } : null;
  }

  document.addEventListener('focusin', function (event) {
    if (fallbacks.indexOf(event.target) >= 0) return;
    var watch = watched(event.target);
    // The control focusOn put the focus on stays followed for its while.
    if (!watch && followed && event.target === followed.element) return;
    followed = watch;
  });

  // A press of the pointer elsewhere (on text, which takes no focus) leaves
  // the control: a redraw of its table then no longer calls the focus back.
  document.addEventListener('pointerdown', function () {
    if (followed && followed.until === Infinity) followed = null;
  }, true);

  new MutationObserver(function () {
    if (!followed) return;
    if (Date.now() > followed.until) {
      followed = null;
      return;
    }
    var holding = fallbacks.indexOf(followed.element) >= 0;
    if ((document.contains(followed.element) && !holding) || !focusLost()) return;
    var twin = counterpart(followed.identity, followed.place);
    if (!usable(twin)) twin = neighbourAt(followed.place) || contentArea();
    if (!twin || twin === document.activeElement) return;
    followed.element = twin;
    twin.focus({ preventScroll: fallbacks.indexOf(twin) >= 0 });
  }).observe(document.documentElement, { childList: true, subtree: true });

  // The content area, when the control and its table have left the page.
  function contentArea() {
    var content = document.querySelector('main, .content-wrapper');
    return content ? holdFocus(content) : null;
  }

  function focusContent() {
    var content = contentArea();
    if (content) content.focus({ preventScroll: true });
  }

  // The browser scrolls a field that takes the focus into view only when
  // none of it shows: a field half under the window's lower edge stays
  // there, what is typed into it out of sight. Such a field is brought
  // wholly into view.
  document.addEventListener('focusin', function (event) {
    var field = event.target;
    if (!field.matches || !field.matches('input, select, textarea')) return;
    var box = field.getBoundingClientRect();
    var height = window.visualViewport ? window.visualViewport.height : window.innerHeight;
    if (box.bottom > height || box.top < 0) field.scrollIntoView({ block: 'nearest' });
  });

  // ---- Dialogs -----------------------------------------------------------

  function modalOf(id) {
    return bootstrap.Modal.getOrCreateInstance(document.getElementById(id));
  }

  // One rule for every dialog of the console, the shared ones and a page's
  // own: once a dialog has closed, however it closed, the focus goes back to
  // the control that opened it; left alone, the browser puts it on the body
  // and the next Tab starts again at the logo.
  //
  // The control is the one a data-bs-toggle names, else the focused element
  // when the dialog starts to show, else the last element focused outside
  // the dialogs: a busy button (the wrapper disables it while a dialog's
  // data loads) has lost the focus by then. A page may open the dialog
  // again from its own close handler (the token dialog shows its result
  // that way); the control then stays remembered until the dialog closes
  // for good.
  var lastFocusedOutside = null;

  document.addEventListener('focusin', function (event) {
    if (!$(event.target).closest('.modal').length) lastFocusedOutside = event.target;
  });

  $(document).on('show.bs.modal', '.modal', function (event) {
    if (event.target !== this) return;
    var dialog = $(this);
    dialog.data('zovShownSinceHide', true);
    if (dialog.data('zovOpener')) return;
    var candidates = [event.relatedTarget, document.activeElement];
    var opener = candidates.filter(function (c) { return usable(c) && !dialog.has(c).length; })[0] ||
      lastFocusedOutside;
    dialog.data('zovOpener', opener);
    // While the opener is still in its row: the row may be gone before the
    // dialog is (an item the dialog deleted, its table drawn again).
    dialog.data('zovOpenerPlace', placeOf(opener));
  });

  $(document).on('hide.bs.modal', '.modal', function (event) {
    if (event.target === this) $(this).data('zovShownSinceHide', false);
  });

  $(document).on('hidden.bs.modal', '.modal', function (event) {
    if (event.target !== this) return;
    var dialog = $(this);
    // After every close handler of the page has run, so that one that
    // opens the dialog again is seen.
    setTimeout(function () {
      if (dialog.data('zovShownSinceHide')) return;
      var opener = dialog.data('zovOpener');
      var place = dialog.data('zovOpenerPlace');
      dialog.removeData('zovOpener zovOpenerPlace');
      if (!opener || !focusOn(opener, place)) focusContent();
    }, 0);
  });

  // Tab goes round an open dialog both ways. The dialogs close the page, so
  // Tab from a dialog's last control leaves the document, where no focus
  // event calls it back (Bootstrap's trap answers only a focus that lands
  // on the page behind, as Shift+Tab from the first control does).
  var TABBABLE = 'a[href], button, input, select, textarea, [tabindex]';

  function tabStops(container) {
    return $(container).find(TABBABLE).get().filter(function (element) {
      return element.tabIndex >= 0 && !element.disabled && element.type !== 'hidden' &&
        element.getClientRects().length > 0;
    });
  }

  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    var dialog = $(document.activeElement).closest('.modal.show')[0];
    if (!dialog) return;
    var stops = tabStops(dialog);
    if (!stops.length) return;
    var edge = event.shiftKey ? stops[0] : stops[stops.length - 1];
    if (document.activeElement !== edge) return;
    event.preventDefault();
    (event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
  });

  function confirmDelete(title, message, url, callback, timeOut) {
    $('#confirmDeleteTitle').text(title);
    $('#confirmDeleteMessage').text(message);
    $('#confirmDeleteBtn').off('click').on('click', function () {
      ajax(url, 'DELETE', null, this, null, timeOut).then(function (data) {
        modalOf('confirmDeleteModal').hide();
        // Read out: the focus, leaving the dialog for the page, tells a
        // screen reader nothing of the deletion.
        readOut(toastr.success('Successfully deleted', 'Deleted'));
        if (typeof callback === 'function') callback(data);
      }, function () {
        // The wrapper has shown why; the dialog stays open for another try.
      });
    });
    modalOf('confirmDeleteModal').show();
  }

  function confirmAction(title, message, onConfirm, btnText, btnClass) {
    $('#confirmDeleteTitle').text(title);
    $('#confirmDeleteMessage').text(message);
    var $btn = $('#confirmDeleteBtn');
    $btn.text(btnText || 'Confirm').attr('class', 'btn btn-outline-2x ' + (btnClass || 'btn-outline-danger'));
    $btn.off('click').on('click', function () {
      modalOf('confirmDeleteModal').hide();
      if (typeof onConfirm === 'function') onConfirm();
    });
    // The dialog is shared with confirmDelete, which expects its own button.
    $('#confirmDeleteModal').one('hidden.bs.modal', function () {
      $btn.html('<i class="bi bi-trash" aria-hidden="true"></i> Delete').attr('class', 'btn btn-outline-2x btn-outline-danger');
    });
    modalOf('confirmDeleteModal').show();
  }

  function openModal(title, bodyHtml, onSave, size) {
    $('#universalModal .modal-dialog').removeClass(MODAL_SIZES).addClass(size || 'modal-lg');
    $('#universalModalTitle').text(title);
    $('#universalModalBody').html(bodyHtml);
    var $save = $('#universalModalSaveBtn').off('click');
    if (onSave) {
      $save.on('click', onSave).show();
    } else {
      $save.hide();
    }
    modalOf('universalModal').show();
  }

  // ---- Tables and select boxes -------------------------------------------

  // A page turn draws rows of other heights above the paging control, which
  // moves with them, out of the window on a phone, with the focus on the
  // button just pressed. The window follows the control by what it moved,
  // once the new page is drawn and folded (a server-side table's rows
  // arrive later, and the library refolds them after its own draw
  // handlers), before the browser shows it. The library tells the table
  // alone of a page turn: the event never reaches the document.
  function keepPagingInPlace(table) {
    var wrapper = table.table().container();
    table.on('page', function () {
      var paging = $(wrapper).find('.dt-paging')[0];
      if (!paging) return;
      var top = paging.getBoundingClientRect().top;
      table.one('draw', function () {
        window.requestAnimationFrame(function () {
          var now = $(wrapper).find('.dt-paging')[0];
          if (now) window.scrollBy({ top: now.getBoundingClientRect().top - top, behavior: 'instant' });
        });
      });
    });
  }

  // The library folds the columns that do not fit only once the table's
  // first rows are in: until a table's data arrive (a second or two for a
  // long list) it is drawn with every column, wider than a phone's window.
  // Folding it by its header at once, before the browser draws it, keeps
  // it in the page's width; the rows, once in, are measured again.
  function initDataTable(tableId, config) {
    var settings = $.extend(true, {}, TABLE_DEFAULTS, config || {});
    var table = $(document.getElementById(tableId)).DataTable(settings);
    table.responsive.recalc();
    keepPagingInPlace(table);
    return table;
  }

  function initSelect2(element, config) {
    var settings = $.extend(true, {}, SELECT_DEFAULTS, config || {});
    return $(element).select2(settings).each(function () { nameStandIn(this); });
  }

  // Select2 hides the select that the form's <label> names and shows a box
  // of its own, which it names by the choice shown in it: a screen reader
  // heard "10.10.0.2, combobox" for the IP Address field. The box takes the
  // label's name; the choice stays its value.
  function nameStandIn(select) {
    var stand = standIn(select);
    var label = select.labels && select.labels[0];
    if (!stand || !label) return;
    if (!label.id) label.id = select.id + '_label';
    stand.setAttribute('aria-labelledby', label.id);
  }

  // ---- Forms -------------------------------------------------------------

  function serializeForm(form) {
    var values = {};
    $(form).serializeArray().forEach(function (field) {
      var value = field.value || '';
      var stored = values[field.name];
      if (stored === undefined || stored === '') {
        values[field.name] = value;
      } else if (Array.isArray(stored)) {
        stored.push(value);
      } else {
        values[field.name] = [stored, value];
      }
    });
    $(form).find('input[type="checkbox"]').each(function () {
      if (this.checked || !this.name) return;
      var stored = values[this.name];
      if (stored === undefined || stored === '') values[this.name] = '';
    });
    return values;
  }

  function collectCheckboxes(form, name) {
    return $(form).find('input[type="checkbox"]').filter(function () {
      return this.name === name && this.checked;
    }).map(function () { return this.value; }).get();
  }

  // The server names a refused field by the API's own name. An input named
  // otherwise in its form (the network editor's `wg_listen_port` for
  // `wireguard.listen_port`, where the network's sections share one page)
  // carries the API's name in `data-api-field`; every other input is found
  // by its own name.
  //
  // A screen reader is told too: a marked field is aria-invalid and names
  // its message in aria-describedby, beside what it names already (a hint).
  //
  // A refusal the page found itself is read out (the live region) and the
  // focus goes to the first field it marked, whose description the screen
  // reader then reads with the field; a refusal of the server comes the
  // same way through the wrapper, its message read out once.
  function showFormErrors(form, errors) {
    if (typeof errors === 'string') {
      resetFormValidation(form);
      notifyFailure(errors);
      return;
    }
    var marked = markFields(form, errors);
    focusFirstInvalid(marked);
    var messages = Object.keys(errors || {}).map(function (name) { return errors[name]; });
    if (messages.length) announce(messages.join(' '));
  }

  // Marks the fields the errors name; the marked fields in document order.
  function markFields(form, errors) {
    resetFormValidation(form);
    var marked = [];
    Object.keys(errors || {}).forEach(function (name) {
      var $fields = $(form).find('[name], [data-api-field]').filter(function () {
        return this.name === name || this.getAttribute('data-api-field') === name;
      });
      if (!$fields.length) return;
      removeFeedback($fields.closest('.mb-3').find('.invalid-feedback'));
      var id = nextFeedbackId();
      $fields.addClass('is-invalid').attr('aria-invalid', 'true').each(function () {
        describedBy(this, [], id);
        var stand = standIn(this);
        if (stand) {
          stand.setAttribute('aria-invalid', 'true');
          describedBy(stand, [], id);
        }
        marked.push(this);
      });
      // In a group with its button (a file chooser's Upload, a password's
      // key) the message closes the group, below both.
      var $last = $fields.last();
      var $feedback = $('<div class="invalid-feedback"></div>').attr('id', id).text(errors[name]);
      if ($last.parent().hasClass('input-group')) $feedback.appendTo($last.parent());
      else $feedback.insertAfter($last);
    });
    return marked.sort(function (a, b) {
      return a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    });
  }

  // The control a person uses in place of a hidden select (Select2's box,
  // which follows it, a field message between them).
  function standIn(field) {
    var select2 = $(field).data('select2');
    return select2 ? select2.$container.find('.select2-selection')[0] || null : null;
  }

  // A select that Select2 hides is still drawn, a pixel wide, out of sight:
  // the focus goes to the box a person uses in its place.
  function focusFirstInvalid(fields) {
    var target = fields.map(function (field) { return standIn(field) || field; }).filter(usable)[0];
    if (target) target.focus();
  }

  function resetFormValidation(form) {
    var $form = $(form);
    $form.find('.is-invalid').addBack('.is-invalid').removeClass('is-invalid').removeAttr('aria-invalid');
    $form.find('.select2-selection[aria-invalid]').removeAttr('aria-invalid');
    removeFeedback($form.find('.invalid-feedback'));
  }

  var feedbackCount = 0;

  function nextFeedbackId() {
    feedbackCount += 1;
    return 'zov-feedback-' + feedbackCount;
  }

  // Removes the field messages and their ids from every field that names
  // them, so that no field points a screen reader at a message gone.
  function removeFeedback($feedback) {
    var gone = $feedback.map(function () { return this.id; }).get().filter(Boolean);
    $feedback.remove();
    if (!gone.length) return;
    $('[aria-describedby]').each(function () { describedBy(this, gone, null); });
  }

  // The ids the element's aria-describedby names, less `dropped`, with
  // `added` (when given) last; the attribute goes when none is left.
  function describedBy(element, dropped, added) {
    var ids = (element.getAttribute('aria-describedby') || '').split(/\s+/).filter(function (id) {
      return id && dropped.indexOf(id) < 0 && id !== added;
    });
    if (added) ids.push(added);
    if (ids.length) element.setAttribute('aria-describedby', ids.join(' '));
    else element.removeAttribute('aria-describedby');
  }

  // Each character from a fresh 32-bit value of the browser's cryptographic
  // source; Math.random is predictable and never used for a password.
  function generatePassword(length) {
    var n = parseInt(length, 10) > 0 ? parseInt(length, 10) : 12;
    var random = new Uint32Array(n);
    window.crypto.getRandomValues(random);
    var password = '';
    for (var i = 0; i < n; i++) {
      password += PASSWORD_ALPHABET.charAt(Math.floor(random[i] / 4294967296 * PASSWORD_ALPHABET.length));
    }
    return password;
  }

  // ---- Cell renderers ----------------------------------------------------

  // An icon-only control is named in words: "Edit" and, in a table, the
  // row's item ("Edit laptop"), so that a screen reader going down a column
  // of buttons hears which row each one acts on.
  function actionLabel(action, itemName) {
    return escapeHtml(itemName ? action + ' ' + itemName : action);
  }

  function renderEditLink(url, itemName) {
    return '<a href="' + escapeHtml(url) + '" class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only"' +
      ' title="Edit" aria-label="' + actionLabel('Edit', itemName) + '"><i class="bi bi-pencil" aria-hidden="true"></i></a>';
  }

  // The values ride in data attributes and a delegated handler reads them,
  // so no value is ever part of script text.
  function renderDeleteButton(deleteUrl, itemName) {
    return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only"' +
      ' title="Delete" aria-label="' + actionLabel('Delete', itemName) + '"' +
      ' data-zov-delete-url="' + escapeHtml(deleteUrl) + '"' +
      ' data-zov-delete-name="' + escapeHtml(itemName || '') + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
  }

  // A button in a table that reads its rows from the API draws that table
  // again in place, so that the page of rows, the filter and the order the
  // user chose stay, and the focus goes on from the row that took the
  // deleted row's place (see focusOn); a reload of the page would lose all
  // of them and the notice of the deletion. A button anywhere else reloads
  // the page.
  $(document).on('click', '[data-zov-delete-url]', function () {
    var name = this.getAttribute('data-zov-delete-name') || 'this item';
    var table = tableReadingApi(this);
    confirmDelete('Delete', 'Are you sure you want to delete ' + name + '?',
      this.getAttribute('data-zov-delete-url'), function () {
        if (table) redrawAfterDelete(table);
        else window.location.reload();
      });
  });

  function tableReadingApi(element) {
    var node = $(element).closest('table')[0];
    if (!node || !DataTable.isDataTable(node)) return null;
    var table = new DataTable.Api(node);
    return table.settings()[0].ajax ? table : null;
  }

  // The deleted row was the last of the last page: that page is gone, and
  // the one before it is shown.
  function redrawAfterDelete(table) {
    table.ajax.reload(function () {
      var info = table.page.info();
      if (info.page > 0 && info.start >= info.recordsDisplay) table.page('last').draw('page');
    }, false);
  }

  // The icon says the state to the eye only: the words are there for a
  // screen reader.
  function renderStatus(data) {
    var on = data === 'enable' || data === true || data === 'yes' || data === 'active';
    return on ? '<i class="bi bi-check-circle-fill text-success" aria-hidden="true"></i><span class="visually-hidden">Enabled</span>'
      : '<i class="bi bi-x-circle-fill text-danger" aria-hidden="true"></i><span class="visually-hidden">Disabled</span>';
  }

  function renderBadge(text, color) {
    return '<span class="badge bg-' + escapeHtml(color || 'secondary') + '">' + escapeHtml(text) + '</span>';
  }

  // ---- Busy overlay ------------------------------------------------------

  function blockUI(elementId) {
    var element = document.getElementById(elementId);
    if (!element) return;
    element.style.position = 'relative';
    var overlay = document.createElement('div');
    overlay.className = 'zov-loading-overlay';
    overlay.id = elementId + '_overlay';
    overlay.innerHTML = '<div class="spinner-border text-light" role="status">' +
      '<span class="visually-hidden">Loading...</span></div>';
    element.appendChild(overlay);
  }

  function unblockUI(elementId) {
    var overlay = document.getElementById(elementId + '_overlay');
    if (overlay) overlay.remove();
  }

  // ---- Theme switch ------------------------------------------------------

  function currentTheme() {
    return document.documentElement.getAttribute('data-bs-theme') || 'light';
  }

  function showThemeIcon(theme) {
    var icon = document.getElementById('themeIcon');
    if (icon) icon.className = theme === 'dark' ? 'bi bi-sun' : 'bi bi-moon-stars';
  }

  function toggleTheme() {
    var theme = currentTheme() === 'dark' ? 'light' : 'dark';
    document.documentElement.setAttribute('data-bs-theme', theme);
    showThemeIcon(theme);
    // The page keeps the new theme even when storing it fails; the wrapper
    // has shown the failure.
    ajax('/api/v1/system_users/theme', 'PUT', { theme: theme }).catch(function () {});
  }

  $(function () {
    showThemeIcon(currentTheme());
    $('#themeToggle').on('click', function (event) {
      event.preventDefault();
      toggleTheme();
    });
  });

  // Pages also fetch fragments with plain jQuery requests; an ended session
  // ends the page whichever way it was noticed.
  $(document).ajaxError(function (event, xhr) {
    if (xhr.status === 401) goToLogin();
  });

  var CORVATEL = {
    ajax: ajax,
    submitForm: submitForm,
    alert_success: alert_success,
    alert_error: alert_error,
    alert_warning: alert_warning,
    alert_info: alert_info,
    confirmDelete: confirmDelete,
    confirmAction: confirmAction,
    openModal: openModal,
    initDataTable: initDataTable,
    initSelect2: initSelect2,
    serializeForm: serializeForm,
    collectCheckboxes: collectCheckboxes,
    showFormErrors: showFormErrors,
    resetFormValidation: resetFormValidation,
    generatePassword: generatePassword,
    renderEditLink: renderEditLink,
    renderDeleteButton: renderDeleteButton,
    renderStatus: renderStatus,
    renderBadge: renderBadge,
    blockUI: blockUI,
    unblockUI: unblockUI,
    toggleTheme: toggleTheme
  };

  window.CORVATEL = CORVATEL;
  Object.keys(CORVATEL).forEach(function (name) {
    if (name === 'ajax' || name === 'toggleTheme') return;
    window[name] = CORVATEL[name];
  });
  window.ZOVajax = ajax;
  // For the buttons that stay busy longer than one request (an apply
  // followed until its job ends); published on its own, the members of
  // CORVATEL stay the library's own.
  window.busyButton = busyButton;
})(window, document, jQuery);

// What the network and client pages share to build markup and links from
// API values, published as the global ConsoleMarkup (the members of CORVATEL
// stay the library's own): text(value) is "" for a missing value;
// esc(value) is safe in element text and in a double-quoted attribute;
// segment(value) is percent-encoded for a path; networkPage(name) and
// clientPage(name) are the editors' addresses; saveFile(name, content,
// type) offers text the page holds to the browser as a file download;
// saveOnEnter(form, save) runs save on Enter in a field of an add form;
// openSavedRecord(message, editor) takes an add page to the editor of a
// record that was stored but not applied.
(function (window) {
  'use strict';

  var SAVED_NOT_APPLIED = 'Saved, but could not apply ';
  var CARRIED_WARNING = 'zovSavedNotApplied';

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function esc(value) {
    return DataTable.util.escapeHtml(text(value));
  }

  function segment(value) {
    return encodeURIComponent(text(value));
  }

  // The page stays; the object URL lives a moment after the click, long
  // enough for the browser to start the download.
  function saveFile(name, content, type) {
    var url = URL.createObjectURL(new Blob([content], { type: type }));
    var $link = jQuery('<a>').attr({ href: url, download: name }).appendTo(document.body);
    $link[0].click();
    $link.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  }

  // Enter in a text field or a select saves, as the form's Save button does.
  // The browser's own submission would reload the page (a form without a
  // submit button submits on Enter only sometimes), so it is cancelled.
  // `save` guards against a second Enter while its request runs.
  function saveOnEnter(form, save) {
    jQuery(form).on('submit', function (event) {
      event.preventDefault();
    }).on('keydown', 'input, select', function (event) {
      if (event.key !== 'Enter' || event.isComposing) return;
      if (this.tagName === 'INPUT' && /^(button|submit|reset|checkbox|radio|file)$/i.test(this.type)) return;
      event.preventDefault();
      save();
    });
  }

  // An add that the server stored but could not bring onto the host answers
  // "Saved, but could not apply …": the record stands, and Save again would
  // only be refused as a name already in use. With that message the page
  // goes to `editor`, the record's editor (the add form names the record),
  // which shows the message as a warning that stays until closed; true
  // then. Any other message: false, and the page stays.
  function openSavedRecord(message, editor) {
    if (typeof message !== 'string' || message.indexOf(SAVED_NOT_APPLIED) !== 0) return false;
    try {
      window.sessionStorage.setItem(CARRIED_WARNING, message);
    } catch (e) {
      // Storage refused (a private window's quota): the editor opens without it.
    }
    window.location.href = editor;
    return true;
  }

  function showCarriedWarning() {
    var message;
    try {
      message = window.sessionStorage.getItem(CARRIED_WARNING);
      window.sessionStorage.removeItem(CARRIED_WARNING);
    } catch (e) {
      return;
    }
    var content = document.getElementById('content');
    if (!message || !content) return;
    jQuery('<div class="alert alert-warning alert-dismissible" role="alert" id="savedNotAppliedWarning">')
      .append('<i class="bi bi-exclamation-triangle" aria-hidden="true"></i> ', jQuery('<span>').text(message),
        '<button type="button" class="btn-close" data-bs-dismiss="alert" aria-label="Close"></button>')
      .prependTo(content);
  }

  jQuery(showCarriedWarning);

  window.ConsoleMarkup = {
    text: text,
    esc: esc,
    segment: segment,
    networkPage: function (name) { return '/network/edit/' + segment(name); },
    clientPage: function (name) { return '/client/edit/' + segment(name); },
    saveFile: saveFile,
    saveOnEnter: saveOnEnter,
    openSavedRecord: openSavedRecord
  };
})(window);

// The monthly traffic view that network and client pages share: a period
// chooser with the month's totals, a bar chart per day and a daily
// breakdown, for one base path (/api/v1/network/<name> or
// /api/v1/client/<name>). Published as global functions only (the members
// of CORVATEL stay the library's own): monthlyTraffic(containerId, basePath)
// draws the view into the element and returns {chart(), periods()};
// monthTraffic(records, year, month) gives a month's per-day bytes and
// totals from the day records; dailyTrafficChart(canvas, month, detailed)
// draws such a month as bars, for this view and for the small charts of the
// editors' Main tabs; formatBytes(bytes) the binary unit text ("0 B",
// "1.50 KiB", never beyond TiB).
(function (window, document, $) {
  'use strict';

  var MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'];
  var UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  var GIB = 1024 * 1024 * 1024;
  var NO_DATA = '<tr><td colspan="4" class="text-center text-muted">No traffic data</td></tr>';
  var DASH = '\u2014';

  function formatBytes(bytes) {
    var n = Number(bytes);
    if (!isFinite(n) || n <= 0) return '0 B';
    var i = Math.min(4, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
    return (n / Math.pow(1024, i)).toFixed(2) + ' ' + UNITS[i];
  }

  function daysInMonth(year, month) {
    return new Date(year, month, 0).getDate();
  }

  // A day that lies outside the month still counts in the totals: the
  // server's records are summed as they come.
  function monthTraffic(records, year, month) {
    var length = daysInMonth(year, month);
    var result = { length: length, download: [], upload: [], totalDownload: 0, totalUpload: 0 };
    for (var d = 0; d < length; d++) {
      result.download.push(0);
      result.upload.push(0);
    }
    (records || []).forEach(function (record) {
      var down = Number(record.traffic_download) || 0;
      var up = Number(record.traffic_upload) || 0;
      result.totalDownload += down;
      result.totalUpload += up;
      var day = parseInt(String(record.date || '').split('-')[2], 10);
      if (day >= 1 && day <= length) {
        result.download[day - 1] = down;
        result.upload[day - 1] = up;
      }
    });
    return result;
  }

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // The month's download and upload per day as bars in GiB. The small chart
  // of an editor's Main tab names the unit in its legend; the full view
  // (`detailed`) names the axis by the day of the month and gives each bar's
  // value in its tooltip.
  function dailyTrafficChart(canvas, month, detailed) {
    var gib = function (bytes) { return bytes / GIB; };
    var unit = detailed ? '' : ' (GiB)';
    var plugins = { legend: { position: 'bottom', labels: { boxWidth: 12 } } };
    if (detailed) {
      plugins.tooltip = {
        callbacks: {
          label: function (item) { return item.dataset.label + ': ' + Number(item.raw).toFixed(3) + ' GiB'; }
        }
      };
    }
    return new Chart(canvas, {
      type: 'bar',
      data: {
        labels: month.download.map(function (_, i) { return String(i + 1); }),
        datasets: [
          { label: 'Download' + unit, data: month.download.map(gib), backgroundColor: 'rgba(54,162,235,0.7)' },
          { label: 'Upload' + unit, data: month.upload.map(gib), backgroundColor: 'rgba(75,192,192,0.7)' }
        ]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        plugins: plugins,
        scales: {
          x: { title: { display: true, text: detailed ? 'Day of Month' : 'Day' } },
          y: { beginAtZero: true, title: { display: true, text: 'GiB' } }
        }
      }
    });
  }

  // The labels tie to their selects by ids made from the view's own id, so
  // that two views on one page stay apart.
  function layout(viewId) {
    var yearId = viewId + 'Year';
    var monthId = viewId + 'Month';
    return '<div class="row zov-traffic-view">' +
      '<div class="col-lg-3"><div class="card"><div class="card-header"><i class="bi bi-calendar3" aria-hidden="true"></i> Period</div>' +
      '<div class="card-body">' +
      '<div class="mb-3"><label class="form-label" for="' + yearId + '">Year</label>' +
      '<select class="form-select" id="' + yearId + '" data-zov-traffic="year"></select></div>' +
      '<div class="mb-3"><label class="form-label" for="' + monthId + '">Month</label>' +
      '<select class="form-select" id="' + monthId + '" data-zov-traffic="month"></select></div>' +
      '<table class="table table-sm mb-0"><tbody>' +
      '<tr><th>Download</th><td data-zov-traffic="download">' + DASH + '</td></tr>' +
      '<tr><th>Upload</th><td data-zov-traffic="upload">' + DASH + '</td></tr>' +
      '<tr><th>Total</th><td data-zov-traffic="total">' + DASH + '</td></tr>' +
      '</tbody></table></div></div></div>' +
      '<div class="col-lg-9">' +
      '<div class="card"><div class="card-header"><i class="bi bi-bar-chart" aria-hidden="true"></i> Traffic Chart</div>' +
      '<div class="card-body"><div style="position: relative; height: 300px;"><canvas data-zov-traffic="chart"></canvas></div></div></div>' +
      '<div class="card"><div class="card-header"><i class="bi bi-list-ul" aria-hidden="true"></i> Daily Breakdown</div>' +
      '<div class="card-body"><div class="table-responsive"><table class="table table-sm table-striped mb-0">' +
      '<thead><tr><th>Day</th><th>Download</th><th>Upload</th><th>Total</th></tr></thead>' +
      '<tbody data-zov-traffic="days"></tbody></table></div></div></div>' +
      '</div></div>';
  }

  function monthlyTraffic(containerId, basePath) {
    var $view = $(document.getElementById(containerId)).html(layout(containerId));
    var part = function (name) { return $view.find('[data-zov-traffic="' + name + '"]'); };
    var chart = null;
    var periods = [];

    function showTotals(download, upload) {
      var known = download !== null;
      part('download').text(known ? formatBytes(download) : DASH);
      part('upload').text(known ? formatBytes(upload) : DASH);
      part('total').text(known ? formatBytes(download + upload) : DASH);
    }

    function drawChart(month) {
      if (chart) chart.destroy();
      chart = dailyTrafficChart(part('chart')[0], month, true);
    }

    function showDays(year, monthNumber, month) {
      var rows = '';
      for (var i = 0; i < month.length; i++) {
        var down = month.download[i];
        var up = month.upload[i];
        if (!down && !up) continue;
        rows += '<tr><td>' + year + '-' + twoDigits(monthNumber) + '-' + twoDigits(i + 1) + '</td><td>' +
          formatBytes(down) + '</td><td>' + formatBytes(up) + '</td><td>' + formatBytes(down + up) + '</td></tr>';
      }
      part('days').html(rows || NO_DATA);
    }

    function loadMonth() {
      var year = parseInt(part('year').val(), 10);
      var monthNumber = parseInt(part('month').val(), 10);
      if (isNaN(year) || isNaN(monthNumber)) return;
      ZOVajax(basePath + '/traffic/' + year + '/' + monthNumber, 'GET').then(function (records) {
        var month = monthTraffic(records, year, monthNumber);
        showTotals(month.totalDownload, month.totalUpload);
        drawChart(month);
        showDays(year, monthNumber, month);
      }, function () {
        showTotals(null, null);
        part('days').html(NO_DATA);
      });
    }

    function yearChanged() {
      var year = parseInt(part('year').val(), 10);
      var period = periods.filter(function (p) { return Number(p.year) === year; })[0];
      var months = (period && period.months) || [];
      var $month = part('month').empty();
      months.forEach(function (m) {
        $('<option>').val(m).text(MONTH_NAMES[m - 1] || String(m)).appendTo($month);
      });
      if (!months.length) return;
      $month.val(String(months[months.length - 1]));
      loadMonth();
    }

    part('year').on('change', yearChanged);
    part('month').on('change', loadMonth);

    ZOVajax(basePath + '/traffic/available', 'GET').then(function (answer) {
      periods = Array.isArray(answer) ? answer : [];
      if (!periods.length) {
        part('days').html(NO_DATA);
        return;
      }
      var $year = part('year');
      periods.forEach(function (p) { $('<option>').val(p.year).text(p.year).appendTo($year); });
      $year.val(String(periods[0].year));
      yearChanged();
    }, function () {
      part('days').html(NO_DATA);
    });

    return {
      chart: function () { return chart; },
      periods: function () { return periods; }
    };
  }

  window.monthlyTraffic = monthlyTraffic;
  window.monthTraffic = monthTraffic;
  window.dailyTrafficChart = dailyTrafficChart;
  window.formatBytes = formatBytes;
})(window, document, jQuery);
