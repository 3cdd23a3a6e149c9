// The editor of one panel user (named by data-username on this script's
// tag): password, e-mail and permission groups, and the user's API tokens.
(function ($) {
  'use strict';
  var A = AccountPages;
  var username = document.currentScript.getAttribute('data-username');
  var userApi = '/api/v1/system_users/' + A.segment(username);

  function groupBox(group, checked) {
    var id = 'group_' + A.text(group.name);
    var description = group.description ?
      '<div class="small text-muted">' + A.esc(group.description) + '</div>' : '';
    // A name of 64 letters and a long description wrap inside the group's
    // own column, beside the box that grants it.
    return '<div class="col-md-3 mb-2"><div class="form-check ' + A.WRAP + '">' +
      '<input class="form-check-input" type="checkbox" name="groups" id="' + A.esc(id) + '" value="' + A.esc(group.name) + '"' +
      (checked ? ' checked' : '') + '>' +
      '<label class="form-check-label" for="' + A.esc(id) + '"><span class="fw-bold">' + A.esc(group.name) + '</span>' +
      description + '</label></div></div>';
  }

  function showGroups(user, groups) {
    var held = user.groups || [];
    var boxes = Object.keys(groups).map(function (name) {
      return groupBox(groups[name], held.indexOf(name) !== -1);
    }).join('');
    $('#groupsCard').html('<div class="row">' + boxes + '</div>');
  }

  function save(btn) {
    var body = {
      password: $('#password').val(),
      email: $.trim($('#email').val()),
      groups: collectCheckboxes('#userEditForm', 'groups')
    };
    ZOVajax(userApi, 'PUT', body, btn, '#userEditForm').then(function () {
      alert_success('Saved', 'User updated successfully');
    }, A.ignoreFailure);
  }

  $(function () {
    Promise.all([ZOVajax(userApi, 'GET'), ZOVajax('/api/v1/permission_groups', 'GET')]).then(function (answers) {
      $('#email').val(A.text(answers[0].email));
      showGroups(answers[0], answers[1] || {});
    }, A.ignoreFailure);

    $('#saveBtn').on('click', function () { save(this); });

    A.tokenCard('tokensCard', {
      listUrl: '/api/v1/api_tokens/' + A.segment(username),
      deleteUrl: function (row) { return '/api/v1/api_tokens/' + A.segment(username) + '/' + A.segment(row.name); },
      createUrl: '/api/v1/api_tokens',
      username: username
    });
  });
})(jQuery);
