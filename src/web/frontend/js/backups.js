// The backups page: the archive list with upload, download, delete and
// restore, the creation of an archive with or without statistics, and the
// schedule and FTP settings with their connection test. The open tab lives
// in the address's fragment, so a reload returns to it.
$(function () {
  'use strict';
  var MASK = '***';
  // Making or restoring an archive of a large data directory takes a while.
  var LONG_TIMEOUT_MS = 10 * 60 * 1000;
  var table = null;

  function twoDigits(n) { return (n < 10 ? '0' : '') + n; }

  function fillChoices(id, values) {
    var $select = $('#' + id).empty();
    values.forEach(function (v) { $select.append($('<option>').val(String(v)).text(twoDigits(v))); });
  }

  function range(from, to, step) {
    var values = [];
    for (var v = from; v <= to; v += step) values.push(v);
    return values;
  }

  function buildChoices() {
    $('select[data-yes-no]').each(function () {
      $(this).empty().append($('<option>').val('1').text('YES')).append($('<option>').val('0').text('NO'));
    });
    fillChoices('every_hour_minute', range(0, 50, 10));
    fillChoices('every_day_hour', range(0, 23, 1));
    fillChoices('every_day_minute', range(5, 55, 10));
  }

  // A stored value that is not among the choices leaves the list without
  // one; the save then leaves it out and the server keeps it.
  function choose(id, value) {
    var $select = $('#' + id);
    $select.val(String(value));
    if ($select.val() === null) $select.prop('selectedIndex', -1);
  }

  function fillForm(settings) {
    $('select[data-yes-no]').each(function () { choose(this.id, settings[this.id] === true ? '1' : '0'); });
    choose('every_hour_minute', settings.every_hour_minute || 0);
    choose('every_day_hour', settings.every_day_hour || 0);
    choose('every_day_minute', settings.every_day_minute ? settings.every_day_minute : 5);
    ['number_backups', 'ftp_server', 'ftp_server_port', 'ftp_user', 'ftp_path'].forEach(function (key) {
      $('#' + key).val(settings[key] === undefined || settings[key] === null ? '' : settings[key]);
    });
    $('#ftp_password').val(settings.ftp_password ? MASK : '');
  }

  function save(btn) {
    var fields = $('#backupsConfigForm').serializeArray().filter(function (field) {
      return !(field.name === 'ftp_password' && field.value === MASK);
    });
    return ZOVajax('/api/v1/backups/config', 'PUT', $.param(fields), btn, '#backupsConfigForm');
  }

  function reloadTable() {
    if (table) table.ajax.reload(null, false);
  }

  function showButtons(tab) {
    $('#backupsButtons').toggleClass('d-none', tab !== 'backups');
    $('#configurationButtons').toggleClass('d-none', tab !== 'configuration');
  }

  function actionButtons(name) {
    var $cell = $('<div class="text-nowrap">');
    $('<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only me-1 delete-backup" title="Delete">')
      .attr({ 'data-name': name, 'aria-label': 'Delete ' + name }).append('<i class="bi bi-trash" aria-hidden="true"></i>').appendTo($cell);
    $('<button type="button" class="btn btn-sm btn-outline-success btn-outline-2x btn-icon-only restore-backup" title="Restore">')
      .attr({ 'data-name': name, 'aria-label': 'Restore ' + name }).append('<i class="bi bi-arrow-counterclockwise" aria-hidden="true"></i>').appendTo($cell);
    return $cell.prop('outerHTML');
  }

  function downloadLink(name) {
    return $('<a class="btn btn-sm btn-outline-primary btn-outline-2x btn-icon-only" title="Download">')
      .attr({ href: '/backups/' + encodeURIComponent(name), 'aria-label': 'Download ' + name }).append('<i class="bi bi-download" aria-hidden="true"></i>').prop('outerHTML');
  }

  function startTable() {
    table = initDataTable('backupsTable', {
      ajax: {
        url: '/api/v1/backups',
        dataSrc: function (answer) { return answer && answer.data && answer.data.backups ? answer.data.backups : []; }
      },
      order: [[2, 'desc']],
      columns: [
        { data: 'backup_name', render: DataTable.render.text() },
        { data: 'size' },
        { data: 'creation_date', render: DataTable.render.text() },
        { data: 'backup_name', orderable: false, searchable: false, render: function (name, type) {
          return type === 'display' ? downloadLink(name) : name;
        } },
        { data: 'backup_name', orderable: false, searchable: false, render: function (name, type) {
          return type === 'display' ? actionButtons(name) : name;
        } }
      ]
    });
  }

  function create(btn, statistics) {
    ZOVajax('/api/v1/backups', 'POST', { statistics: statistics }, btn, null, LONG_TIMEOUT_MS).then(function () {
      alert_success('Backup', 'Backup created successfully');
      reloadTable();
    }, function () {});
  }

  function bindActions() {
    $('#createBtn').on('click', function () { create(this, true); });
    $('#createNoStatsBtn').on('click', function () { create(this, false); });
    $('#saveBtn').on('click', function () {
      save(this).then(function () {
        alert_success('Saved', 'Backup configuration updated successfully');
      }, function () {});
    });
    $('#testFtpBtn').on('click', function () {
      var btn = this;
      save(btn).then(function () {
        return ZOVajax('/api/v1/backups/test_ftp', 'POST', {}, btn, null, LONG_TIMEOUT_MS).then(function () {
          alert_success('FTP', 'FTP connection test successful');
        });
      }).catch(function () {});
    });
    $('#uploadBtn').on('click', function () {
      var input = document.getElementById('backupFile');
      if (!input.files || input.files.length === 0) {
        // At the chooser, as every refusal; the notification says it too.
        showFormErrors('#backupUpload', { file: 'Please select a file' });
        alert_error('Error', 'Please select a file');
        return;
      }
      var body = new FormData();
      body.append('file', input.files[0]);
      ZOVajax('/api/v1/backups/upload', 'POST', body, this, '#backupUpload', LONG_TIMEOUT_MS).then(function () {
        alert_success('Success', 'Backup uploaded');
        input.value = '';
        reloadTable();
      }, function () {});
    });
    $('#backupsTable').on('click', '.delete-backup', function () {
      var name = $(this).attr('data-name');
      confirmDelete('Delete Backup', 'Are you sure you want to delete: ' + name + '?',
        '/api/v1/backups/' + encodeURIComponent(name), reloadTable);
    });
    $('#backupsTable').on('click', '.restore-backup', function () {
      var btn = this;
      var name = $(btn).attr('data-name');
      confirmAction('Restore Backup', 'Are you sure you want to restore: ' + name + '?', function () {
        ZOVajax('/api/v1/backups/restore', 'PUT', { backup_name: name }, btn, null, LONG_TIMEOUT_MS).then(function () {
          alert_success('Backup', 'Backup restored successfully');
          reloadTable();
        }, function () {});
      }, 'Restore', 'btn-outline-warning');
    });
    $('button[data-bs-toggle="tab"]').on('shown.bs.tab', function () {
      var tab = $(this).attr('data-tab');
      history.replaceState(null, '', '#' + tab);
      showButtons(tab);
    });
  }

  ZOVajax('/api/v1/backups/config', 'GET').then(function (settings) {
    buildChoices();
    fillForm(settings);
    bindActions();
    startTable();
    $('#backupsLoading').addClass('d-none');
    $('#backupsBody').removeClass('d-none');
    var tab = window.location.hash === '#configuration' ? 'configuration' : 'backups';
    if (tab === 'configuration') bootstrap.Tab.getOrCreateInstance(document.getElementById('tab-configuration')).show();
    showButtons(tab);
  }, function () {});
});
