// The network editor's WireGuard tab, in the protocol tabs' scaffold
// (templates/network_edit_tab_protocol.html): the network's WireGuard link
// and keys in the configuration card, the live state in the info card, read
// every second while the tab is shown. Save sends the link's settings and
// keys.
NetworkEditTabs.wireguard = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#wgConfigForm';
  var INVALID_KEY = 'Invalid Private Key format (must be 44-char base64)';

  // `key`: the field's name in the record's `wireguard` section.
  function numberField(label, name, key, min, max, help) {
    return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="' + name + '">' + label + '</label>' +
      '<input type="number" class="form-control" id="' + name + '" name="' + name + '"' + P.apiField('wireguard', key) +
      ' min="' + min + '" max="' + max + '">' +
      (help ? '<div class="form-text">' + help + '</div>' : '') + '</div>';
  }

  function keyField(label, name, key) {
    return '<div class="mb-3"><label class="form-label fw-bold" for="' + name + '">' + label + '</label>' +
      '<input type="text" class="form-control font-monospace" id="' + name + '" name="' + name + '"' +
      P.apiField('wireguard', key) + ' spellcheck="false"></div>';
  }

  function configMarkup(openvpnOn) {
    var policy = openvpnOn
      ? '<div class="card zov-inner-card"><div class="card-header py-2">Policy Routing <span class="badge bg-info">auto</span></div>' +
        '<div class="card-body py-2"><table class="table table-sm mb-0"><tbody>' +
        '<tr><th>Mark / Table</th><td data-wg="mark"></td></tr>' +
        '<tr><th>CONNMARK</th><td>PREROUTING + OUTPUT</td></tr>' +
        '</tbody></table></div></div>'
      : '';
    return '<form id="wgConfigForm" novalidate autocomplete="off"><div class="row">' +
      numberField('Listen Port', 'wg_listen_port', 'listen_port', 1, 65535) +
      '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="wg_allowed_ips">Allowed IPs</label>' +
      '<input type="text" class="form-control" id="wg_allowed_ips" name="wg_allowed_ips"' +
      P.apiField('wireguard', 'allowed_ips') + '>' +
      '<div class="form-text">Empty = use global setting. Default: 0.0.0.0/0</div></div>' +
      numberField('MTU', 'wg_mtu', 'mtu', 0, 65535, '0 = use global setting') +
      numberField('Persistent Keepalive (sec)', 'wg_keep_alive', 'keep_alive', 0, 3600, '0 = use global setting') +
      '</div>' +
      '<table class="table table-sm"><tbody><tr><th style="width: 30%;">Interface</th><td><code data-wg="interface"></code></td></tr></tbody></table>' +
      policy +
      keyField('Private Key', 'wg_private_key', 'private_key') +
      keyField('Public Key', 'wg_public_key', 'public_key') +
      '<button type="button" class="btn btn-sm btn-outline-warning btn-outline-2x" id="wgRegenerateBtn">' +
      '<i class="bi bi-arrow-repeat" aria-hidden="true"></i> Regenerate Keys</button>' +
      '<button type="button" class="btn btn-sm btn-outline-primary btn-outline-2x" id="wgDeriveBtn">' +
      '<i class="bi bi-key" aria-hidden="true"></i> Derive Public Key</button>' +
      '</form>';
  }

  function drawConfig(network) {
    var wg = network.wireguard;
    var $card = $('#wgConfigCard');
    if (!wg || wg.enabled !== true) {
      $card.html('<p class="text-muted mb-0">WireGuard is not enabled</p>');
      return;
    }
    var openvpnOn = !!network.openvpn && network.openvpn.enabled === true;
    $card.html(configMarkup(openvpnOn));
    var port = P.text(wg.listen_port);
    var portNumber = parseInt(port, 10);
    $('#wg_listen_port').val(port);
    $('#wg_allowed_ips').val(P.text(wg.allowed_ips));
    $('#wg_mtu').val(P.wholeNumber(wg.mtu));
    $('#wg_keep_alive').val(P.wholeNumber(wg.keep_alive));
    $('#wg_private_key').val(P.text(wg.private_key));
    $('#wg_public_key').val(P.text(wg.public_key));
    $card.find('[data-wg="interface"]').text('wg' + port);
    $card.find('[data-wg="mark"]').text(P.markText(20000, isNaN(portNumber) ? 51820 : portNumber));
    $(FORM).on('submit', function (event) { event.preventDefault(); });
    $('#wgRegenerateBtn').on('click', regenerateKeys);
    $('#wgDeriveBtn').on('click', derivePublicKey);
  }

  // The server stores the new pair and sets it on the network's link at once.
  function regenerateKeys() {
    ZOVajax(P.networkApi(networkName) + '/wireguard/regenerate_keys', 'PUT', {}, this).then(function (network) {
      alert_success('Success', 'WireGuard keys regenerated');
      drawConfig(network || {});
    }, P.ignoreFailure);
  }

  // Nothing is stored until Save.
  function derivePublicKey() {
    var $form = $(FORM);
    resetFormValidation($form);
    var key = P.text($('#wg_private_key').val());
    if (!isWireGuardKey(key)) {
      showFormErrors($form, { wg_private_key: INVALID_KEY });
      return;
    }
    ZOVajax(P.networkApi(networkName) + '/wireguard/derive_public_key', 'POST',
      { private_key: key }, this, $form).then(function (answer) {
      $('#wg_public_key').val(P.text(answer && answer.public_key));
      alert_success('Success', 'Public key derived from private key');
    }, P.ignoreFailure);
  }

  // The card is built once and its values refreshed, so that a key being
  // selected for copying stays selected between polls.
  function drawInfo(info) {
    var $card = $('#wgInfoCard');
    if (!info || info.enabled !== true) {
      $card.html('<p class="text-muted mb-0">WireGuard is not enabled</p>');
      return;
    }
    if (!$card.find('[data-wg-info]').length) {
      $card.html('<table class="table table-sm mb-0" data-wg-info><tbody>' +
        '<tr><th><label class="mb-0" for="wgInfoPublicKey">Public key</label></th>' +
        '<td><input type="text" readonly class="form-control form-control-sm font-monospace" id="wgInfoPublicKey"' +
        ' data-wg-info-key title="Click to select for copying"></td></tr>' +
        '<tr><th>Port</th><td data-wg-info-port></td></tr>' +
        '<tr><th>Online Peers</th><td data-wg-info-online></td></tr>' +
        '</tbody></table>');
      $card.find('[data-wg-info-key]').on('click', function () { this.select(); });
    }
    var $key = $card.find('[data-wg-info-key]');
    if ($key.val() !== P.text(info.public_key)) $key.val(P.text(info.public_key));
    $card.find('[data-wg-info-port]').text(P.text(info.port));
    $card.find('[data-wg-info-online]').text(Number(info.online_count) || 0);
  }

  return P.protocolTab(networkName, {
    section: 'wireguard',
    form: FORM,
    message: 'WireGuard settings updated',
    apply: function (wg) {
      wg.listen_port = P.text($('#wg_listen_port').val());
      wg.allowed_ips = P.text($('#wg_allowed_ips').val());
      wg.mtu = P.wholeNumber($('#wg_mtu').val());
      wg.keep_alive = P.wholeNumber($('#wg_keep_alive').val());
      wg.private_key = P.text($('#wg_private_key').val());
      wg.public_key = P.text($('#wg_public_key').val());
    },
    drawConfig: drawConfig,
    drawInfo: drawInfo
  });
};
