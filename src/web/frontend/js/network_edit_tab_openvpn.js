// The network editor's OpenVPN tab, in the protocol tabs' scaffold
// (templates/network_edit_tab_protocol.html): the network's OpenVPN link,
// what it pushes to clients and its overrides in the configuration card,
// the live state in the info card, read every second while the tab is
// shown. Save sends the link's settings and the overrides.
NetworkEditTabs.openvpn = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ovpnTabForm';
  var GLOBAL = '\u2014 global \u2014';
  var CIPHERS = ['AES-256-GCM', 'AES-128-GCM', 'AES-256-CBC', 'AES-128-CBC', 'CHACHA20-POLY1305'];
  var DIGESTS = ['SHA256', 'SHA384', 'SHA512', 'SHA1'];
  var COMPRESSIONS = ['none', 'lz4-v2', 'lzo', 'lz4'];

  function row(label, cell) {
    return '<tr><th style="width: 30%;">' + label + '</th><td>' + cell + '</td></tr>';
  }

  function innerCard(title, body) {
    return '<div class="card zov-inner-card"><div class="card-header py-2">' + title + '</div>' +
      '<div class="card-body py-2">' + body + '</div></div>';
  }

  // `key`: the field's name in the record's `openvpn` section.
  function select(label, name, key, values) {
    var options = ['<option value="">' + GLOBAL + '</option>'].concat(values.map(function (v) {
      return '<option value="' + P.esc(v) + '">' + P.esc(v) + '</option>';
    }));
    return '<div class="col-md-4 mb-3"><label class="form-label fw-bold" for="' + name + '">' + label + '</label>' +
      '<select class="form-select" id="' + name + '" name="' + name + '"' + P.apiField('openvpn', key) + '>' +
      options.join('') + '</select></div>';
  }

  function numberField(label, name, key, note) {
    return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="' + name + '">' + label + '</label>' +
      '<input type="number" class="form-control" id="' + name + '" name="' + name + '"' + P.apiField('openvpn', key) +
      ' min="0" max="65535">' +
      '<div class="form-text">' + note + '</div></div>';
  }

  function codes(values) {
    return values.map(function (v) { return '<code>' + P.esc(v) + '</code>'; }).join(', ');
  }

  function clientPush(network) {
    var routes = Array.isArray(network.routes) ? network.routes : [];
    var rows = routes.length
      ? row('Tunnel', P.badge('info', 'Split')) +
        row('Routes', codes(routes.map(function (r) { return P.text(r.destination); })))
      : row('Tunnel', P.badge('secondary', 'Full') + ' (redirect-gateway def1)');
    var dns = [network.dns_1, network.dns_2].concat(network.ipv6 === true ? [network.dns_1_ipv6] : [])
      .map(P.text).filter(function (d) { return d !== ''; });
    if (dns.length) rows += row('DNS', codes(dns));
    return innerCard('Client Push', '<table class="table table-sm mb-0"><tbody>' + rows + '</tbody></table>');
  }

  function configMarkup(network, port) {
    var wireguardOn = !!network.wireguard && network.wireguard.enabled === true;
    // The OpenVPN side's mark and table are its port + 100000, above every
    // client mark, as the server's policy routing sets them.
    var policy = wireguardOn
      ? innerCard('Policy Routing <span class="badge bg-info">auto</span>', '<table class="table table-sm mb-0"><tbody>' +
        row('Mark / Table', P.esc(P.markText(100000, port))) + row('CONNMARK', 'PREROUTING + OUTPUT') + '</tbody></table>')
      : '';
    return '<form id="ovpnTabForm" novalidate autocomplete="off"><div class="row">' +
      '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="ovpn_port">Port</label>' +
      '<input type="number" class="form-control" id="ovpn_port" name="ovpn_port"' + P.apiField('openvpn', 'port') +
      ' min="1" max="65535"></div>' +
      '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="ovpn_proto">Protocol</label>' +
      '<select class="form-select" id="ovpn_proto" name="ovpn_proto"' + P.apiField('openvpn', 'proto') +
      '><option value="udp">UDP</option>' +
      '<option value="tcp">TCP</option></select></div></div>' +
      '<table class="table table-sm"><tbody>' + row('Interface', '<code>' + P.esc('ovpn' + port) + '</code>') +
      '</tbody></table>' +
      policy +
      clientPush(network) +
      innerCard('Per-Network Overrides', '<p class="text-muted small">Empty = use global setting</p><div class="row">' +
        select('Cipher', 'ovpn_cipher', 'cipher', CIPHERS) +
        select('Auth Digest', 'ovpn_auth', 'auth', DIGESTS) +
        select('Compression', 'ovpn_compress', 'compress', COMPRESSIONS) +
        numberField('MTU (tun-mtu)', 'ovpn_mtu', 'mtu', '0 = use global') +
        numberField('MSS Fix', 'ovpn_mssfix', 'mssfix', '0 = use global') +
        '</div>') +
      '<p class="mb-0">Global settings: <a href="/openvpn#settings">OpenVPN settings page</a></p>' +
      '</form>';
  }

  // A stored value that the select does not offer shows the global choice.
  function choose($select, value) {
    value = P.text(value);
    var offered = $select.find('option').filter(function () { return this.value === value; }).length > 0;
    $select.val(offered ? value : '');
  }

  function drawConfig(network) {
    var ovpn = network.openvpn;
    var $card = $('#ovpnConfigCard');
    if (!ovpn || ovpn.enabled !== true) {
      $card.html('<p class="text-muted mb-0">OpenVPN is not enabled</p>');
      return;
    }
    var port = P.wholeNumber(ovpn.port) || 1194;
    $card.html(configMarkup(network, port));
    $('#ovpn_port').val(port);
    $('#ovpn_proto').val(P.text(ovpn.proto) === 'tcp' ? 'tcp' : 'udp');
    choose($('#ovpn_cipher'), ovpn.cipher);
    choose($('#ovpn_auth'), ovpn.auth);
    choose($('#ovpn_compress'), ovpn.compress);
    $('#ovpn_mtu').val(P.wholeNumber(ovpn.mtu));
    $('#ovpn_mssfix').val(P.wholeNumber(ovpn.mssfix));
    $(FORM).on('submit', function (event) { event.preventDefault(); });
  }

  function drawInfo(info) {
    var $card = $('#ovpnInfoCard');
    if (!info || info.enabled !== true) {
      $card.html('<p class="text-muted mb-0">OpenVPN is not enabled</p>');
      return;
    }
    $card.html('<table class="table table-sm mb-0"><tbody>' +
      row('Status', info.running === true ? P.badge('success', 'Running') : P.badge('danger', 'Stopped')) +
      row('Interface', '<code>' + P.esc(info.interface) + '</code>') +
      row('Port', P.esc(info.port)) +
      row('Protocol', P.esc(info.proto)) +
      row('Online Peers', P.esc(Number(info.online_count) || 0)) +
      '</tbody></table>');
  }

  return P.protocolTab(networkName, {
    section: 'openvpn',
    form: FORM,
    message: 'OpenVPN settings updated',
    apply: function (ovpn) {
      ovpn.port = P.wholeNumber($('#ovpn_port').val());
      ovpn.proto = P.text($('#ovpn_proto').val()) || 'udp';
      ovpn.cipher = P.text($('#ovpn_cipher').val());
      ovpn.auth = P.text($('#ovpn_auth').val());
      ovpn.compress = P.text($('#ovpn_compress').val());
      ovpn.mtu = P.wholeNumber($('#ovpn_mtu').val());
      ovpn.mssfix = P.wholeNumber($('#ovpn_mssfix').val());
    },
    drawConfig: drawConfig,
    drawInfo: drawInfo
  });
};
