// The API tokens of every user: the list, deletion, and the creation of a
// token for a user chosen in the dialog.
$(function () {
  'use strict';
  var A = AccountPages;

  var table = A.tokenTable('tokensTable', '/api/v1/api_tokens', true, function (row) {
    return '/api/v1/api_tokens/' + A.segment(row.username) + '/' + A.segment(row.name);
  });

  $('#createBtn').on('click', function () {
    ZOVajax('/api/v1/system_users', 'GET', null, this).then(function (users) {
      A.openTokenDialog({ createUrl: '/api/v1/api_tokens', table: table, usernames: Object.keys(users || {}) });
    }, A.ignoreFailure);
  });
});
