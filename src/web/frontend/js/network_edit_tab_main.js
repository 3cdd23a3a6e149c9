// The network editor's Main tab (templates/network_edit_tab_main.html): the
// network form, the protocol switches that show and hide the protocol tabs
// at once, the bandwidth action and this month's traffic. Save sends the
// form and the switches.
NetworkEditTabs.main = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#networkMainForm';
  var PROTOCOLS = [['wireguard', 'WireGuard', 'bi-hdd-network'], ['openvpn', 'OpenVPN', 'bi-shield-lock'],
    ['ikev2', 'IKEv2', 'bi-key']];
  var TEXTS = ['description', 'address', 'address_wireguard', 'address_openvpn', 'address_ikev2', 'upstream',
    'vpn_domain', 'dns_1', 'dns_2'];
  var IPV6_TEXTS = ['address_ipv6', 'dns_1_ipv6', 'dns_2_ipv6'];
  var FLAGS = ['disable_nat', 'client_to_client', 'ipv6'];

  function protocolFlags() {
    var flags = {};
    PROTOCOLS.forEach(function (p) { flags[p[0]] = $('#mainProtocol_' + p[0]).is(':checked'); });
    return flags;
  }

  // The switches show the stored sections; toggling one changes the tab
  // strip at once, before anything is saved. Each is named by its protocol
  // too: three switches read "Enabled" alike to a screen reader.
  function drawProtocols(network) {
    var markup = PROTOCOLS.map(function (p) {
      return '<div class="mb-3"><h6 class="fw-bold mb-2"><i class="bi ' + p[2] + '" aria-hidden="true"></i> ' + p[1] + '</h6>' +
        '<div class="form-check form-switch"><input class="form-check-input" type="checkbox"' +
        ' id="mainProtocol_' + p[0] + '" data-api-field="' + p[0] + '">' +
        '<label class="form-check-label" for="mainProtocol_' + p[0] + '">' +
        '<span class="visually-hidden">' + p[1] + ' </span>Enabled</label></div></div>';
    }).join('');
    $('#networkProtocolsCard').html(markup);
    PROTOCOLS.forEach(function (p) {
      var section = network[p[0]];
      $('#mainProtocol_' + p[0]).prop('checked', !!section && section.enabled === true).on('change', function () {
        updateTabVisibility({ protocols: protocolFlags() });
      });
    });
  }

  function drawTraffic(records, year, month) {
    var days = monthTraffic(records, year, month);
    dailyTrafficChart(document.getElementById('mainTrafficChart'), days);
    var $totals = $('#mainTrafficTotals');
    $totals.find('[data-total="download"]').text(formatBytes(days.totalDownload));
    $totals.find('[data-total="upload"]').text(formatBytes(days.totalUpload));
    $totals.removeClass('d-none');
  }

  ZOVajax(P.networkApi(networkName), 'GET').then(function (network) {
    network = network || {};
    $('#networkMainCard').html(P.networkFormMarkup('networkMainForm', true));
    P.fillNetworkForm(FORM, network, true);
    $(FORM).find('[name="ipv6"]').on('change', function () { P.showIPv6Block(FORM); });
    drawProtocols(network);
    P.loadUpstreams($(FORM).find('[name="upstream"]'), network.upstream, true);
  }, P.ignoreFailure);

  var now = new Date();
  var year = now.getFullYear();
  var month = now.getMonth() + 1;
  ZOVajax(P.networkApi(networkName) + '/traffic/' + year + '/' + month, 'GET').then(function (records) {
    drawTraffic(records, year, month);
  }, P.ignoreFailure);

  // The clients get the limits stored for the network; limits typed here
  // but not saved are not used.
  $('#setBandwidthBtn').on('click', function () {
    ZOVajax(P.networkApi(networkName) + '/set_bandwidth', 'PUT', {}, this).then(function () {
      alert_success('Success', 'Bandwidth set for all clients');
    }, P.ignoreFailure);
  });

  // The name is not sent: a network's name cannot change. Each protocol
  // section goes with its switch alone; the server keeps the section's other
  // settings, and fills them in when the protocol is switched on the first
  // time.
  function save() {
    var $form = $(FORM);
    if (!$form.length) return;
    var body = {};
    TEXTS.forEach(function (name) { body[name] = P.valueOf($form, name); });
    body.b_download = P.valueOf($form, 'b_download') || '0';
    body.b_upload = P.valueOf($form, 'b_upload') || '0';
    FLAGS.forEach(function (name) { body[name] = P.flagOf($form, name); });
    IPV6_TEXTS.forEach(function (name) { body[name] = P.valueOf($form, name); });
    var flags = protocolFlags();
    PROTOCOLS.forEach(function (p) { body[p[0]] = { enabled: flags[p[0]] }; });
    // The switches stand outside the form; a refused section ("OpenVPN
    // module is not enabled") is marked on its switch.
    ZOVajax(P.networkApi(networkName), 'PUT', body, '#saveBtn', P.recordBoxes()).then(function (network) {
      alert_success('Saved', 'Network updated successfully');
      updateTabVisibility(network);
    }, P.ignoreFailure);
  }

  return { save: save };
};
