// The OpenVPN page's Settings tab (templates/openvpn_tab_settings.html): the
// values every network's OpenVPN server and profile inherit, as one form
// built from the tables below and filled from the stored settings. A stored
// value a choice does not offer shows the choice's first value; the server
// checks every value on Save.
OpenvpnTabs.settings = function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ovpnSettingsForm';
  var YES_NO = [[true, 'YES'], [false, 'NO']];
  var CONNECTION = [
    { label: 'Protocol', name: 'proto', choices: ['udp', 'tcp'] },
    { label: 'Cipher', name: 'cipher', choices: ['AES-256-GCM', 'AES-128-GCM', 'AES-256-CBC', 'AES-128-CBC', 'CHACHA20-POLY1305'] },
    { label: 'Auth Digest', name: 'auth', choices: ['SHA256', 'SHA384', 'SHA512', 'SHA1'] },
    { label: 'TLS Cipher', name: 'tls_cipher', text: true },
    { label: 'Compression', name: 'compress', choices: ['none', 'lz4-v2', 'lzo', 'lz4'] },
    { label: 'Port Start', name: 'port_start', min: 1024, max: 65535 },
    { label: 'Client-to-Client', name: 'client_to_client', yesNo: true },
    { label: 'Duplicate CN', name: 'duplicate_cn', yesNo: true },
    { label: 'Persist Key', name: 'persist_key', yesNo: true },
    { label: 'Persist Tun', name: 'persist_tun', yesNo: true }
  ];
  var PERFORMANCE = [
    { label: 'Keepalive (sec)', name: 'keepalive', min: 1, max: 3600 },
    { label: 'Keepalive Timeout (sec)', name: 'keepalive_timeout', min: 1, max: 7200 },
    { label: 'Max Clients', name: 'max_clients', min: 1, max: 65535 },
    { label: 'Verbosity', name: 'verb', choices: [0, 1, 2, 3, 4, 5, 6] },
    { label: 'MTU (tun-mtu)', name: 'mtu', min: 576, max: 65535 },
    { label: 'MSS Fix', name: 'mssfix', min: 0, max: 65535, hint: '0 = disabled' },
    { label: 'Fragment', name: 'fragment', min: 0, max: 65535, hint: '0 = disabled' }
  ];
  var FIELDS = CONNECTION.concat(PERFORMANCE);
  var NUMBERS = FIELDS.filter(function (f) { return f.min !== undefined || f.name === 'verb'; }).map(function (f) { return f.name; });
  var SWITCHES = FIELDS.filter(function (f) { return f.yesNo; }).map(function (f) { return f.name; });
  var loaded = false;

  function select(name, options, value) {
    var offered = options.some(function (o) { return String(o[0]) === String(value); });
    var chosen = offered ? String(value) : String(options[0][0]);
    return '<select class="form-select" name="' + name + '" id="ovpn_' + name + '">' +
      options.map(function (o) {
        return '<option value="' + P.esc(o[0]) + '"' + (String(o[0]) === chosen ? ' selected' : '') + '>' + P.esc(o[1]) + '</option>';
      }).join('') + '</select>';
  }

  function control(field, settings) {
    var value = settings[field.name];
    if (field.choices) return select(field.name, field.choices.map(function (c) { return [c, c]; }), value);
    if (field.yesNo) return select(field.name, YES_NO, value === true);
    var id = 'ovpn_' + field.name;
    if (field.text) {
      return '<input type="text" class="form-control" maxlength="1024" name="' + field.name + '" id="' + id +
        '" value="' + P.esc(value) + '">';
    }
    return '<input type="number" class="form-control" name="' + field.name + '" id="' + id + '" min="' + field.min +
      '" max="' + field.max + '" value="' + P.esc(value) + '">';
  }

  function table(fields, settings) {
    return '<table class="table table-sm align-middle mb-0">' + fields.map(function (field) {
      return '<tr><th class="w-50"><label for="ovpn_' + field.name + '">' + P.esc(field.label) + '</label>' +
        (field.hint ? '<div class="small text-muted fw-normal">' + P.esc(field.hint) + '</div>' : '') + '</th><td>' +
        control(field, settings) + '</td></tr>';
    }).join('') + '</table>';
  }

  function load() {
    ZOVajax('/api/v1/openvpn/settings', 'GET').then(function (settings) {
      settings = settings || {};
      $('#ovpnConnection').html(table(CONNECTION, settings));
      $('#ovpnPerformance').html(table(PERFORMANCE, settings));
      loaded = true;
    }, P.ignoreFailure);
  }

  $('#ovpnRestoreDefaults').on('click', function () {
    ZOVajax('/api/v1/openvpn/settings/default', 'PUT', {}, this).then(function () {
      alert_success('Defaults', 'Default settings restored');
      load();
    }, P.ignoreFailure);
  });

  load();
  return {
    save: function () {
      // Before the form is drawn there is nothing of the user's to send.
      if (!loaded) return;
      var data = serializeForm(FORM);
      NUMBERS.forEach(function (name) { data[name] = P.wholeNumber(data[name]); });
      SWITCHES.forEach(function (name) { data[name] = data[name] === 'true'; });
      ZOVajax('/api/v1/openvpn/settings', 'PUT', data, '#saveBtn', FORM).then(function () {
        alert_success('Saved', 'OpenVPN settings saved');
      }, P.ignoreFailure);
    }
  };
};
