// The editor of one permission group (named by data-group-name on this
// script's tag): its description and one check box per permission of the
// registry.
//
// A group that holds "*" grants every permission, also those a later
// version adds to the registry, and it is what makes its members
// administrators: only they may assign the admin group or grant full
// access. Such a group therefore keeps "*" when it is saved with every box
// checked, and the built-in admin group always keeps it (its boxes are
// locked); an explicit list in its place would leave nobody able to
// assign the admin group again.
(function ($) {
  'use strict';
  var A = AccountPages;
  var groupName = document.currentScript.getAttribute('data-group-name');
  var groupApi = '/api/v1/permission_groups/' + A.segment(groupName);
  var ADMIN_GROUP = 'admin';
  var heldEverything = false;

  function boxes() {
    return $('#permissionsCard input[type="checkbox"]');
  }

  function permissionBox(permission, checked) {
    var id = 'perm_' + A.text(permission.key).replace(/[^A-Za-z0-9_-]/g, '_');
    return '<div class="col-md-4 col-xl-3 mb-2"><div class="form-check">' +
      '<input class="form-check-input" type="checkbox" name="permissions" id="' + A.esc(id) + '" value="' +
      A.esc(permission.key) + '"' + (checked ? ' checked' : '') + '>' +
      '<label class="form-check-label" for="' + A.esc(id) + '"><span class="fw-bold">' + A.esc(permission.action) +
      '</span> \u2014 ' + A.esc(permission.name) +
      '<div class="small text-muted">' + A.esc(permission.description) + '</div></label></div></div>';
  }

  function resourceCard(resource, held) {
    var rows = (resource.permissions || []).map(function (permission) {
      return permissionBox(permission, heldEverything || held.indexOf(permission.key) !== -1);
    }).join('');
    return '<div class="card"><div class="card-header py-2"><span class="fw-bold">' + A.esc(resource.display_name) +
      '</span></div><div class="card-body py-2"><div class="row">' + rows + '</div></div></div>';
  }

  function showPermissions(registry, group) {
    var held = group.permissions || [];
    heldEverything = held.indexOf('*') !== -1;
    var cards = (registry || []).map(function (resource) { return resourceCard(resource, held); }).join('');
    var note = groupName === ADMIN_GROUP ?
      '<div class="alert alert-info py-2"><i class="bi bi-shield-lock" aria-hidden="true"></i> The admin group always grants every permission.</div>' : '';
    $('#permissionsCard').html(note + cards);
    if (groupName === ADMIN_GROUP) {
      boxes().prop('disabled', true);
      $('#selectAllBtn, #deselectAllBtn, #selectReadBtn').prop('disabled', true);
    }
  }

  function chosenPermissions() {
    var $boxes = boxes();
    var everyBoxChecked = $boxes.length > 0 && $boxes.filter(':checked').length === $boxes.length;
    if (groupName === ADMIN_GROUP || (heldEverything && everyBoxChecked)) return ['*'];
    return $boxes.filter(':checked').map(function () { return this.value; }).get();
  }

  function save(btn) {
    var body = { description: $.trim($('#description').val()), permissions: chosenPermissions() };
    ZOVajax(groupApi, 'PUT', body, btn, '#groupEditForm').then(function () {
      alert_success('Saved', 'Permission group updated successfully');
    }, A.ignoreFailure);
  }

  $(function () {
    Promise.all([ZOVajax('/api/v1/permission_registry', 'GET'), ZOVajax(groupApi, 'GET')]).then(function (answers) {
      $('#description').val(A.text(answers[1].description));
      showPermissions(answers[0], answers[1]);
      // Saved before the boxes exist, the group would lose every permission.
      $('#saveBtn').prop('disabled', false);
    }, A.ignoreFailure);

    $('#saveBtn').on('click', function () { save(this); });
    $('#selectAllBtn').on('click', function () { boxes().prop('checked', true); });
    $('#deselectAllBtn').on('click', function () { boxes().prop('checked', false); });
    $('#selectReadBtn').on('click', function () {
      boxes().filter(function () { return this.value.indexOf(':read') !== -1; }).prop('checked', true);
    });
  });
})(jQuery);
