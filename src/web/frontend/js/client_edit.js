// The client editor: the client's settings, a one-time link, a live
// shaping monitor and the month's traffic on Main; keys, peer data, QR code
// and configuration text on WireGuard; certificate and profile on OpenVPN;
// profile on IKEv2; the monthly traffic view on Traffic. The protocol tabs
// are shown as the client's network has them switched on, decided once at
// page load. Two timers run, each only while its tab is shown: the peer data
// (WireGuard) and the shaping monitor (Main).
'use strict';

var clientData = null;
var networkInfo = null;
var peerInfoInterval = null;
var ikev2ProfileText = '';
var ovpnProfileText = '';
var fullTrafficLoaded = false;

var PEER_REFRESH_MS = 1000;
var TAB_WORDS = ['main', 'wireguard', 'openvpn', 'ikev2', 'traffic'];
var GIB = 1024 * 1024 * 1024;

// Offsets of a client's shaping classes: the class number is the client's
// mark plus the block of its direction and address family.
var TC_UPLOAD_IPV4 = 0;
var TC_UPLOAD_IPV6 = 16384;
var TC_DOWNLOAD_IPV4 = 32768;
var TC_DOWNLOAD_IPV6 = 49152;

function clientApi(suffix) {
  return ClientPages.clientApi(clientName) + (suffix || '');
}

function noop() {}

function mutedText(message) {
  return $('<p class="text-muted mb-0">').text(message);
}

function keyValueTable(rows) {
  var $body = $('<tbody>');
  rows.forEach(function (row) {
    $('<tr>').append($('<th>').text(row[0]), $('<td class="text-break">').text(ClientPages.text(row[1]))).appendTo($body);
  });
  return $('<table class="table table-sm mb-0">').append($body);
}

