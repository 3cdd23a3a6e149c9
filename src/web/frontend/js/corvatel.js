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
          if (form && error && error.fields) showFormErrors(form, error.fields);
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
          if (form && error && error.fields) showFormErrors(form, error.fields);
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

  // Disables a button and shows a spinner in it until restore() enables it
  // again with its own content.
  function showBusy(btn) {
    var $btn = $(btn);
    var kept = $btn.map(function () { return { element: this, html: this.innerHTML }; }).get();
    $btn.each(function () {
      var spinner = '<span class="spinner-border spinner-border-sm" role="status" aria-hidden="true"></span>';
      this.innerHTML = $(this).hasClass('btn-icon-only') ? spinner : spinner + '<span class="ms-1"> Loading...</span>';
      this.disabled = true;
    });
    return {
      restore: function () {
        kept.forEach(function (k) {
          k.element.innerHTML = k.html;
          k.element.disabled = false;
        });
      }
    };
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
  function alert_error(title, message) { toastr.error(message || '', title); }
  function alert_warning(title, message) { toastr.warning(message || '', title); }
  function alert_info(title, message) { toastr.info(message || '', title); }

  // ---- Dialogs -----------------------------------------------------------

  function modalOf(id) {
    return bootstrap.Modal.getOrCreateInstance(document.getElementById(id));
  }

  function confirmDelete(title, message, url, callback, timeOut) {
    $('#confirmDeleteTitle').text(title);
    $('#confirmDeleteMessage').text(message);
    $('#confirmDeleteBtn').off('click').on('click', function () {
      ajax(url, 'DELETE', null, this, null, timeOut).then(function (data) {
        modalOf('confirmDeleteModal').hide();
        alert_success('Deleted', 'Successfully deleted');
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
      $btn.html('<i class="bi bi-trash"></i> Delete').attr('class', 'btn btn-outline-2x btn-outline-danger');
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

  function initDataTable(tableId, config) {
    var settings = $.extend(true, {}, TABLE_DEFAULTS, config || {});
    return $(document.getElementById(tableId)).DataTable(settings);
  }

  function initSelect2(element, config) {
    var settings = $.extend(true, {}, SELECT_DEFAULTS, config || {});
    return $(element).select2(settings);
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

  function showFormErrors(form, errors) {
    resetFormValidation(form);
    if (typeof errors === 'string') {
      notifyFailure(errors);
      return;
    }
    Object.keys(errors || {}).forEach(function (name) {
      var $fields = $(form).find('[name]').filter(function () { return this.name === name; });
      if (!$fields.length) return;
      $fields.addClass('is-invalid');
      $fields.closest('.mb-3').find('.invalid-feedback').remove();
      $('<div class="invalid-feedback"></div>').text(errors[name]).insertAfter($fields.last());
    });
  }

  function resetFormValidation(form) {
    var $form = $(form);
    $form.find('.is-invalid').addBack('.is-invalid').removeClass('is-invalid');
    $form.find('.invalid-feedback').remove();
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

  function renderEditLink(url) {
    return '<a href="' + escapeHtml(url) + '" class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only"' +
      ' title="Edit"><i class="bi bi-pencil"></i></a>';
  }

  // The values ride in data attributes and a delegated handler reads them,
  // so no value is ever part of script text.
  function renderDeleteButton(deleteUrl, itemName) {
    return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only"' +
      ' title="Delete" data-zov-delete-url="' + escapeHtml(deleteUrl) + '"' +
      ' data-zov-delete-name="' + escapeHtml(itemName || '') + '"><i class="bi bi-trash"></i></button>';
  }

  $(document).on('click', '[data-zov-delete-url]', function () {
    var name = this.getAttribute('data-zov-delete-name') || 'this item';
    confirmDelete('Delete', 'Are you sure you want to delete ' + name + '?',
      this.getAttribute('data-zov-delete-url'), function () { window.location.reload(); });
  });

  function renderStatus(data) {
    var on = data === 'enable' || data === true || data === 'yes' || data === 'active';
    return on ? '<i class="bi bi-check-circle-fill text-success"></i>' : '<i class="bi bi-x-circle-fill text-danger"></i>';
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
})(window, document, jQuery);
