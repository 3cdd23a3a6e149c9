// The IKEv2 page's Certificates tab (templates/ikev2_tab_certificates.html):
// the service switch, the ROOT certificate (generated or imported, offered
// for download, deleted) and the SERVER certificate, loaded from the status
// and the service record together. Every action reloads the tab.
Ikev2Tabs.certificates = function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ikev2CertForm';
  // Key generation runs pki inside the request (4096-bit RSA keys).
  var GENERATION_TIMEOUT_MS = 300000;

  function stateMarkup(cert, invalidColor) {
    var color = cert.valid ? 'success' : invalidColor;
    return renderBadge(cert.valid ? 'Valid' : 'Invalid', color) +
      ' <span class="text-' + color + '">' + P.esc(cert.message) + '</span>';
  }

  function button(id, color, icon, label) {
    return '<button type="button" class="btn btn-sm btn-outline-' + color + ' me-1 mt-2" id="' + id + '"><i class="bi ' + icon +
      '" aria-hidden="true"></i> ' + label + '</button>';
  }

  function fillFields(record) {
    $(FORM).find('input[name]').each(function () { this.value = P.text(record[this.name]); });
    $(FORM).find('textarea[name]').val('');
  }

  function showRoot(cert) {
    $('#ikev2RootForms').toggleClass('d-none', cert.exists);
    $('#ikev2RootCard').toggleClass('d-none', !cert.exists);
    if (!cert.exists) return;
    $('#ikev2RootCard').html('<div>' + stateMarkup(cert, 'danger') + '</div>' +
      button('ikev2DownloadCaCert', 'primary', 'bi-download', 'Download CA cert') +
      button('ikev2DownloadCaKey', 'primary', 'bi-key', 'Download CA key') +
      button('ikev2DeleteRoot', 'danger', 'bi-trash', 'Delete'));
  }

  function showServer(rootExists, cert) {
    var $card = $('#ikev2ServerCard');
    $('#ikev2ServerForm').toggleClass('d-none', !rootExists || cert.exists);
    $card.toggleClass('d-none', rootExists && !cert.exists);
    if (!rootExists) {
      $card.html('<span class="text-muted">Generate or import a ROOT certificate first.</span>');
    } else if (cert.exists) {
      $card.html('<div>' + stateMarkup(cert, 'danger') + '</div>' +
        button('ikev2DeleteServer', 'danger', 'bi-trash', 'Delete SERVER certificate'));
    }
  }

  function showDetails(status) {
    var root = P.text(status.ca_cert && status.ca_cert.info);
    var server = P.text(status.server_cert && status.server_cert.info);
    $('[data-ikev2-info="root"]').text(root);
    $('[data-ikev2-info="server"]').text(server);
    $('#ikev2RootDetails').toggleClass('d-none', !root);
    $('#ikev2ServerDetails').toggleClass('d-none', !server);
    $('#ikev2CertDetails').toggleClass('d-none', !root && !server);
  }

  function load() {
    Promise.all([ZOVajax('/api/v1/ikev2/status', 'GET'), ZOVajax('/api/v1/ikev2/config', 'GET')]).then(function (answers) {
      var status = answers[0] || {};
      var record = answers[1] || {};
      var root = status.ca_cert || {};
      $('#ikev2Enabled').val(record.enabled ? 'true' : 'false');
      fillFields(record);
      showRoot(root);
      showServer(root.exists === true, status.server_cert || {});
      showDetails(status);
    }, function () {});
  }

  function formData() {
    var data = serializeForm(FORM);
    data.enabled = data.enabled === 'true';
    return data;
  }

  function act(url, btn) {
    ZOVajax(url, 'PUT', formData(), btn, FORM, GENERATION_TIMEOUT_MS).then(load, function () {});
  }

  function download(field, name) {
    ZOVajax('/api/v1/ikev2/config', 'GET').then(function (record) {
      NetworkPages.saveFile(name, P.text(record && record[field]), 'application/x-pem-file');
    }, function () {});
  }

  $('#ikev2GenerateRoot').on('click', function () { act('/api/v1/ikev2/generate_ca_rsa', this); });
  $('#ikev2ImportRoot').on('click', function () { act('/api/v1/ikev2/import_ca_rsa', this); });
  $('#ikev2GenerateServer').on('click', function () { act('/api/v1/ikev2/generate_server_rsa', this); });
  var $tab = $(FORM);
  $tab.on('click', '#ikev2DownloadCaCert', function () { download('ca_cert', 'CaCert.pem'); });
  $tab.on('click', '#ikev2DownloadCaKey', function () { download('ca_key', 'CaKey.pem'); });
  $tab.on('click', '#ikev2DeleteRoot', function () {
    confirmDelete('Delete ROOT Certificate', 'This will delete the ROOT certificate and all dependent certificates. Continue?',
      '/api/v1/ikev2/delete_ca_rsa', load);
  });
  $tab.on('click', '#ikev2DeleteServer', function () {
    confirmDelete('Delete SERVER Certificate', 'This will delete the SERVER certificate. Continue?',
      '/api/v1/ikev2/delete_server_rsa', load);
  });

  load();
  return {
    save: function () {
      ZOVajax('/api/v1/ikev2', 'PUT', formData(), '#saveBtn', FORM).then(function () {
        alert_success('Saved', 'IKEv2 configuration updated');
        load();
      }, function () {});
    }
  };
};
