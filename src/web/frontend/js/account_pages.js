// What the account pages share, published as the global AccountPages: the
// table source that reads the API's envelope and the columns of the lists,
// the key buttons that fill a password field, the browser's checks of
// names, and the API tokens: their table and card, the creation dialog and
// the dialog that shows a new token once.
//
// Loaded after the script library (js/corvatel.js) and js/clipboard.js by
// the user list and editor, the group list and editor, the profile and the
// token list. A value from an answer reaches markup only through esc() or
// jQuery's .text()/.val(), and a path only percent-encoded.
var AccountPages = (function ($) {
  'use strict';

  var esc = ConsoleMarkup.esc;
  var text = ConsoleMarkup.text;
  var segment = ConsoleMarkup.segment;

  var ONLY_LETTERS = /^[A-Za-z]+$/;
  var ONLY_LETTERS_AND_DIGITS = /^[A-Za-z0-9]+$/;
  var MAX_NAME_LENGTH = 64;

  // The cell class of a user-given name or description (css/corvatel.css).
  var WRAP = 'zov-wrap-anywhere';

  // ---- Tables ------------------------------------------------------------

  // A table fills itself from `url`; an unsuccessful answer gives no rows.
  // `toRows` turns the answer's data into rows.
  function tableSource(url, toRows) {
    return {
      url: url,
      dataSrc: function (answer) {
        if (!answer || answer.success !== true || answer.data === undefined || answer.data === null) return [];
        return toRows ? toRows(answer.data) : answer.data;
      }
    };
  }

  // The rows of an answer keyed by name, in the order of its keys.
  function keyedRows(data) {
    return Object.keys(data).map(function (key) { return data[key]; });
  }

  // A column renderer whose markup is only for the screen; sorting and the
  // filter box work on the plain value.
  function display(markup) {
    return function (value, type, row) {
      return type === 'display' ? markup(value, row) : value;
    };
  }

  // A column of buttons for a row (data: null): markup on the screen,
  // nothing to sort or filter by.
  function rowButtons(markup) {
    return function (_, type, row) {
      return type === 'display' ? markup(row) : '';
    };
  }

  function badge(label, color) {
    return '<span class="badge bg-' + color + '">' + esc(label) + '</span>';
  }

  function muted(label) {
    return '<span class="text-muted">' + esc(label) + '</span>';
  }

  // A red delete button whose item rides in data attributes, for a
  // delegated handler of the page, named after the item.
  function deleteButton(attributes, itemName) {
    var data = Object.keys(attributes).map(function (key) {
      return ' data-' + key + '="' + esc(attributes[key]) + '"';
    }).join('');
    return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only" title="Delete"' +
      ' aria-label="' + esc('Delete ' + itemName) + '"' + data + '><i class="bi bi-trash" aria-hidden="true"></i></button>';
  }

  // The first column of a list: the row's `key` in bold, wrapping where a
  // name of the longest length would widen the table past its card.
  function nameColumn(title, key) {
    return {
      title: title,
      className: WRAP,
      data: function (row) { return text(row[key]); },
      render: display(function (name) { return '<span class="fw-bold">' + esc(name) + '</span>'; })
    };
  }

  // The last two columns of a list of named objects: the link to the
  // object's editor (`editPage` followed by the name) and its delete button,
  // which carries the name in `data-<deleteAttribute>` and is left out for
  // the built-in "admin".
  function editAndDeleteColumns(key, editPage, deleteAttribute) {
    var buttonColumn = function (markup) {
      return { title: '', data: null, orderable: false, searchable: false, render: rowButtons(markup) };
    };
    return [
      buttonColumn(function (row) { return renderEditLink(editPage + segment(row[key]), row[key]); }),
      buttonColumn(function (row) {
        if (row[key] === 'admin') return '';
        var attributes = {};
        attributes[deleteAttribute] = text(row[key]);
        return deleteButton(attributes, text(row[key]));
      })
    ];
  }

  function reload(table) {
    table.ajax.reload(null, false);
  }

  // ---- Forms -------------------------------------------------------------

  // A key button (data-generate-password="#field") fills its field with a
  // fresh password, anywhere on the page and in the shared dialog.
  $(document).on('click', '[data-generate-password]', function () {
    $(this.getAttribute('data-generate-password')).val(generatePassword(12)).trigger('input');
  });

  function passwordInput(id, name, placeholder) {
    return '<div class="input-group has-validation">' +
      '<input type="text" class="form-control" id="' + id + '" name="' + name + '" placeholder="' + esc(placeholder) + '"' +
      ' maxlength="72" autocomplete="new-password">' +
      '<button type="button" class="btn btn-outline-secondary" data-generate-password="#' + id + '" title="Generate password">' +
      '<i class="bi bi-key" aria-hidden="true"></i></button></div>';
  }

  // A page's password field stands in its template as
  // <div data-password-input="NAME" data-placeholder="..."></div>: the field
  // (id and name NAME) with its key button. This script is loaded after the
  // page's markup and before the page's own script, which finds the field.
  $('[data-password-input]').each(function () {
    var name = this.getAttribute('data-password-input');
    $(this).replaceWith(passwordInput(name, name, this.getAttribute('data-placeholder') || ''));
  });

  // The browser's check of a name field: the first failing rule's message
  // on the field, or nothing. `rule` is "letters" or "lettersAndDigits".
  function nameRefusal(value, requiredMessage, rule) {
    var name = $.trim(value);
    if (name === '') return requiredMessage;
    var pattern = rule === 'letters' ? ONLY_LETTERS : ONLY_LETTERS_AND_DIGITS;
    if (!pattern.test(name)) return rule === 'letters' ? 'Only letters allowed' : 'Only letters and numbers allowed';
    return null;
  }

  function ignoreFailure() {
    // The wrapper has shown the failure; the page stays as it is.
  }

  // ---- API tokens --------------------------------------------------------

  // An RFC 3339 time shown to the second, without its offset.
  function shownTime(value) {
    return text(value).slice(0, 19).replace('T', ' ');
  }

  // The chosen local date and time of a date-and-time picker as an RFC 3339
  // time with the browser's offset from UTC on that date; "" when none.
  function pickerTime(value) {
    var local = text(value).slice(0, 16);
    if (local === '') return '';
    var moment = new Date(local);
    if (isNaN(moment.getTime())) return local;
    var offset = -moment.getTimezoneOffset();
    var sign = offset < 0 ? '-' : '+';
    var minutes = Math.abs(offset);
    var pad = function (n) { return (n < 10 ? '0' : '') + n; };
    return local + ':00' + sign + pad(Math.floor(minutes / 60)) + ':' + pad(minutes % 60);
  }

  function timeColumn(title, key, missing) {
    return {
      title: title,
      data: function (row) { return text(row[key]); },
      render: display(function (value) { return value ? esc(shownTime(value)) : muted(missing); })
    };
  }

  // The token table of `tableId`, filled from `url`. `withUser` adds the
  // "User" column; `deleteUrl(row)` is the route that deletes a row's token.
  function tokenTable(tableId, url, withUser, deleteUrl) {
    var columns = [nameColumn('Name', 'name')];
    if (withUser) {
      columns.push({
        title: 'User', className: WRAP, data: function (row) { return text(row.username); }, render: DataTable.render.text()
      });
    }
    columns.push(
      {
        title: 'IP', data: function (row) { return text(row.ip); },
        render: display(function (ip) { return ip ? esc(ip) : muted('any'); })
      },
      timeColumn('Created', 'created_at', ''),
      timeColumn('Last used', 'last_used', 'never'),
      timeColumn('Expires', 'expires_at', 'never'),
      {
        title: '', data: null, orderable: false, searchable: false,
        render: rowButtons(function (row) {
          return deleteButton({ 'token-name': text(row.name), 'token-url': deleteUrl(row) }, text(row.name));
        })
      });
    var table = initDataTable(tableId, {
      ajax: tableSource(url),
      order: withUser ? [[1, 'asc'], [0, 'asc']] : [[0, 'asc']],
      columns: columns
    });
    $('#' + tableId).on('click', '[data-token-url]', function () {
      confirmDelete('Delete Token', 'Are you sure you want to delete token: ' + this.getAttribute('data-token-name') + '?',
        this.getAttribute('data-token-url'), function () { reload(table); });
    });
    return table;
  }

  var TOKEN_FORM = '#tokenCreateForm';

  function tokenForm(userRow) {
    return '<form id="tokenCreateForm" onsubmit="return false">' + userRow +
      '<div class="mb-3"><label class="form-label" for="tokenName">Token name</label>' +
      '<input type="text" class="form-control" id="tokenName" name="name" maxlength="' + MAX_NAME_LENGTH + '"' +
      ' placeholder="Token name (letters and numbers)" required></div>' +
      '<div class="mb-3"><label class="form-label" for="tokenIp">IP restriction <span class="text-muted">(optional)</span></label>' +
      '<input type="text" class="form-control" id="tokenIp" name="ip" maxlength="1024"' +
      ' placeholder="Leave empty for any IP (comma-separated)"></div>' +
      '<div class="mb-3"><label class="form-label" for="tokenExpires">Expires <span class="text-muted">(optional)</span></label>' +
      '<input type="datetime-local" class="form-control" id="tokenExpires" name="expires_at"></div>' +
      '</form>';
  }

  // The row of a fixed user, shown as read-only text.
  function fixedUserRow(username) {
    return '<div class="mb-3"><label class="form-label">User</label>' +
      '<div class="form-control-plaintext">' + esc(username) + '</div></div>';
  }

  // The row of a user chosen from `usernames`, none chosen at first.
  function userChoiceRow(usernames) {
    var options = usernames.map(function (name) {
      return '<option value="' + esc(name) + '">' + esc(name) + '</option>';
    }).join('');
    return '<div class="mb-3"><label class="form-label" for="tokenUser">User</label>' +
      '<select class="form-select" id="tokenUser" name="username" required><option value=""></option>' + options +
      '</select></div>';
  }

  function resultDialog(created) {
    var token = text(created.token);
    return '<div class="alert alert-warning"><i class="bi bi-exclamation-triangle" aria-hidden="true"></i> ' +
      '<strong>Save this token now.</strong> It will only be shown once.</div>' +
      '<div class="mb-3"><label class="form-label" for="createdTokenName">Token name</label>' +
      '<input type="text" class="form-control" id="createdTokenName" readonly value="' + esc(created.name) + '"></div>' +
      '<div class="mb-3"><label class="form-label" for="createdToken">Bearer Token</label>' +
      '<div class="input-group"><input type="text" class="form-control font-monospace" id="createdToken" readonly value="' +
      esc(token) + '">' +
      '<button type="button" class="btn btn-outline-secondary" id="copyTokenBtn"><i class="bi bi-clipboard" aria-hidden="true"></i> Copy</button>' +
      '</div></div>' +
      '<div class="mb-3"><label class="form-label">Usage</label>' +
      '<pre class="bg-body-tertiary rounded p-2 mb-0" tabindex="0" aria-label="Usage"><code>Authorization: Bearer ' +
      esc(token) + '</code></pre></div>';
  }

  // The plain token exists only in this dialog, and leaves the page with
  // it; the dialog's Save button comes back once it has closed.
  function showCreatedToken(created) {
    openModal('Token Created', resultDialog(created));
    $('#universalModal').one('hidden.bs.modal', function () {
      $('#universalModalBody').empty();
      $('#universalModalSaveBtn').show();
    });
    $('#copyTokenBtn').on('click', function () {
      copyText(text(created.token)).then(function () {
        alert_success('Copied', 'Token copied to clipboard');
      }, ignoreFailure);
    });
  }

  // The browser's checks of the creation form: true when every field passed.
  function tokenFormPasses(chooseUser) {
    resetFormValidation(TOKEN_FORM);
    var refusals = {};
    if (chooseUser && !$('#tokenUser').val()) refusals.username = 'User is required';
    else {
      var refusal = nameRefusal($('#tokenName').val(), 'Token name is required', 'lettersAndDigits');
      if (refusal) refusals.name = refusal;
    }
    if ($.isEmptyObject(refusals)) return true;
    showFormErrors(TOKEN_FORM, refusals);
    return false;
  }

  // Opens the creation dialog. `options`: `createUrl`, the route to POST to;
  // `table`, reloaded after a creation; `username`, a fixed user the token
  // is made for (shown and sent); `usernames`, the users to choose from
  // instead. Without either the token is the caller's own.
  function openTokenDialog(options) {
    var chooseUser = Array.isArray(options.usernames);
    var userRow = chooseUser ? userChoiceRow(options.usernames) : options.username ? fixedUserRow(options.username) : '';
    openModal('Create API Token', tokenForm(userRow), function () {
      if (!tokenFormPasses(chooseUser)) return;
      var body = {
        name: $('#tokenName').val(),
        ip: $('#tokenIp').val(),
        expires_at: pickerTime($('#tokenExpires').val())
      };
      if (chooseUser) body.username = $('#tokenUser').val();
      else if (options.username) body.username = options.username;
      ZOVajax(options.createUrl, 'POST', body, this, TOKEN_FORM).then(function (created) {
        reload(options.table);
        $('#universalModal').one('hidden.bs.modal', function () { showCreatedToken(created); });
        bootstrap.Modal.getOrCreateInstance(document.getElementById('universalModal')).hide();
      }, ignoreFailure);
    }, 'modal-lg');
    if (chooseUser) {
      $('#universalModal').one('shown.bs.modal', function () {
        initSelect2('#tokenUser', { dropdownParent: $('#universalModal'), placeholder: 'Select user' });
      });
    }
  }

  // The card "API Tokens" with its "Create Token" button, drawn into the
  // element `containerId`. `options`: `listUrl`, `deleteUrl(row)` and
  // `createUrl` of the tokens' routes; `username`, the user the card is for
  // when it is not the caller.
  function tokenCard(containerId, options) {
    var tableId = containerId + 'Table';
    var buttonId = containerId + 'Create';
    $('#' + containerId).html('<div class="card"><div class="card-header d-flex justify-content-between align-items-center">' +
      '<span>API Tokens</span><button type="button" id="' + buttonId + '" class="btn btn-sm btn-outline-success btn-outline-2x">' +
      '<i class="bi bi-plus-lg" aria-hidden="true"></i> Create Token</button></div><div class="card-body">' +
      '<table id="' + tableId + '" class="table table-striped table-hover align-middle w-100"></table></div></div>');
    var table = tokenTable(tableId, options.listUrl, false, options.deleteUrl);
    $('#' + buttonId).on('click', function () {
      openTokenDialog({ createUrl: options.createUrl, table: table, username: options.username });
    });
  }

  return {
    esc: esc,
    text: text,
    segment: segment,
    tableSource: tableSource,
    keyedRows: keyedRows,
    display: display,
    badge: badge,
    muted: muted,
    nameColumn: nameColumn,
    WRAP: WRAP,
    editAndDeleteColumns: editAndDeleteColumns,
    reload: reload,
    passwordInput: passwordInput,
    nameRefusal: nameRefusal,
    ignoreFailure: ignoreFailure,
    tokenTable: tokenTable,
    tokenCard: tokenCard,
    openTokenDialog: openTokenDialog
  };
})(jQuery);
