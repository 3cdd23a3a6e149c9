// What the network pages share: escaping for the markup they build, the
// paths of a network's routes, the table source that reads the API's
// envelope, the network form of the add page and of the editor's Main tab
// with its upstream select, and what the editor's protocol tabs share.
//
// Loaded after the script library (js/corvatel.js) by the network list, the
// add page, the editor and the network firewall and traffic pages. A
// network's name reaches a path only percent-encoded, and a value from an
// answer reaches markup only through esc() or jQuery's .text()/.val().
var NetworkPages = (function ($) {
  'use strict';

  // ---- Text and markup ---------------------------------------------------

  var text = ConsoleMarkup.text;
  var esc = ConsoleMarkup.esc;

  function badge(color, label) {
    return '<span class="badge bg-' + color + '">' + esc(label) + '</span>';
  }

  function onOffBadge(on) {
    return on ? badge('success', 'ON') : badge('secondary', 'OFF');
  }

  // A second, smaller muted line under a cell's value (the IPv6 address).
  function secondLine(value) {
    return value ? '<div class="small text-muted">' + esc(value) + '</div>' : '';
  }

  // A bandwidth limit in whole Mbit; "0" or nothing means no limit.
  function bandwidth(value, unlimited) {
    var limit = text(value);
    return limit === '' || limit === '0' ? unlimited : limit + 'M';
  }

  // A record's download and upload limits, "∞" where unlimited.
  function limits(row) {
    return bandwidth(row.b_download, '\u221e') + ' / ' + bandwidth(row.b_upload, '\u221e');
  }

  function spinner() {
    return '<div class="text-center text-muted py-4"><div class="spinner-border spinner-border-sm" role="status"></div>' +
      ' Loading...</div>';
  }

  // Whole number of a field, 0 when it does not read as one.
  function wholeNumber(value) {
    var n = parseInt(value, 10);
    return isNaN(n) ? 0 : n;
  }

  // ---- Paths -------------------------------------------------------------

  var segment = ConsoleMarkup.segment;
  var editPage = ConsoleMarkup.networkPage;
  var clientPage = ConsoleMarkup.clientPage;

  function networkApi(name) {
    return '/api/v1/network/' + segment(name);
  }

  // ---- Requests and tables -----------------------------------------------

  // A table column holding a name or another text a user gave (a network's
  // or client's name, an upstream, a description): a long one wraps inside
  // its cell rather than widening the table past a phone's screen.
  function nameColumn(column) {
    return $.extend({ className: 'zov-wrap-anywhere' }, column);
  }

  // The data of a successful answer, else nothing.
  function envelopeData(answer) {
    return answer && answer.success === true && answer.data !== undefined && answer.data !== null ? answer.data : null;
  }

  // A table fills itself from `url`; an unsuccessful answer or one without
  // data gives an empty table. `toRows` turns the data into rows.
  function tableSource(url, toRows) {
    return {
      url: url,
      dataSrc: function (answer) {
        var data = envelopeData(answer);
        if (data === null) return [];
        return toRows ? toRows(data) : data;
      }
    };
  }

  // A column renderer whose markup is only for the screen; sorting and the
  // filter box work on the plain value.
  function display(markup) {
    return function (value, type, row) {
      return type === 'display' ? markup(value, row) : value;
    };
  }

  // A request without the wrapper, for polls and fills whose failure is not
  // worth a notification: `onData` runs only for a successful answer. A 401
  // still ends the page through the library's global hook.
  function plainGet(url, onData) {
    return $.ajax({ url: url, method: 'GET', dataType: 'json' }).done(function (answer) {
      if (answer && answer.success === true) onData(envelopeData(answer));
    });
  }

  function hideModal(id) {
    bootstrap.Modal.getOrCreateInstance(document.getElementById(id)).hide();
  }

  function ignoreFailure() {
    // The wrapper has shown the failure; the page stays as it is.
  }

  // ---- The network form --------------------------------------------------

  function field(label, name, options) {
    options = options || {};
    var id = options.formId + '_' + name;
    return '<div class="' + (options.cols ? options.cols + ' ' : '') + 'mb-3">' +
      '<label class="form-label fw-bold" for="' + id + '">' + label + '</label>' +
      '<input type="text" class="form-control" id="' + id + '" name="' + name + '"' +
      (options.placeholder ? ' placeholder="' + options.placeholder + '"' : '') + '>' +
      (options.help ? '<div class="form-text">' + options.help + '</div>' : '') +
      '</div>';
  }

  function checkbox(label, name, formId, help) {
    var id = formId + '_' + name;
    return '<div class="mb-3"><div class="form-check">' +
      '<input class="form-check-input" type="checkbox" id="' + id + '" name="' + name + '">' +
      '<label class="form-check-label fw-bold" for="' + id + '">' + label + '</label>' +
      (help ? '<div class="form-text">' + help + '</div>' : '') +
      '</div></div>';
  }

  // The form's markup with the page's own texts only; values are put in by
  // fillNetworkForm. `edit`: the editor's form, whose name is not a field.
  function networkFormMarkup(formId, edit) {
    var o = function (extra) { return $.extend({ formId: formId }, extra); };
    var name = edit
      ? '<div class="mb-3"><label class="form-label fw-bold">Name</label>' +
        '<div class="form-control-plaintext" data-network-name></div></div>'
      : field('Name', 'name', o());
    var unit = edit ? ' (Mbit)' : ' (Mbit, 0=unlimited)';
    return '<form id="' + formId + '" novalidate autocomplete="off">' +
      name +
      field('Description', 'description', o()) +
      field('Subnet (IPv4 CIDR)', 'address', o({ placeholder: '10.0.0.0/24' })) +
      '<div class="row">' +
      field('WireGuard IP', 'address_wireguard', o({ cols: 'col-md-4', placeholder: '10.0.0.1' })) +
      field('OpenVPN IP', 'address_openvpn', o({ cols: 'col-md-4', placeholder: '10.0.0.254' })) +
      field('IKEv2 IP', 'address_ikev2', o({ cols: 'col-md-4', placeholder: '10.0.0.253' })) +
      '</div>' +
      '<div class="mb-3"><label class="form-label fw-bold" for="' + formId + '_upstream">Upstream</label>' +
      '<div class="zov-select-field"><select class="form-select" id="' + formId + '_upstream" name="upstream">' +
      '<option value="">Loading...</option></select></div></div>' +
      field('VPN Domain', 'vpn_domain', o({
        placeholder: 'vpn.example.com',
        help: 'Overrides global VPN Domain for this network. Used in all protocol client configs.'
      })) +
      '<div class="row">' +
      field('DNS 1', 'dns_1', o({ cols: 'col-md-6' })) +
      field('DNS 2', 'dns_2', o({ cols: 'col-md-6' })) +
      '</div><div class="row">' +
      field('Bandwidth Download' + unit, 'b_download', o({ cols: 'col-md-6' })) +
      field('Bandwidth Upload' + unit, 'b_upload', o({ cols: 'col-md-6' })) +
      '</div>' +
      checkbox('Disable NAT', 'disable_nat', formId) +
      checkbox('Client-to-Client', 'client_to_client', formId,
        'Allow clients to communicate with each other within this network. ' +
        'Only works when clients are connected using the same protocol.') +
      checkbox('IPv6', 'ipv6', formId) +
      '<div data-ipv6-block style="display: none;">' +
      field('Address IPv6', 'address_ipv6', o()) +
      '<div class="row">' +
      field('DNS1 IPv6', 'dns_1_ipv6', o({ cols: 'col-md-6' })) +
      field('DNS2 IPv6', 'dns_2_ipv6', o({ cols: 'col-md-6' })) +
      '</div></div>' +
      '</form>';
  }

  var FORM_TEXTS = ['name', 'description', 'address', 'address_wireguard', 'address_openvpn', 'address_ikev2',
    'vpn_domain', 'dns_1', 'dns_2', 'address_ipv6', 'dns_1_ipv6', 'dns_2_ipv6'];
  var FORM_FLAGS = ['disable_nat', 'client_to_client', 'ipv6'];

  function formField($form, name) {
    return $form.find('[name]').filter(function () { return this.name === name; });
  }

  // Puts the record's values into the form. The add page starts its check
  // boxes and IPv6 fields empty whatever the suggestion holds; the editor
  // shows the record.
  function fillNetworkForm(form, record, edit) {
    var $form = $(form);
    record = record || {};
    FORM_TEXTS.forEach(function (name) {
      var fromRecord = edit || (name !== 'address_ipv6' && name !== 'dns_1_ipv6' && name !== 'dns_2_ipv6');
      formField($form, name).val(fromRecord ? text(record[name]) : '');
    });
    formField($form, 'b_download').val(text(record.b_download) || '0');
    formField($form, 'b_upload').val(text(record.b_upload) || '0');
    FORM_FLAGS.forEach(function (name) {
      formField($form, name).prop('checked', edit && record[name] === true);
    });
    $form.find('[data-network-name]').text(text(record.name));
    $form.on('submit', function (event) { event.preventDefault(); });
    showIPv6Block($form);
  }

  function showIPv6Block(form) {
    var $form = $(form);
    $form.find('[data-ipv6-block]').toggle(formField($form, 'ipv6').is(':checked'));
  }

  function flagOf(form, name) {
    return formField($(form), name).is(':checked');
  }

  function valueOf(form, name) {
    return text(formField($(form), name).val());
  }

  // ---- The upstream select -----------------------------------------------

  function upstreamLabel(upstream) {
    return text(upstream.label) + (upstream.primary === true ? ' \u2605' : '') +
      (upstream.status !== 'up' ? ' [DOWN]' : '');
  }

  function hasOption($select, value) {
    return $select.find('option').filter(function () { return this.value === value; }).length > 0;
  }

  // Fills the select with the egress choices and selects `wanted`. The add
  // page falls back to the primary upstream; the editor keeps a stored
  // upstream that is no longer offered, marked offline, so that saving does
  // not change it unseen. A failed request leaves "Loading..." in place.
  function loadUpstreams(select, wanted, keepOffline) {
    var $select = $(select);
    wanted = text(wanted);
    return plainGet('/api/v1/upstream', function (upstreams) {
      upstreams = Array.isArray(upstreams) ? upstreams : [];
      $select.empty();
      if (!upstreams.length) {
        $('<option>').val('').text('No upstreams available').appendTo($select);
      }
      upstreams.forEach(function (upstream) {
        $('<option>').val(text(upstream.name)).text(upstreamLabel(upstream)).appendTo($select);
      });
      if (wanted !== '' && hasOption($select, wanted)) {
        $select.val(wanted);
      } else if (keepOffline && wanted !== '') {
        $('<option>').val(wanted).text(wanted + ' [OFFLINE]').prependTo($select);
        $select.val(wanted);
      } else if (!keepOffline) {
        var primary = upstreams.filter(function (u) { return u.primary === true; })[0];
        if (primary) $select.val(text(primary.name));
      }
      if (upstreams.length) initSelect2($select);
    });
  }

  // ---- The editor's protocol tabs ----------------------------------------

  // What a protocol tab (WireGuard, OpenVPN, IKEv2) does alike, started
  // once its fragment is in its pane: its configuration card drawn from the
  // stored network, its info card from the protocol's live state, read every
  // second until the tab is hidden, and Save. Returns the tab's hooks for
  // the editor's shell. `tab` names the record's section (also the path of
  // its info) and the form, gives the message of a saved change and the
  // functions drawConfig(network), drawInfo(info) and apply(section, $form),
  // which puts the form's values into the section.
  function protocolTab(networkName, tab) {
    var url = networkApi(networkName);
    var infoInterval = null;

    function pollInfo() {
      plainGet(url + '/' + tab.section + '/info', tab.drawInfo);
    }

    function stopInfoRefresh() {
      if (infoInterval) clearInterval(infoInterval);
      infoInterval = null;
    }

    // Reads the network afresh, gives the tab's section the form's values
    // and writes the whole record back, so that what another tab changed
    // since is kept. A tab that shows no form (its protocol off in the
    // stored record) has nothing to save: its section's stored values are
    // not overwritten with empty fields.
    function save() {
      var $form = $(tab.form);
      if (!$form.length) return;
      var $boxes = recordBoxes();
      resetFormValidation($boxes);
      ZOVajax(url, 'GET').then(function (network) {
        network = network || {};
        if (!network[tab.section]) network[tab.section] = { enabled: true };
        tab.apply(network[tab.section], $form);
        return ZOVajax(url, 'PUT', network, '#saveBtn', $boxes).then(function (saved) {
          alert_success('Saved', tab.message);
          tab.drawConfig(saved || {});
        });
      }).catch(ignoreFailure);
    }

    ZOVajax(url, 'GET').then(function (network) {
      tab.drawConfig(network || {});
    }, ignoreFailure);
    pollInfo();
    infoInterval = setInterval(pollInfo, 1000);
    return { save: save, hidden: stopInfoRefresh };
  }

  // Every box of the editor that a save of the network may mark: the Main
  // tab's form and protocol switches and the protocol tabs' forms. Whichever
  // tab it comes from, a save sends the whole record, and its answer is the
  // verdict on all of them: a mark left on a hidden tab by an earlier
  // refusal goes once a save is taken.
  function recordBoxes() {
    return $('#networkMainForm, #networkProtocolsCard, #wgConfigForm, #ovpnTabForm, #ikev2TabForm');
  }

  // The attribute by which a protocol tab's input, named after its tab
  // (`ovpn_cipher`), is found for a refusal of the record's field
  // (`openvpn.cipher`).
  function apiField(section, key) {
    return ' data-api-field="' + section + '.' + key + '"';
  }

  // The policy-routing mark of a protocol's link: its block plus the port.
  function markText(base, port) {
    var mark = base + port;
    return mark + ' (0x' + mark.toString(16) + ')';
  }

  return {
    text: text,
    esc: esc,
    badge: badge,
    onOffBadge: onOffBadge,
    secondLine: secondLine,
    bandwidth: bandwidth,
    limits: limits,
    saveFile: ConsoleMarkup.saveFile,
    spinner: spinner,
    wholeNumber: wholeNumber,
    segment: segment,
    networkApi: networkApi,
    editPage: editPage,
    clientPage: clientPage,
    nameColumn: nameColumn,
    tableSource: tableSource,
    display: display,
    plainGet: plainGet,
    hideModal: hideModal,
    ignoreFailure: ignoreFailure,
    networkFormMarkup: networkFormMarkup,
    fillNetworkForm: fillNetworkForm,
    showIPv6Block: showIPv6Block,
    flagOf: flagOf,
    valueOf: valueOf,
    loadUpstreams: loadUpstreams,
    protocolTab: protocolTab,
    recordBoxes: recordBoxes,
    apiField: apiField,
    markText: markText
  };
})(jQuery);