// A file made in the browser from text the page already holds.
function downloadText(text, fileName, type) {
  var url = URL.createObjectURL(new Blob([text], { type: type }));
  var $link = $('<a>').attr({ href: url, download: fileName }).appendTo(document.body);
  $link[0].click();
  $link.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

// ---- Main tab: the client's settings -----------------------------------

function tcNote(first, second) {
  return $('<div class="form-text font-monospace small">').text('TC: 1:' + first.toString(16) + ' / 1:' + second.toString(16));
}

function drawClientCards(client) {
  var P = ClientPages;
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
  ZOVajax(clientApi('/otl'), 'GET', null, '#otlCreateBtn').then(function (key) {
    if (!key) return;
    var address = window.location.origin + '/otl/' + key;
    var $field = $('<input type="text" class="form-control font-monospace" readonly>').val(address);
    var $copy = $('<button type="button" class="btn btn-outline-secondary" title="Copy"><i class="bi bi-clipboard"></i></button>')
      .on('click', function () { copyLink($field); });
    $('#otlCard').empty().append($('<div class="input-group">').append($field, $copy));
    alert_success('Success', 'One-time link created');
  }, noop);
}

function copyLink($field) {
  var address = $field.val();
  $field[0].select();
  var copied = navigator.clipboard ? navigator.clipboard.writeText(address) : Promise.resolve(document.execCommand('copy'));
  copied.then(function () {
    alert_success('Copied', ClientPages.esc(address));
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
    new Chart($canvas[0], {
      type: 'bar',
      data: {
        labels: month.download.map(function (_, i) { return String(i + 1); }),
        datasets: [
          { label: 'Download (GiB)', data: month.download.map(gib), backgroundColor: 'rgba(54,162,235,0.7)' },
          { label: 'Upload (GiB)', data: month.upload.map(gib), backgroundColor: 'rgba(75,192,192,0.7)' }
        ]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
        scales: {
          x: { title: { display: true, text: 'Day' } },
          y: { beginAtZero: true, title: { display: true, text: 'GiB' } }
        }
      }
    });
  }, function () {
    $('#trafficStatsCard').empty().append(mutedText('No traffic data available'));
  });
}

// ---- Main tab: the live shaping monitor --------------------------------

var TcMonitor = (function () {
  var REFRESH_MS = 2000;
  var POINTS = 60;
  var EASING = 0.07;
  var TEXT_EVERY_MS = 500;
  var LIMIT_WARNING = 0.9;

  var timer = null;
  var frame = null;
  var paused = false;
  var previous = null;      // {download, upload, time} of the last refresh with entries
  var clientLimit = 0;      // Mbit/s; the first non-zero one holds for the page's life
  var chart = null;
  var throughputDrawn = false;
  var targetBits = { download: 0, upload: 0 };
  var shown = { download: 0, upload: 0 };  // Mbit/s on the chart's last points
  var lastTextAt = 0;

  function statsUrl() {
    return '/api/v1/diagnostics/tc/client/' + ClientPages.segment(clientName);
  }

  function formatRate(bits) {
    if (bits >= 1e6) return (bits / 1e6).toFixed(2) + ' Mbit/s';
    if (bits >= 1e3) return (bits / 1e3).toFixed(1) + ' kbit/s';
    return bits.toFixed(0) + ' bit/s';
  }

  function formatClassBytes(bytes) {
    if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(2) + ' GiB';
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MiB';
    if (bytes >= 1024) return (bytes / 1024).toFixed(0) + ' KiB';
    return bytes + ' B';
  }

  function number(value) {
    return Number(value) || 0;
  }

  function classRow(entry) {
    var download = entry.direction === 'download';
    var rate = number(entry.rate) * 8 / 1e6;
    var drops = number(entry.drops);
    var overlimits = number(entry.overlimits);
    return $('<tr>').append(
      $('<td>').append(download ? renderBadge('DL', 'primary') : renderBadge('UL', 'success'),
        document.createTextNode(entry.protocol === 'ipv4' ? ' IPv4' : ' IPv6')),
      $('<td>').append($('<b>').text(ClientPages.text(entry.dev))),
      $('<td>').text(rate ? rate.toFixed(0) + ' Mbit' : '--'),
      $('<td>').text(formatClassBytes(number(entry.bytes))),
      $('<td class="text-danger fw-bold">').text(drops > 0 ? drops + ' drops' : ''),
      $('<td class="text-warning fw-bold">').text(overlimits > 0 ? overlimits + ' ovl' : ''));
  }

  function drawStats(entries) {
    var $body = $('<tbody>');
    entries.forEach(function (entry) { $body.append(classRow(entry)); });
    $('#tcStats').empty().append($('<table class="table table-sm mb-2">').append($body));
  }

  function limitSeries(limit) {
    return {
      label: 'Limit (' + limit + ' Mbit/s)',
      data: new Array(POINTS).fill(limit),
      borderColor: 'rgba(255,99,132,0.7)',
      borderDash: [6, 3],
      borderWidth: 2,
      pointRadius: 0,
      fill: false
    };
  }

  function flowSeries(label, line, fill) {
    return {
      label: label,
      data: new Array(POINTS).fill(0),
      borderColor: line,
      backgroundColor: fill,
      fill: true,
      tension: 0.4,
      pointRadius: 0,
      borderWidth: 2
    };
  }

  function drawChart() {
    var datasets = [
      flowSeries('Download', 'rgba(54,162,235,1)', 'rgba(54,162,235,0.15)'),
      flowSeries('Upload', 'rgba(75,192,192,1)', 'rgba(75,192,192,0.15)')
    ];
    if (clientLimit > 0) datasets.push(limitSeries(clientLimit));
    var y = { beginAtZero: true, title: { display: true, text: 'Mbit/s' } };
    if (clientLimit > 0) y.suggestedMax = 1.2 * clientLimit;
    chart = new Chart(document.getElementById('tcChart'), {
      type: 'line',
      data: { labels: new Array(POINTS).fill(''), datasets: datasets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: {
          legend: { position: 'bottom', labels: { boxWidth: 12, usePointStyle: true } },
          tooltip: {
            callbacks: {
              label: function (item) { return item.dataset.label + ': ' + Number(item.raw).toFixed(2) + ' Mbit/s'; }
            }
          }
        },
        scales: { x: { display: false }, y: y }
      }
    });
  }

  function drawThroughput(limitReached) {
    if (!throughputDrawn) {
      $('#tcThroughput').empty().append(
        $('<span class="me-2">').text('Current:'),
        $('<span class="me-3">').append('<i class="bi bi-arrow-down text-primary"></i> ', $('<span data-zov-rate="download">')),
        $('<span class="me-3">').append('<i class="bi bi-arrow-up text-success"></i> ', $('<span data-zov-rate="upload">')),
        $('<span data-zov-rate="badge">'));
      throughputDrawn = true;
    }
    $('#tcThroughput [data-zov-rate="badge"]').html(limitReached
      ? '<span class="badge bg-danger"><i class="bi bi-exclamation-triangle"></i> Bandwidth limit reached</span>' : '');
    writeRates();
  }

  function writeRates() {
    $('#tcThroughput [data-zov-rate="download"]').text(formatRate(targetBits.download));
    $('#tcThroughput [data-zov-rate="upload"]').text(formatRate(targetBits.upload));
  }

  // The chart moves on by one point per refresh: the last points keep what
  // was shown, and the new ones start there for the animation to carry on.
  function shiftChart() {
    var series = chart.data.datasets;
    series[0].data[series[0].data.length - 1] = shown.download;
    series[1].data[series[1].data.length - 1] = shown.upload;
    series[0].data.push(shown.download);
    series[1].data.push(shown.upload);
    chart.data.labels.push('');
    while (series[0].data.length > POINTS) {
      series[0].data.shift();
      series[1].data.shift();
      chart.data.labels.shift();
    }
    if (series[2]) series[2].data = new Array(POINTS).fill(clientLimit);
  }

  function show(entries) {
    if (!entries.length) {
      $('#tcStats').empty().append(mutedText('No traffic control rules. Set bandwidth limits to enable TC.'));
      $('#tcChartBox').addClass('d-none');
      $('#tcThroughput').empty();
      throughputDrawn = false;
      return;
    }
    $('#tcChartBox').removeClass('d-none');

    // Only IPv4 moves the chart: the IPv6 classes of the same client share
    // its limit and would count its traffic a second time.
    var download = 0;
    var upload = 0;
    var rate = 0;
    entries.forEach(function (entry) {
      if (entry.protocol !== 'ipv4') return;
      if (entry.direction === 'download') {
        download += number(entry.bytes);
        rate = number(entry.rate);
      } else {
        upload += number(entry.bytes);
      }
    });
    var now = Date.now();
    var seconds = previous ? (now - previous.time) / 1000 : 0;
    var downloadBits = seconds > 0 ? Math.max(0, download - previous.download) * 8 / seconds : 0;
    var uploadBits = seconds > 0 ? Math.max(0, upload - previous.upload) * 8 / seconds : 0;
    previous = { download: download, upload: upload, time: now };

    var limit = rate ? rate * 8 / 1e6 : 0;
    if (!clientLimit && limit > 0) clientLimit = limit;

    drawStats(entries);
    var hadChart = chart !== null;
    if (!hadChart) drawChart();
    if (seconds > 0) {
      targetBits = { download: downloadBits, upload: uploadBits };
      var reached = clientLimit > 0 &&
        (downloadBits / 1e6 >= LIMIT_WARNING * clientLimit || uploadBits / 1e6 >= LIMIT_WARNING * clientLimit);
      drawThroughput(reached);
      if (hadChart) shiftChart();
    }
  }

  function refresh() {
    $.ajax({ url: statsUrl(), method: 'GET', dataType: 'json' }).done(function (answer) {
      if (!answer || answer.success !== true) return;
      show(Array.isArray(answer.data) ? answer.data : []);
    });
  }

  function approach(value, target) {
    var next = value + (target - value) * EASING;
    return Math.abs(target - next) < 0.001 ? target : next;
  }

  function animate(time) {
    frame = window.requestAnimationFrame(animate);
    shown.download = approach(shown.download, targetBits.download / 1e6);
    shown.upload = approach(shown.upload, targetBits.upload / 1e6);
    if (chart) {
      var series = chart.data.datasets;
      series[0].data[series[0].data.length - 1] = shown.download;
      series[1].data[series[1].data.length - 1] = shown.upload;
      chart.update('none');
    }
    if (throughputDrawn && time - lastTextAt >= TEXT_EVERY_MS) {
      lastTextAt = time;
      writeRates();
    }
  }

  function start() {
    refresh();
    if (timer === null) {
      timer = setInterval(function () {
        if (!paused) refresh();
      }, REFRESH_MS);
    }
    if (frame === null) frame = window.requestAnimationFrame(animate);
  }

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    if (frame !== null) window.cancelAnimationFrame(frame);
    frame = null;
  }

  function togglePause() {
    paused = !paused;
    $('#tcPauseBtn')
      .toggleClass('btn-outline-warning', !paused)
      .toggleClass('btn-outline-success', paused)
      .attr('title', paused ? 'Resume' : 'Pause')
      .html(paused ? '<i class="bi bi-play-fill"></i>' : '<i class="bi bi-pause-fill"></i>');
  }

  return { start: start, stop: stop, togglePause: togglePause };
})();

