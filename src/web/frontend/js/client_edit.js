// The client editor: the client's settings, a one-time link, a live
// shaping monitor and the month's traffic on Main; keys, peer data, QR code
// and configuration text on WireGuard; certificate and profile on OpenVPN;
// profile on IKEv2; the monthly traffic view on Traffic. The protocol tabs
// are offered as the client's network has them switched on, decided once at
// page load: until then, and for good when the network has the protocol
// off, a protocol tab is hidden and its button disabled, out of reach of
// the arrow keys, the Tab key and the address. Two timers run, each only
// while its tab is shown: the peer data (WireGuard) and the shaping monitor
// (Main).
//
// The page's script tag names the client (data-client-name). The live
// shaping monitor is js/client_live_chart.js; js/client_common.js and it are
// loaded first. Nothing here is global.
(function ($, P) {
  'use strict';

  var clientName = document.currentScript.getAttribute('data-client-name');
  var liveChart = ClientLiveChart(clientName);

  var clientData = null;
  var networkInfo = null;
  var peerInfoInterval = null;
  var ikev2ProfileText = '';
  var ovpnProfileText = '';
  var fullTrafficLoaded = false;

  var PEER_REFRESH_MS = 1000;
  // Re-issuing an OpenVPN certificate revokes the old one, issues a new one
  // and restarts the network's server: a loaded host can take longer than
  // the library's 30 s, and the change is done all the same.
  var REGENERATE_TIMEOUT_MS = 120000;
  var TAB_WORDS = ['main', 'wireguard', 'openvpn', 'ikev2', 'traffic'];
  var PROTOCOL_TABS = ['wireguard', 'openvpn', 'ikev2'];
  var GIB = 1024 * 1024 * 1024;

  // Offsets of a client's shaping classes: the class number is the client's
  // mark plus the block of its direction and address family.
  var TC_UPLOAD_IPV4 = 0;
  var TC_UPLOAD_IPV6 = 16384;
  var TC_DOWNLOAD_IPV4 = 32768;
  var TC_DOWNLOAD_IPV6 = 49152;

  function clientApi(suffix) {
    return P.clientApi(clientName) + (suffix || '');
  }

  function noop() {}

  function keyValueTable(rows) {
    var $body = $('<tbody>');
    rows.forEach(function (row) {
      $('<tr>').append($('<th>').text(row[0]), $('<td class="text-break">').text(P.text(row[1]))).appendTo($body);
    });
    return $('<table class="table table-sm mb-0">').append($body);
  }

  // ---- Main tab: the client's settings -----------------------------------

  function tcNote(first, second) {
    return $('<div class="form-text font-monospace small">').text('TC: 1:' + first.toString(16) + ' / 1:' + second.toString(16));
  }

  function drawClientCards(client) {
    var mark = parseInt(client.mangle, 10);
    var $download = P.field('BW Download (Mbit)', P.textInput('b_download', client.b_download || '0'));
    var $upload = P.field('BW Upload (Mbit)', P.textInput('b_upload', client.b_upload || '0'));
    if (mark > 0) {
      $download.append(tcNote(TC_DOWNLOAD_IPV4 + mark, TC_DOWNLOAD_IPV6 + mark));
      $upload.append(tcNote(TC_UPLOAD_IPV4 + mark, TC_UPLOAD_IPV6 + mark));
    }
    $('#clientCard').empty().append(
      P.plainField('Name', client.name),
      P.plainField('Username', client.username),
      P.passwordField(client.password),
      P.statusField(client.status),
      $('<div class="row">').append($('<div class="col-sm-6">').append($download), $('<div class="col-sm-6">').append($upload)));

    var $network = $('<div class="mb-3">').append($('<label class="form-label">').text('Network'),
      $('<div class="form-control-plaintext">').html(P.link(P.networkPage(client.network_name), client.network_name)));
    $('#networkCard').empty().append($network, P.field('IP Address', P.textInput('ipv4', client.ipv4)));
    if (P.text(client.ipv6) !== '') $('#networkCard').append(P.plainField('IPv6 Address', client.ipv6));
  }

  function saveClient() {
    var values = serializeForm('#clientForm');
    var body = {
      name: clientName,
      password: values.password,
      status: values.status,
      b_download: values.b_download,
      b_upload: values.b_upload,
      ipv4: values.ipv4
    };
    ZOVajax(clientApi(), 'PUT', body, '#saveBtn', '#clientForm').then(function () {
      alert_success('Saved', 'Client updated successfully');
    }, noop);
  }

  function deleteClient() {
    confirmDelete('Delete Client', clientName, clientApi(), function () {
      window.location.href = '/client';
    });
  }

  // ---- Main tab: one-time link -------------------------------------------

  function createOneTimeLink() {
    ZOVajax(clientApi('/otl'), 'POST', {}, '#otlCreateBtn').then(function (key) {
      if (!key) return;
      var address = window.location.origin + '/otl/' + key;
      var $field = $('<input type="text" class="form-control font-monospace" readonly aria-label="One-time link">').val(address);
      var $copy = $('<button type="button" class="btn btn-outline-secondary" title="Copy"><i class="bi bi-clipboard" aria-hidden="true"></i></button>')
        .on('click', function () { copyLink($field); });
      $('#otlCard').empty().append($('<div class="input-group">').append($field, $copy));
      // The keyboard user lands on the link, ready to copy it.
      $field.trigger('focus');
      alert_success('Success', 'One-time link created');
    }, noop);
  }

  function copyLink($field) {
    var address = $field.val();
    $field[0].select();
    var copied = navigator.clipboard ? navigator.clipboard.writeText(address) : Promise.resolve(document.execCommand('copy'));
    copied.then(function () {
      alert_success('Copied', P.esc(address));
    }, noop);
  }

  // ---- Main tab: this month's traffic ------------------------------------

  function loadTrafficStatsCard() {
    var now = new Date();
    var year = now.getFullYear();
    var monthNumber = now.getMonth() + 1;
    ZOVajax(clientApi('/traffic/' + year + '/' + monthNumber), 'GET').then(function (records) {
      var month = monthTraffic(records, year, monthNumber);
      var $canvas = $('<canvas>');
      var gib = function (bytes) { return bytes / GIB; };
      $('#trafficStatsCard').empty().append(
        $('<div class="zov-chart-200 mb-3">').append($canvas),
        keyValueTable([
          ['Period', year + '-' + (monthNumber < 10 ? '0' : '') + monthNumber],
          ['Download', gib(month.totalDownload).toFixed(3) + ' GiB'],
          ['Upload', gib(month.totalUpload).toFixed(3) + ' GiB']
        ]));
      dailyTrafficChart($canvas[0], month);
    }, function () {
      $('#trafficStatsCard').empty().append(P.mutedText('No traffic data available'));
    });
  }

  // ---- WireGuard tab -----------------------------------------------------

  function hasProtocol(name) {
    return Boolean(networkInfo && networkInfo.protocols && networkInfo.protocols[name]);
  }

  function keyField(label, name) {
    return P.field(label, P.textInput(name, '').addClass('font-monospace'));
  }

  function drawKeysForm() {
    var $buttons = $('<div class="d-flex flex-wrap gap-1">').append(
      $('<button type="button" class="btn btn-outline-warning btn-outline-2x" id="wgRegenerateBtn"><i class="bi bi-arrow-repeat" aria-hidden="true"></i> Regenerate Keys</button>')
        .on('click', regenerateKeys),
      $('<button type="button" class="btn btn-outline-info btn-outline-2x" id="wgDeriveBtn"><i class="bi bi-magic" aria-hidden="true"></i> Derive Public Key</button>')
        .on('click', derivePublicKey),
      $('<button type="button" class="btn btn-outline-success btn-outline-2x" id="wgSaveKeysBtn"><i class="bi bi-check-lg" aria-hidden="true"></i> Save Keys</button>')
        .on('click', saveKeys));
    var $form = $('<form id="wgKeysForm" novalidate>').on('submit', function (event) { event.preventDefault(); })
      .append(keyField('Private Key', 'wg_private_key'), keyField('Public Key', 'wg_public_key'), $buttons);
    $('#wgKeysCard').empty().append($form);
  }

  function showKeys(pair) {
    pair = pair || {};
    $('#wgKeysForm [name="wg_private_key"]').val(P.text(pair.private_key));
    $('#wgKeysForm [name="wg_public_key"]').val(P.text(pair.public_key));
  }

  // The Download link is offered only beside a configuration: without one
  // the download has nothing to hand out.
  function loadConfigText() {
    var unavailable = function () {
      $('#wgDownloadLink').addClass('d-none');
      $('#wgConfigCard').empty().append(P.mutedText('No config available'));
    };
    ZOVajax(clientApi('/config/text'), 'GET').then(function (text) {
      if (!text) return unavailable();
      // A text longer than its box scrolls; the keyboard reaches the
      // hidden part only when the box takes focus (the profiles' too).
      $('#wgConfigCard').empty().append($('<pre class="zov-config-text zov-profile-box mb-0" tabindex="0" aria-label="WireGuard configuration">').text(text));
      $('#wgDownloadLink').removeClass('d-none');
    }, unavailable);
  }

  function loadQrCode() {
    ZOVajax(clientApi('/config/qr'), 'GET').then(function (png) {
      var $card = $('#wgQrCard').empty();
      if (png) {
        $card.append($('<img class="zov-qr-code" alt="WireGuard QR code">').attr('src', 'data:image/png;base64,' + png));
      } else {
        $card.append(P.mutedText('No QR code available'));
      }
    }, function () {
      $('#wgQrCard').empty().append(P.mutedText('No QR code available'));
    });
  }

  function reloadProfile() {
    loadConfigText();
    loadQrCode();
  }

  function regenerateKeys() {
    ZOVajax(clientApi('/wireguard/regenerate_keys'), 'PUT', {}, '#wgRegenerateBtn').then(function (pair) {
      alert_success('Success', 'WireGuard keys regenerated');
      showKeys(pair);
      reloadProfile();
    }, noop);
  }

  function derivePublicKey() {
    var form = '#wgKeysForm';
    resetFormValidation(form);
    var privateKey = P.text($(form + ' [name="wg_private_key"]').val());
    if (!isWireGuardKey(privateKey)) {
      showFormErrors(form, { wg_private_key: 'Invalid Private Key format (must be 44-char base64)' });
      return;
    }
    var url = '/api/v1/network/' + P.segment(clientData.network_name) + '/wireguard/derive_public_key';
    ZOVajax(url, 'POST', { private_key: privateKey }, '#wgDeriveBtn', form).then(function (answer) {
      $(form + ' [name="wg_public_key"]').val(P.text(answer && answer.public_key));
      alert_success('Success', 'Public key derived from private key');
    }, noop);
  }

  function saveKeys() {
    var form = '#wgKeysForm';
    resetFormValidation(form);
    var pair = {
      private_key: $(form + ' [name="wg_private_key"]').val(),
      public_key: $(form + ' [name="wg_public_key"]').val()
    };
    ZOVajax(clientApi('/wireguard/keys'), 'PUT', pair, '#wgSaveKeysBtn', form).then(function (stored) {
      alert_success('Saved', 'WireGuard keys updated');
      showKeys(stored);
      reloadProfile();
    }, noop);
  }

  function refreshPeerInfo() {
    if (!hasProtocol('wireguard')) return;
    ZOVajax(clientApi('/dump'), 'GET').then(function (peer) {
      var $card = $('#wgPeerCard').empty();
      if (peer && typeof peer === 'object' && !Array.isArray(peer)) {
        $card.append(keyValueTable(Object.keys(peer).map(function (key) { return [key, peer[key]]; })));
      } else {
        $card.append(P.mutedText('No peer data'));
      }
    }, function () {
      $('#wgPeerCard').empty().append(P.mutedText('No peer data'));
    });
  }

  function startPeerPolling() {
    refreshPeerInfo();
    if (peerInfoInterval === null) peerInfoInterval = setInterval(refreshPeerInfo, PEER_REFRESH_MS);
  }

  function stopPeerPolling() {
    if (peerInfoInterval !== null) clearInterval(peerInfoInterval);
    peerInfoInterval = null;
  }

  function loadWireguardTab() {
    if (!hasProtocol('wireguard')) return;
    ZOVajax(clientApi('/wireguard/keys'), 'GET').then(function (pair) { return pair; }, function () { return {}; })
      .then(function (pair) {
        drawKeysForm();
        showKeys(pair);
        reloadProfile();
        // The page may have opened on this tab before the network was known.
        if (peerInfoInterval !== null) refreshPeerInfo();
      });
  }

  // ---- OpenVPN tab -------------------------------------------------------

  function credentials(targetId) {
    $('#' + targetId).empty().append(keyValueTable([
      ['Username', clientData.username],
      ['Password', clientData.password]
    ]));
  }

  function loadOpenvpnTab() {
    if (!hasProtocol('openvpn')) return;
    ZOVajax('/api/v1/openvpn/status', 'GET').then(function (status) {
      status = status || {};
      var ready = ['ca_cert', 'server_cert', 'dh_pem', 'ta_key'].every(function (part) {
        return status[part] && status[part].exists;
      });
      $('#ovpnContent').removeClass('d-none');
      credentials('ovpnCredentials');
      if (!ready) {
        $('#ovpnWarning').html('<div class="alert alert-warning"><b>OpenVPN server is not fully configured.</b> ' +
          'CA certificate, server certificate, DH parameters, and TLS auth key must be generated first. ' +
          '<a href="/openvpn#certificates">Go to OpenVPN settings</a></div>');
        $('#ovpnCertCard').empty().append(P.mutedText('Server not configured'));
        $('#ovpnProfileCard').empty().append(P.mutedText('Server not configured'));
        return;
      }
      loadCertificateState();
      loadOpenvpnProfile();
    }, noop);
  }

  function loadCertificateState() {
    var draw = function (issued) {
      var $button = $('<button type="button" class="btn btn-sm btn-outline-primary btn-outline-2x ms-2" id="ovpnRegenerateBtn">')
        .text(issued ? 'Regenerate Certificate' : 'Generate Certificate')
        .on('click', regenerateCertificate);
      $('#ovpnCertCard').empty().append(issued ? renderBadge('Issued', 'success') : renderBadge('None', 'secondary'), $button);
    };
    ZOVajax(clientApi('/openvpn/cert_status'), 'GET').then(function (state) {
      draw(Boolean(state && state.cert_status === 'issued'));
    }, function () {
      draw(false);
    });
  }

  function regenerateCertificate() {
    ZOVajax(clientApi('/openvpn/regenerate'), 'PUT', {}, '#ovpnRegenerateBtn', null, REGENERATE_TIMEOUT_MS).then(function () {
      alert_success('Success', 'OpenVPN certificate regenerated');
      loadCertificateState();
      loadOpenvpnProfile();
    }, noop);
  }

  function loadOpenvpnProfile() {
    var unavailable = function () {
      ovpnProfileText = '';
      $('#ovpnDownloadBtn').addClass('d-none');
      $('#ovpnProfileCard').empty().append(P.mutedText('Profile not available. Generate certificate first.'));
    };
    ZOVajax(clientApi('/openvpn/profile'), 'GET').then(function (answer) {
      var profile = answer && answer.profile;
      if (!profile) return unavailable();
      ovpnProfileText = profile;
      $('#ovpnProfileCard').empty().append($('<pre class="zov-profile-box zov-profile-400 mb-0" tabindex="0" aria-label="OpenVPN profile">').text(profile));
      $('#ovpnDownloadBtn').removeClass('d-none');
    }, unavailable);
  }

  // ---- IKEv2 tab ---------------------------------------------------------

  function loadIkev2Tab() {
    if (!hasProtocol('ikev2')) return;
    credentials('ikev2Credentials');
    ZOVajax(clientApi('/ikev2/profile'), 'GET').then(function (profile) {
      if (!profile) {
        $('#ikev2ProfileCard').empty().append(P.mutedText('No IKEv2 profile available'));
        return;
      }
      ikev2ProfileText = profile;
      $('#ikev2ProfileCard').empty().append($('<pre class="zov-profile-box zov-profile-300 mb-0" tabindex="0" aria-label="IKEv2 profile">').text(profile));
      $('#ikev2DownloadBtn').removeClass('d-none');
    }, function () {
      $('#ikev2ProfileCard').empty().append(P.mutedText('IKEv2 profile not available'));
    });
  }

  // ---- Tabs and page load ------------------------------------------------

  function tabShown(word) {
    window.history.replaceState(null, '', '#' + word);
    if (word === 'wireguard') {
      startPeerPolling();
    } else {
      stopPeerPolling();
    }
    if (word === 'traffic' && !fullTrafficLoaded) {
      fullTrafficLoaded = true;
      monthlyTraffic('trafficView', clientApi());
    }
    if (word === 'main') {
      liveChart.start();
    } else {
      liveChart.stop();
    }
  }

  function tabButton(word) {
    return $('#clientTabs [data-tab="' + word + '"]');
  }

  function showTab(word) {
    bootstrap.Tab.getOrCreateInstance(tabButton(word)[0]).show();
  }

  function showProtocolTabs() {
    PROTOCOL_TABS.forEach(function (word) {
      tabButton(word).prop('disabled', !hasProtocol(word)).closest('li').toggleClass('d-none', !hasProtocol(word));
    });
  }

  // The tab the address names, once it is known to be offered: a protocol
  // tab waits for the network, and one the network does not have leaves
  // the page on Main.
  function openRequestedTab(word) {
    if (word === 'main' || TAB_WORDS.indexOf(word) < 0) return;
    if (PROTOCOL_TABS.indexOf(word) < 0 || hasProtocol(word)) showTab(word);
  }

  function loadPage(requestedTab) {
    ZOVajax(clientApi(), 'GET').then(function (client) {
      clientData = client || {};
      drawClientCards(clientData);
      loadTrafficStatsCard();
      var network = '/api/v1/network/' + P.segment(clientData.network_name);
      return ZOVajax(network, 'GET').then(function (network) {
        networkInfo = network || {};
        showProtocolTabs();
        if (PROTOCOL_TABS.indexOf(requestedTab) >= 0) openRequestedTab(requestedTab);
        loadWireguardTab();
        loadOpenvpnTab();
        loadIkev2Tab();
      });
    }).catch(noop);
  }

  $(function () {
    $('#saveBtn').on('click', saveClient);
    $('#deleteBtn').on('click', deleteClient);
    $('#clientForm').on('submit', function (event) { event.preventDefault(); });
    $('#otlCreateBtn').on('click', createOneTimeLink);
    $('#tcPauseBtn').on('click', liveChart.togglePause);
    $('#ovpnDownloadBtn').on('click', function () {
      ConsoleMarkup.saveFile(clientName + '.ovpn', ovpnProfileText, 'application/x-openvpn-profile');
    });
    $('#ikev2DownloadBtn').on('click', function () {
      ConsoleMarkup.saveFile(clientName + '.sswan', ikev2ProfileText, 'application/vnd.strongswan.profile');
    });
    $('#clientTabs [data-bs-toggle="tab"]').on('shown.bs.tab', function () {
      tabShown($(this).attr('data-tab'));
    });

    var word = window.location.hash.replace(/^#/, '');
    loadPage(word);
    liveChart.start();
    if (PROTOCOL_TABS.indexOf(word) < 0) openRequestedTab(word);
  });
})(jQuery, ClientPages);
