// The OpenVPN page's Certificates tab (templates/openvpn_tab_certificates.html):
// the service switch and the four parts a server needs, the CA, the server
// certificate, the DH parameters and the TLS auth key, each made from its
// card, loaded from the status and the service record together. Every
// action reloads the tab.
OpenvpnTabs.certificates = function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ovpnCertForm';
  // openssl dhparam runs inside the request: minutes with 2048 bits.
  var DH_TIMEOUT_MS = 600000;
  var NO_CA = '<span class="text-muted">Generate a CA certificate first.</span>';

  function stateMarkup(cert) {
    var color = cert.valid ? 'success' : 'danger';
    return '<div>' + renderBadge(cert.valid ? 'Valid' : 'Invalid', color) +
      ' <span class="text-' + color + '">' + P.esc(cert.message) + '</span></div>';
  }

  function presentMarkup(part) {
    return '<div>' + renderBadge('Present', 'success') + ' <span class="text-success">' + P.esc(part.message) + '</span></div>';
  }

  function button(id, color, icon, label) {
    return '<button type="button" class="btn btn-sm btn-outline-' + color + ' me-1 mt-2" id="' + id + '"><i class="bi ' + icon +
      '" aria-hidden="true"></i> ' + label + '</button>';
  }

  // A part's fields: shown and sent only while the part is to be made.
  function showFields(id, shown) {
    $(document.getElementById(id)).toggleClass('d-none', !shown).prop('disabled', !shown);
  }

  function showCa(ca) {
    showFields('ovpnCaFields', !ca.exists);
    $('#ovpnCaCard').toggleClass('d-none', !ca.exists).html(ca.exists ? stateMarkup(ca) +
      button('ovpnDownloadCa', 'primary', 'bi-download', 'Download CA cert') +
      button('ovpnDeleteCa', 'danger', 'bi-trash', 'Delete') : '');
  }

  function showServer(caExists, cert) {
    showFields('ovpnServerFields', caExists && !cert.exists);
    var markup = !caExists ? NO_CA
      : cert.exists ? stateMarkup(cert) + button('ovpnDeleteServer', 'danger', 'bi-trash', 'Delete Server certificate') : '';
    $('#ovpnServerCard').toggleClass('d-none', markup === '').html(markup);
  }

  // The DH parameters and the TLS key: present, waiting for the CA, or
  // offered for generation.
  function showPart(cardId, caExists, part, offer) {
    $(document.getElementById(cardId)).html(part.exists ? presentMarkup(part) : !caExists ? NO_CA : offer);
  }

  function showDetails(status) {
    var ca = P.text(status.ca_cert && status.ca_cert.info);
    var server = P.text(status.server_cert && status.server_cert.info);
    $('[data-ovpn-info="ca"]').text(ca);
    $('[data-ovpn-info="server"]').text(server);
    $('#ovpnCaDetails').toggleClass('d-none', !ca);
    $('#ovpnServerDetails').toggleClass('d-none', !server);
    $('#ovpnCertDetails').toggleClass('d-none', !ca && !server);
  }

  function load() {
    Promise.all([ZOVajax('/api/v1/openvpn/status', 'GET'), ZOVajax('/api/v1/openvpn/config', 'GET')]).then(function (answers) {
      var status = answers[0] || {};
      var record = answers[1] || {};
      var ca = status.ca_cert || {};
      var caExists = ca.exists === true;
      $('#ovpnEnabled').val(record.enabled ? 'true' : 'false');
      $(FORM).find('input[name]').each(function () { this.value = P.text(record[this.name]); });
      showCa(ca);
      showServer(caExists, status.server_cert || {});
      showPart('ovpnDhCard', caExists, status.dh_pem || {},
        '<div class="alert alert-warning py-2 mb-2">DH generation can take 1-5 minutes. Please wait.</div>' +
        button('ovpnGenerateDh', 'primary', 'bi-gear', 'Generate DH Parameters'));
      showPart('ovpnTaCard', caExists, status.ta_key || {}, button('ovpnGenerateTa', 'primary', 'bi-key', 'Generate TLS Auth Key'));
      showDetails(status);
    }, P.ignoreFailure);
  }

  function formData() {
    var data = serializeForm(FORM);
    data.enabled = data.enabled === 'true';
    return data;
  }

  function act(url, btn, data, timeOut) {
    ZOVajax(url, 'PUT', data, btn, FORM, timeOut).then(load, P.ignoreFailure);
  }

  var $form = $(FORM);
  $('#ovpnGenerateCa').on('click', function () { act('/api/v1/openvpn/generate_ca', this, formData()); });
  $('#ovpnGenerateServer').on('click', function () { act('/api/v1/openvpn/generate_server', this, formData()); });
  $form.on('click', '#ovpnGenerateDh', function () { act('/api/v1/openvpn/generate_dh', this, {}, DH_TIMEOUT_MS); });
  $form.on('click', '#ovpnGenerateTa', function () { act('/api/v1/openvpn/generate_ta', this, {}); });
  $form.on('click', '#ovpnDownloadCa', function () {
    ZOVajax('/api/v1/openvpn/config', 'GET').then(function (record) {
      NetworkPages.saveFile('ca.crt', P.text(record && record.ca_cert), 'application/x-pem-file');
    }, P.ignoreFailure);
  });
  $form.on('click', '#ovpnDeleteCa', function () {
    confirmDelete('Delete CA Certificate',
      'This will delete the CA certificate and ALL dependent certificates (server, client). Continue?',
      '/api/v1/openvpn/delete_ca', load);
  });
  $form.on('click', '#ovpnDeleteServer', function () {
    confirmDelete('Delete Server Certificate', 'This will delete the Server certificate. Continue?',
      '/api/v1/openvpn/delete_server', load);
  });

  load();
  return {
    save: function () {
      ZOVajax('/api/v1/openvpn', 'PUT', formData(), '#saveBtn', FORM).then(function () {
        alert_success('Saved', 'OpenVPN configuration updated');
        load();
      }, P.ignoreFailure);
    }
  };
};
