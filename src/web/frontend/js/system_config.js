// The panel-wide system settings: the form, its save and the reset to the
// defaults. The server checks every value; the bounds of the number fields
// only guide the browser's controls.
$(function () {
  'use strict';
  var FORM = '#systemConfigForm';

  function fill(settings) {
    $(FORM).find('[name]').each(function () {
      var value = settings[this.name];
      $(this).val(value === undefined || value === null ? '' : String(value));
    });
    // The switch has no name: the save sends it as "true" or "false".
    $('#maintenance_mode').prop('checked', settings.maintenance_mode === true);
  }

  function load() {
    ZOVajax('/api/v1/system/config', 'GET').then(fill, function () {});
  }

  $('#saveBtn').on('click', function () {
    var maintenance = $('#maintenance_mode').is(':checked') ? 'true' : 'false';
    submitForm(FORM, '/api/v1/system/config', 'PUT', this, { maintenance_mode: maintenance }).then(function () {
      alert_success('Saved', 'System configuration updated successfully');
    }, function () {});
  });

  $('#defaultBtn').on('click', function () {
    confirmAction('Reset Defaults', 'Reset all settings to defaults?', function () {
      ZOVajax('/api/v1/system/config/default', 'PUT', {}, '#defaultBtn').then(function () {
        alert_success('Defaults', 'Configuration reset to defaults');
        load();
      }, function () {});
    }, 'Reset', 'btn-outline-warning');
  });

  load();
});
