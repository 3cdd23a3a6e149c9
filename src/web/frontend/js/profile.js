// The caller's own profile: password and e-mail, the groups and the
// permissions they add up to, and the caller's own API tokens.
//
// A new password is taken only with the current one, so that a console
// left open cannot be used to shut its owner out.
$(function () {
  'use strict';
  var A = AccountPages;
  var ACTION_COLORS = { read: 'info', write: 'warning', delete: 'danger' };

  function groupsBlock(groups) {
    var list = groups || [];
    var body = list.length === 0 ? A.muted('No groups assigned') :
      list.map(function (group) { return A.badge(group, 'primary'); }).join(' ');
    return '<h6>Groups</h6><div class="mb-3 ' + A.WRAP + '">' + body + '</div>';
  }

  // The permissions grouped by resource, resources in order of first
  // appearance, actions in the list's order.
  function byResource(permissions) {
    var order = [];
    var actions = {};
    permissions.forEach(function (permission) {
      var colon = permission.indexOf(':');
      var resource = colon === -1 ? permission : permission.slice(0, colon);
      var action = colon === -1 ? '' : permission.slice(colon + 1);
      if (!actions[resource]) {
        actions[resource] = [];
        order.push(resource);
      }
      actions[resource].push(action);
    });
    return order.map(function (resource) { return { resource: resource, actions: actions[resource] }; });
  }

  function permissionsBlock(permissions) {
    var list = permissions || [];
    var body;
    if (list.length === 1 && list[0] === '*') {
      body = '<span class="badge bg-success fs-6"><i class="bi bi-shield-check" aria-hidden="true"></i> Full access (all permissions)</span>';
    } else if (list.length === 0) {
      body = A.muted('No permissions');
    } else {
      body = '<div class="row">' + byResource(list).map(function (entry) {
        var badges = entry.actions.map(function (action) { return A.badge(action, ACTION_COLORS[action] || 'secondary'); });
        return '<div class="col-md-4 mb-2"><div class="border rounded p-2"><div class="fw-bold">' + A.esc(entry.resource) +
          '</div>' + badges.join(' ') + '</div></div>';
      }).join('') + '</div>';
    }
    return '<h6>Effective permissions</h6>' + body;
  }

  Promise.all([ZOVajax('/api/v1/profile', 'GET'), ZOVajax('/api/v1/profile/permissions', 'GET')]).then(function (answers) {
    $('#email').val(A.text(answers[0].email));
    $('#permissionsCard').html(groupsBlock(answers[0].groups) + permissionsBlock(answers[1]));
  }, A.ignoreFailure);

  $('#saveBtn').on('click', function () {
    var body = {
      password: $('#password').val(),
      current_password: $('#current_password').val(),
      email: $.trim($('#email').val())
    };
    ZOVajax('/api/v1/profile', 'PUT', body, this, '#profileForm').then(function () {
      alert_success('Saved', 'Profile updated successfully');
      $('#password').val('');
      $('#current_password').val('');
    }, A.ignoreFailure);
  });

  A.tokenCard('tokensCard', {
    listUrl: '/api/v1/profile/tokens',
    deleteUrl: function (row) { return '/api/v1/profile/tokens/' + A.segment(row.name); },
    createUrl: '/api/v1/profile/tokens'
  });
});
