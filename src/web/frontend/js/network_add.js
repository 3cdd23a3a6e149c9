// The Create Network page: a form drawn from the server's suggestion, the
// gateway proposal as the subnet is typed, and the creation, after which the
// browser goes on to the new network's editor, where its protocols are
// switched on.
'use strict';

var NETWORK_FORM = '#networkForm';

function renderNetworkForm(record) {
  $('#networkFormCard').html(NetworkPages.networkFormMarkup('networkForm', false));
  NetworkPages.fillNetworkForm(NETWORK_FORM, record, false);
  $(NETWORK_FORM).find('[name="address"]').on('input change', suggestProtocolIPs);
  $(NETWORK_FORM).find('[name="ipv6"]').on('change', toggleIPv6);
  ConsoleMarkup.saveOnEnter(NETWORK_FORM, saveNetwork);
}

function toggleIPv6() {
  NetworkPages.showIPv6Block(NETWORK_FORM);
}

function loadUpstreams(wanted) {
  return NetworkPages.loadUpstreams($(NETWORK_FORM).find('[name="upstream"]'), wanted, false);
}

function dottedQuad(address) {
  return [address >>> 24, (address >>> 16) & 255, (address >>> 8) & 255, address & 255].join('.');
}

// Proposes the three gateways of the subnet being typed: WireGuard on the
// first address, OpenVPN and IKEv2 just below the broadcast address. Text
// that is not yet a usable subnet changes nothing.
function suggestProtocolIPs() {
  var $form = $(NETWORK_FORM);
  var subnet = NetworkPages.valueOf($form, 'address');
  if (subnet === '' || subnet.indexOf('/') < 0) return;
  var halves = subnet.split('/');
  var parts = halves[0].split('.');
  var prefix = parseInt(halves[1], 10);
  if (parts.length !== 4 || !(prefix >= 8 && prefix <= 30)) return;
  var size = Math.pow(2, 32 - prefix);
  var mask = (0xffffffff << (32 - prefix)) >>> 0;
  var address = parts.reduce(function (sum, part) {
    return ((sum << 8) | (parseInt(part, 10) & 255)) >>> 0;
  }, 0);
  var network = (address & mask) >>> 0;
  $form.find('[name="address_wireguard"]').val(dottedQuad(network + 1));
  $form.find('[name="address_openvpn"]').val(dottedQuad(network + size - 2));
  $form.find('[name="address_ikev2"]').val(dottedQuad(network + size - 3));
}

// Whether a creation is on its way (Enter held down, or pressed after a
// click on Save): a second one would only be refused as a taken name.
var networkSaving = false;

// Every field is sent, the hidden IPv6 ones too; the check boxes as flags.
function saveNetwork() {
  var $form = $(NETWORK_FORM);
  if (!$form.length || networkSaving) return;
  var body = serializeForm($form);
  ['disable_nat', 'client_to_client', 'ipv6'].forEach(function (name) {
    body[name] = NetworkPages.flagOf($form, name);
  });
  networkSaving = true;
  ZOVajax('/api/v1/network', 'POST', body, '#saveBtn', $form).then(function (network) {
    // Still saving while the browser goes to the editor.
    window.location.href = NetworkPages.editPage(network && network.name);
  }, function (message) {
    // Stored under the name the form sent, which the server keeps.
    if (body.name && ConsoleMarkup.openSavedRecord(message, NetworkPages.editPage(body.name))) return;
    networkSaving = false;
  });
}

$(function () {
  $('#saveBtn').on('click', saveNetwork);
  ZOVajax('/api/v1/network/suggested', 'GET').then(function (suggested) {
    suggested = suggested || {};
    renderNetworkForm(suggested);
    loadUpstreams(suggested.upstream);
  }, function () {
    renderNetworkForm({});
    loadUpstreams('');
  });
});
