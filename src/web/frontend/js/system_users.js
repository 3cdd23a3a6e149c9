// The user list: every panel user with e-mail and groups, the dialog that
// creates one (who then opens in the editor), and deletion. The user
// "admin" offers no delete button.
$(function () {
  'use strict';
  var A = AccountPages;
  var FORM = '#userCreateForm';

  function groupBadges(groups) {
    if (!groups || groups.length === 0) return A.badge('none', 'secondary');
    return groups.map(function (group) { return A.badge(group, 'secondary'); }).join(' ');
  }

  var table = initDataTable('usersTable', {
    ajax: A.tableSource('/api/v1/system_users', A.keyedRows),
    order: [[0, 'asc']],
    columns: [
      A.nameColumn('Username', 'username'),
      { title: 'E-Mail', className: A.WRAP, data: function (row) { return A.text(row.email); }, render: DataTable.render.text() },
      {
        title: 'Groups', className: A.WRAP, data: function (row) { return (row.groups || []).join(' '); }, orderable: false,
        render: A.display(function (_, row) { return groupBadges(row.groups); })
      }
    ].concat(A.editAndDeleteColumns('username', '/system_users/edit/', 'user-name'))
  });

  $('#usersTable').on('click', '[data-user-name]', function () {
    var name = this.getAttribute('data-user-name');
    confirmDelete('Delete User', 'Are you sure you want to delete user: ' + name + '?',
      '/api/v1/system_users/' + A.segment(name), function () { A.reload(table); });
  });

  function createForm() {
    return '<form id="userCreateForm" onsubmit="return false">' +
      '<div class="mb-3"><label class="form-label" for="newUsername">Username</label>' +
      '<input type="text" class="form-control" id="newUsername" name="username" maxlength="64"' +
      ' placeholder="Username (letters only)"></div>' +
      '<div class="mb-3"><label class="form-label" for="newPassword">Password</label>' +
      A.passwordInput('newPassword', 'password', 'Password') + '</div>' +
      '<div class="mb-3"><label class="form-label" for="newEmail">E-mail</label>' +
      '<input type="email" class="form-control" id="newEmail" name="email" maxlength="254" placeholder="E-mail"></div>' +
      '</form>';
  }

  // The first failing check of the dialog, as {field: message}, or null.
  function refusal() {
    var name = A.nameRefusal($('#newUsername').val(), 'Username is required', 'letters');
    if (name) return { username: name };
    if ($('#newPassword').val() === '') return { password: 'Password is required' };
    if ($.trim($('#newEmail').val()) === '') return { email: 'E-mail is required' };
    return null;
  }

  $('#createBtn').on('click', function () {
    openModal('Create System User', createForm(), function () {
      resetFormValidation(FORM);
      var refused = refusal();
      if (refused) return showFormErrors(FORM, refused);
      var username = $.trim($('#newUsername').val());
      var body = { username: username, password: $('#newPassword').val(), email: $.trim($('#newEmail').val()), groups: [] };
      ZOVajax('/api/v1/system_users', 'POST', body, this, FORM).then(function () {
        window.location.href = '/system_users/edit/' + A.segment(username);
      }, A.ignoreFailure);
    });
  });
});
