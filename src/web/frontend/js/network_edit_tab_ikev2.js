// The network editor's IKEv2 tab, in the protocol tabs' scaffold
// (templates/network_edit_tab_protocol.html): the network's IKEv2 overrides
// in the configuration card, the live state in the info card, read every
// second while the tab is shown. Save sends the overrides.
NetworkEditTabs.ikev2 = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#ikev2TabForm';
  var NUMBERS = [
    ['IKE Lifetime (sec)', 'ike_ikelifetime', 'ikelifetime', 604800],
    ['Lifetime (sec)', 'ike_lifetime', 'lifetime', 604800],
    ['DPD Delay', 'ike_dpddelay', 'dpddelay', 86400],
    ['DPD Timeout', 'ike_dpdtimeout', 'dpdtimeout', 86400]
  ];

  function row(label, cell) {
    return '<tr><th style="width: 30%;">' + label + '</th><td>' + cell + '</td></tr>';
  }

  // `key`: the field's name in the record's `ikev2` section.
  function textField(label, name, key) {
    return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="' + name + '">' + label + '</label>' +
      '<input type="text" class="form-control" id="' + name + '" name="' + name + '"' + P.apiField('ikev2', key) +
      '></div>';
  }

  function configMarkup() {
    var numbers = NUMBERS.map(function (n) {
      return '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="' + n[1] + '">' + n[0] + '</label>' +
        '<input type="number" class="form-control" id="' + n[1] + '" name="' + n[1] + '"' + P.apiField('ikev2', n[2]) +
        ' min="0" max="' + n[3] + '"></div>';
    }).join('');
    return '<form id="ikev2TabForm" novalidate autocomplete="off">' +
      '<p>' + P.badge('success', 'Enabled') + '</p>' +
      '<table class="table table-sm"><tbody>' + row('Ports', '<code>500</code>, <code>4500</code> (UDP)') + '</tbody></table>' +
      '<div class="card zov-inner-card"><div class="card-header py-2">Per-Network Overrides</div><div class="card-body py-2">' +
      '<p class="text-muted small">Empty/0 = use global setting</p><div class="row">' +
      textField('ESP', 'ike_esp', 'esp') + textField('IKE', 'ike_ike', 'ike') + numbers +
      '</div></div></div>' +
      '<p class="mb-0">Global settings: <a href="/ikev2#advanced">IKEv2 advanced settings</a></p>' +
      '</form>';
  }

  function drawConfig(network) {
    var ike = network.ikev2;
    var $card = $('#ikev2ConfigCard');
    if (!ike || ike.enabled !== true) {
      $card.html('<p class="text-muted mb-0">IKEv2 is not enabled</p>');
      return;
    }
    $card.html(configMarkup());
    $('#ike_esp').val(P.text(ike.esp));
    $('#ike_ike').val(P.text(ike.ike));
    NUMBERS.forEach(function (n) { $('#' + n[1]).val(P.wholeNumber(ike[n[2]])); });
    $(FORM).on('submit', function (event) { event.preventDefault(); });
  }

  function drawInfo(info) {
    var $card = $('#ikev2InfoCard');
    if (!info || info.enabled !== true) {
      $card.html('<p class="text-muted mb-0">IKEv2 is not enabled</p>');
      return;
    }
    $card.html('<table class="table table-sm mb-0"><tbody>' +
      row('Status', info.running === true ? P.badge('success', 'Running') : P.badge('danger', 'Stopped')) +
      row('Online Peers', P.esc(Number(info.online_count) || 0)) +
      '</tbody></table>');
  }

  return P.protocolTab(networkName, {
    section: 'ikev2',
    form: FORM,
    message: 'IKEv2 settings updated',
    apply: function (ike) {
      ike.esp = P.text($('#ike_esp').val());
      ike.ike = P.text($('#ike_ike').val());
      NUMBERS.forEach(function (n) { ike[n[2]] = P.wholeNumber($('#' + n[1]).val()); });
    },
    drawConfig: drawConfig,
    drawInfo: drawInfo
  });
};
