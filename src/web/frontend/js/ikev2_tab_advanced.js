// The IKEv2 page's Advanced Settings tab (templates/ikev2_tab_advanced.html):
// strongSwan's "config setup" and "conn %default" settings as one form,
// built from the tables below and filled from the stored settings. A stored
// value a choice does not offer shows the choice's first value.
Ikev2Tabs.advanced = function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ikev2AdvancedForm';
  var YES_NO = ['yes', 'no'];
  var ACTIONS = ['none', 'clear', 'hold', 'restart'];
  var MAX = 2147483647;
  var DEBUG_FACILITIES = ['dmn', 'mgr', 'ike', 'chd', 'job', 'cfg', 'knl', 'net', 'asn', 'enc', 'lib', 'esp', 'tls', 'tnc',
    'imc', 'imv', 'pts'];
  var DEBUG_LEVELS = [[-1, '-1 (silent)'], [0, '0 (audit)'], [1, '1 (control)'], [2, '2 (controlmore)'], [3, '3 (raw)'],
    [4, '4 (private)']];
  var SETUP = [
    { label: 'Uniqueids', name: 'uniqueids', choices: ['yes', 'no', 'never', 'replace', 'keep'] },
    { label: 'Strictcrlpolicy', name: 'strictcrlpolicy', choices: ['yes', 'no', 'ifuri'] }
  ];
  var CONN = [
    { label: 'Authby', name: 'authby', choices: ['pubkey', 'rsasig', 'ecdsasig', 'psk', 'secret', 'xauthrsasig', 'xauthpsk', 'never'] },
    { label: 'Closeaction', name: 'closeaction', choices: ACTIONS },
    { label: 'Compress', name: 'compress', choices: YES_NO },
    { label: 'Dpdaction', name: 'dpdaction', choices: ACTIONS },
    { label: 'Dpddelay', name: 'dpddelay', min: 0, max: MAX },
    { label: 'Dpdtimeout', name: 'dpdtimeout', min: 1, max: MAX },
    { label: 'Inactivity', name: 'inactivity', min: 1, max: MAX },
    { label: 'Esp', name: 'esp', text: true },
    { label: 'Forceencaps', name: 'forceencaps', choices: YES_NO },
    { label: 'Fragmentation', name: 'fragmentation', choices: ['yes', 'accept', 'force', 'no'] },
    { label: 'Ike', name: 'ike', text: true },
    { label: 'Ikelifetime', name: 'ikelifetime', min: 0, max: MAX },
    { label: 'Installpolicy', name: 'installpolicy', choices: YES_NO },
    { label: 'Keyingtries', name: 'keyingtries', min: 1, max: MAX },
    { label: 'Lifetime', name: 'lifetime', min: 1, max: 86400 },
    { label: 'Margintime', name: 'margintime', min: 1, max: MAX },
    { label: 'Mobike', name: 'mobike', choices: YES_NO },
    { label: 'Modeconfig', name: 'modeconfig', choices: ['push', 'pull'] },
    { label: 'Reauth', name: 'reauth', choices: YES_NO },
    { label: 'Rekey', name: 'rekey', choices: YES_NO },
    { label: 'Rekeyfuzz', name: 'rekeyfuzz', min: 0, max: MAX },
    { label: 'Type', name: 'type', choices: ['tunnel', 'transport', 'transport_proxy', 'passthrough', 'drop'] }
  ];
  var NUMBERS = DEBUG_FACILITIES.map(function (f) { return 'charondebug_' + f; })
    .concat(CONN.filter(function (f) { return f.min !== undefined; }).map(function (f) { return f.name; }));

  function select(name, options, value, small) {
    var offered = options.some(function (o) { return String(o[0]) === String(value); });
    var chosen = offered ? String(value) : String(options[0][0]);
    return '<select class="form-select' + (small ? ' form-select-sm' : '') + '" name="' + name + '" id="' + name + '">' +
      options.map(function (o) {
        return '<option value="' + P.esc(o[0]) + '"' + (String(o[0]) === chosen ? ' selected' : '') + '>' + P.esc(o[1]) + '</option>';
      }).join('') + '</select>';
  }

  function control(field, settings) {
    var value = settings[field.name];
    if (field.choices) return select(field.name, field.choices.map(function (c) { return [c, c]; }), value);
    if (field.text) {
      return '<input type="text" class="form-control" maxlength="1024" name="' + field.name + '" id="' + field.name +
        '" value="' + P.esc(value) + '">';
    }
    return '<input type="number" class="form-control" name="' + field.name + '" id="' + field.name + '" min="' + field.min +
      '" max="' + field.max + '" value="' + P.esc(value) + '">';
  }

  function table(fields, settings) {
    return '<table class="table table-sm align-middle">' + fields.map(function (field) {
      return '<tr><th class="w-25"><label for="' + field.name + '">' + P.esc(field.label) + '</label></th><td>' +
        control(field, settings) + '</td></tr>';
    }).join('') + '</table>';
  }

  function debugChoices(settings) {
    return '<h6>charondebug</h6><p class="text-muted small">Charon debugging output log levels</p><div class="row">' +
      DEBUG_FACILITIES.map(function (facility) {
        var name = 'charondebug_' + facility;
        return '<div class="col-md-6 mb-2"><label class="form-label small" for="' + name + '">' + facility + '</label>' +
          select(name, DEBUG_LEVELS, settings[name], true) + '</div>';
      }).join('') + '</div>';
  }

  function load() {
    ZOVajax('/api/v1/ikev2/advanced_settings', 'GET').then(function (settings) {
      settings = settings || {};
      $('#ikev2ConfigSetup').html(table(SETUP, settings) + debugChoices(settings));
      $('#ikev2ConnDefault').html(table(CONN, settings));
    }, function () {});
  }

  $('#ikev2RestoreDefaults').on('click', function () {
    ZOVajax('/api/v1/ikev2/advanced_settings/default', 'PUT', {}, this).then(function () {
      alert_success('Defaults', 'Default settings restored');
      load();
    }, function () {});
  });

  load();
  return {
    save: function () {
      var data = serializeForm(FORM);
      NUMBERS.forEach(function (name) { data[name] = P.wholeNumber(data[name]); });
      ZOVajax('/api/v1/ikev2/advanced_settings', 'PUT', data, '#saveBtn', FORM).then(function () {
        alert_success('Saved', 'Advanced settings saved and service restarted');
      }, function () {});
    }
  };
};