// ---- WireGuard tab -----------------------------------------------------

function hasProtocol(name) {
  return Boolean(networkInfo && networkInfo.protocols && networkInfo.protocols[name]);
}

// The form of a WireGuard key: 44 characters of base64 ending in "=", 32
// bytes once decoded.
function isWireGuardKey(key) {
  if (!/^[A-Za-z0-9+/]{43}=$/.test(key)) return false;
  try {
    return window.atob(key).length === 32;
  } catch (e) {
    return false;
  }
}

function keyField(label, name) {
  return ClientPages.field(label, ClientPages.textInput(name, '').addClass('font-monospace'));
}

function drawKeysForm() {
  var $buttons = $('<div class="d-flex flex-wrap gap-1">').append(
    $('<button type="button" class="btn btn-outline-warning btn-outline-2x" id="wgRegenerateBtn"><i class="bi bi-arrow-repeat"></i> Regenerate Keys</button>')
      .on('click', regenerateKeys),
    $('<button type="button" class="btn btn-outline-info btn-outline-2x" id="wgDeriveBtn"><i class="bi bi-magic"></i> Derive Public Key</button>')
      .on('click', derivePublicKey),
    $('<button type="button" class="btn btn-outline-success btn-outline-2x" id="wgSaveKeysBtn"><i class="bi bi-check-lg"></i> Save Keys</button>')
      .on('click', saveKeys));
  var $form = $('<form id="wgKeysForm" novalidate>').on('submit', function (event) { event.preventDefault(); })
    .append(keyField('Private Key', 'wg_private_key'), keyField('Public Key', 'wg_public_key'), $buttons);
  $('#wgKeysCard').empty().append($form);
}

