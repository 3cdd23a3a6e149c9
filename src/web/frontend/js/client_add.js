// The client add page: a suggested client in a chosen network on a free
// address. The form is drawn only once both the networks and the suggestion
// have arrived; the server settles everything else (an empty address means
// the network's first free one).
'use strict';

// The network named by the address's query (the network editor's Clients tab
// links here with ?network=<name>).
var preselectedNetwork = new URLSearchParams(window.location.search).get('network');

// Only the lowest free addresses are offered, and only they are fetched: a
// /16 has tens of thousands free, nearly a megabyte of JSON nobody scrolls
// through. Any other address can be typed into the box; the server checks
// that it is a free address of the network.
var AVAILABLE_IPS_SHOWN = 50;

// Set while a save is under way, and kept once it has succeeded (the page
// is leaving): Enter pressed again must not post the client a second time.
var saving = false;

function renderClientAddForm(networks, suggested) {
  var P = ClientPages;
  $('#clientCard').empty().append(
    P.field('Name', P.textInput('name', suggested.name)),
    P.field('Username', P.textInput('username', suggested.username)),
    P.passwordField(suggested.password),
    P.statusField('enable'),
    $('<div class="row">').append(
      $('<div class="col-sm-6">').append(P.field('Bandwidth Download (Mbit)', P.textInput('b_download', '0'))),
      $('<div class="col-sm-6">').append(P.field('Bandwidth Upload (Mbit)', P.textInput('b_upload', '0')))));

  var $network = $('<select class="form-select">').attr('name', 'network_name');
  Object.keys(networks || {}).forEach(function (name) {
    $('<option>').val(name).text(name).appendTo($network);
  });
  if (preselectedNetwork !== null && Object.prototype.hasOwnProperty.call(networks || {}, preselectedNetwork)) {
    $network.val(preselectedNetwork);
  }
  var $ip = $('<select class="form-select">').attr('name', 'ipv4').append($('<option>').text('Loading...'));
  $network.on('change', loadAvailableIPs);

  $('#networkCard').empty().append(P.field('Network', $network), P.field('IP Address', $ip));
  initSelect2($ip, { tags: true, createTag: typedAddress });
  loadAvailableIPs();
}

// What is typed into the IP Address box becomes a choice of its own.
function typedAddress(params) {
  var address = $.trim(params.term);
  return address ? { id: address, text: address } : null;
}

function loadAvailableIPs() {
  var network = $('#clientForm select[name="network_name"]').val();
  if (!network) return;
  var url = '/api/v1/network/' + ClientPages.segment(network) + '/available_ip?limit=' + AVAILABLE_IPS_SHOWN;
  ZOVajax(url, 'GET').then(function (addresses) {
    var $ip = $('#clientForm select[name="ipv4"]').empty();
    var shown = (Array.isArray(addresses) ? addresses : []).slice(0, AVAILABLE_IPS_SHOWN);
    shown.forEach(function (address) { $('<option>').val(address).text(address).appendTo($ip); });
    if (!shown.length) $('<option value="">').text('No available IPs').appendTo($ip);
    $ip.trigger('change');
  }, function () {
    // The wrapper has shown why; the options stay as they were.
  });
}

function saveClient() {
  if (saving) return;
  saving = true;
  var body = serializeForm('#clientForm');
  ZOVajax('/api/v1/client', 'POST', body, '#saveBtn', '#clientForm').then(function (client) {
    window.location.href = ClientPages.clientPage(client && client.name);
  }, function (message) {
    // Stored under the name the form sent, which the server keeps.
    if (body.name && ConsoleMarkup.openSavedRecord(message, ClientPages.clientPage(body.name))) return;
    // The form stays as typed, with the server's hints under its fields.
    saving = false;
  });
}

$(function () {
  $('#saveBtn').on('click', saveClient);
  ConsoleMarkup.saveOnEnter('#clientForm', saveClient);
  Promise.all([ZOVajax('/api/v1/network', 'GET'), ZOVajax('/api/v1/client/suggested', 'GET')]).then(function (answers) {
    renderClientAddForm(answers[0], answers[1] || {});
  }, function () {
    // Both cards stay at "Loading..." after the failure's notification.
  });
});
