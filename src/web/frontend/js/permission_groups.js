// The permission group list: every group with its description and how much
// it grants, the dialog that creates one (which then opens in the editor),
// and deletion. The group "admin" offers no delete button.
$(function () {
  'use strict';
  var A = AccountPages;
  var FORM = '#groupCreateForm';

  function permissionsBadge(permissions) {
    var list = permissions || [];
    if (list.indexOf('*') !== -1) return A.badge('* (all)', 'warning');
    return A.badge(list.length + ' permissions', 'secondary');
  }

  var table = initDataTable('groupsTable', {
    ajax: A.tableSource('/api/v1/permission_groups', A.keyedRows),
    order: [[0, 'asc']],
    columns: [
      A.nameColumn('Name', 'name'),
      { title: 'Description', className: A.WRAP, data: function (row) { return A.text(row.description); }, render: DataTable.render.text() },
      {
        title: 'Permissions', data: function (row) { return (row.permissions || []).length; }, orderable: false,
        searchable: false, render: A.display(function (_, row) { return permissionsBadge(row.permissions); })
      }
    ].concat(A.editAndDeleteColumns('name', '/permission_groups/edit/', 'group-name'))
  });

  $('#groupsTable').on('click', '[data-group-name]', function () {
    var name = this.getAttribute('data-group-name');
    confirmDelete('Delete', 'Are you sure you want to delete ' + name + '?',
      '/api/v1/permission_groups/' + A.segment(name), function () { A.reload(table); });
  });

  function createForm() {
    return '<form id="groupCreateForm" onsubmit="return false">' +
      '<div class="mb-3"><label class="form-label" for="newGroupName">Name</label>' +
      '<input type="text" class="form-control" id="newGroupName" name="name" maxlength="64"' +
      ' placeholder="Group name (alphanumeric only)"></div>' +
      '<div class="mb-3"><label class="form-label" for="newGroupDescription">Description</label>' +
      '<input type="text" class="form-control" id="newGroupDescription" name="description" maxlength="255"' +
      ' placeholder="Group description"></div>' +
      '</form>';
  }

  $('#createBtn').on('click', function () {
    openModal('Create Permission Group', createForm(), function () {
      resetFormValidation(FORM);
      var refused = A.nameRefusal($('#newGroupName').val(), 'Name is required', 'lettersAndDigits');
      if (refused) return showFormErrors(FORM, { name: refused });
      var name = $.trim($('#newGroupName').val());
      var body = { name: name, description: $.trim($('#newGroupDescription').val()), permissions: [] };
      ZOVajax('/api/v1/permission_groups', 'POST', body, this, FORM).then(function () {
        window.location.href = '/permission_groups/edit/' + A.segment(name);
      }, A.ignoreFailure);
    });
  });
});