function showKeys(pair) {
  pair = pair || {};
  $('#wgKeysForm [name="wg_private_key"]').val(ClientPages.text(pair.private_key));
  $('#wgKeysForm [name="wg_public_key"]').val(ClientPages.text(pair.public_key));
}

function loadConfigText() {
  ZOVajax(clientApi('/config/text'), 'GET').then(function (text) {
    var $card = $('#wgConfigCard').empty();
    if (text) {
      $card.append($('<pre class="zov-config-text zov-profile-box mb-0">').text(text));
    } else {
      $card.append(mutedText('No config available'));
    }
  }, function () {
    $('#wgConfigCard').empty().append(mutedText('No config available'));
  });
}

function loadQrCode() {
  ZOVajax(clientApi('/config/qr'), 'GET').then(function (png) {
    var $card = $('#wgQrCard').empty();
    if (png) {
      $card.append($('<img class="zov-qr-code" alt="WireGuard QR code">').attr('src', 'data:image/png;base64,' + png));
    } else {
      $card.append(mutedText('No QR code available'));
    }
  }, function () {
    $('#wgQrCard').empty().append(mutedText('No QR code available'));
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
  var privateKey = ClientPages.text($(form + ' [name="wg_private_key"]').val());
  if (!isWireGuardKey(privateKey)) {
    showFormErrors(form, { wg_private_key: 'Invalid Private Key format (must be 44-char base64)' });
    return;
  }
  var url = '/api/v1/network/' + ClientPages.segment(clientData.network_name) + '/wireguard/derive_public_key';
  ZOVajax(url, 'POST', { private_key: privateKey }, '#wgDeriveBtn', form).then(function (answer) {
    $(form + ' [name="wg_public_key"]').val(ClientPages.text(answer && answer.public_key));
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
      $card.append(mutedText('No peer data'));
    }
  }, function () {
    $('#wgPeerCard').empty().append(mutedText('No peer data'));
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
      $('#ovpnCertCard').empty().append(mutedText('Server not configured'));
      $('#ovpnProfileCard').empty().append(mutedText('Server not configured'));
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
  ZOVajax(clientApi('/openvpn/regenerate'), 'PUT', {}, '#ovpnRegenerateBtn').then(function () {
    alert_success('Success', 'OpenVPN certificate regenerated');
    loadCertificateState();
    loadOpenvpnProfile();
  }, noop);
}

function loadOpenvpnProfile() {
  var unavailable = function () {
    ovpnProfileText = '';
    $('#ovpnDownloadBtn').addClass('d-none');
    $('#ovpnProfileCard').empty().append(mutedText('Profile not available. Generate certificate first.'));
  };
  ZOVajax(clientApi('/openvpn/profile'), 'GET').then(function (answer) {
    var profile = answer && answer.profile;
    if (!profile) return unavailable();
    ovpnProfileText = profile;
    $('#ovpnProfileCard').empty().append($('<pre class="zov-profile-box zov-profile-400 mb-0">').text(profile));
    $('#ovpnDownloadBtn').removeClass('d-none');
  }, unavailable);
}

// ---- IKEv2 tab ---------------------------------------------------------

function loadIkev2Tab() {
  if (!hasProtocol('ikev2')) return;
  credentials('ikev2Credentials');
  ZOVajax(clientApi('/ikev2/profile'), 'GET').then(function (profile) {
    if (!profile) {
      $('#ikev2ProfileCard').empty().append(mutedText('No IKEv2 profile available'));
      return;
    }
    ikev2ProfileText = profile;
    $('#ikev2ProfileCard').empty().append($('<pre class="zov-profile-box zov-profile-300 mb-0">').text(profile));
    $('#ikev2DownloadBtn').removeClass('d-none');
  }, function () {
    $('#ikev2ProfileCard').empty().append(mutedText('IKEv2 profile not available'));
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
    TcMonitor.start();
  } else {
    TcMonitor.stop();
  }
}

function showProtocolTabs() {
  ['wireguard', 'openvpn', 'ikev2'].forEach(function (word) {
    $('#clientTabs [data-tab="' + word + '"]').closest('li').toggleClass('d-none', !hasProtocol(word));
  });
}

function loadPage() {
  ZOVajax(clientApi(), 'GET').then(function (client) {
    clientData = client || {};
    drawClientCards(clientData);
    loadTrafficStatsCard();
    var network = '/api/v1/network/' + ClientPages.segment(clientData.network_name);
    return ZOVajax(network, 'GET').then(function (network) {
      networkInfo = network || {};
      showProtocolTabs();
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
  $('#tcPauseBtn').on('click', TcMonitor.togglePause);
  $('#ovpnDownloadBtn').on('click', function () {
    downloadText(ovpnProfileText, clientName + '.ovpn', 'application/x-openvpn-profile');
  });
  $('#ikev2DownloadBtn').on('click', function () {
    downloadText(ikev2ProfileText, clientName + '.sswan', 'application/vnd.strongswan.profile');
  });
  $('#clientTabs [data-bs-toggle="tab"]').on('shown.bs.tab', function () {
    tabShown($(this).attr('data-tab'));
  });

  loadPage();
  TcMonitor.start();

  var word = window.location.hash.replace(/^#/, '');
  if (word !== 'main' && TAB_WORDS.indexOf(word) >= 0) {
    bootstrap.Tab.getOrCreateInstance($('#clientTabs [data-tab="' + word + '"]')[0]).show();
  }
});
