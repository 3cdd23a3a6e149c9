// The network editor's Port Forwarding tab
// (templates/network_edit_tab_port_forwarding.html): the network's
// forwarded ports and the dialog that adds one to a client of the network.
NetworkEditTabs['port-forwarding'] = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#pfForm';
  var FORM_MARKUP = '<form id="pfForm" novalidate autocomplete="off"><div class="row">' +
    '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="pf_protocol">Protocol</label>' +
    '<select class="form-select" id="pf_protocol" name="protocol"><option value="tcp">TCP</option>' +
    '<option value="udp">UDP</option></select></div>' +
    '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="pf_dst_port">Destination Port</label>' +
    '<input type="number" class="form-control" id="pf_dst_port" name="dst_port" min="1" max="65535" required></div>' +
    '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="pf_to_client">To Client</label>' +
    '<select class="form-select" id="pf_to_client" name="to_client"><option value="">Loading...</option></select></div>' +
    '<div class="col-md-6 mb-3"><label class="form-label fw-bold" for="pf_to_port">To Port</label>' +
    '<input type="number" class="form-control" id="pf_to_port" name="to_port" min="1" max="65535" required></div>' +
    '</div></form>';

  var url = P.networkApi(networkName) + '/port_forwarding';

  // Keyed by destination port and protocol ("8080_tcp"), listed in key order.
  var pfTable = initDataTable('pfTableElement', {
    ajax: P.tableSource(url, function (forwards) {
      return Object.keys(forwards).map(function (key) { return forwards[key]; });
    }),
    order: [[1, 'asc']],
    columns: [
      {
        data: function (pf) { return P.text(pf.protocol); },
        render: P.display(function (protocol) { return P.badge('info', protocol); })
      },
      { data: function (pf) { return Number(pf.dst_port) || 0; } },
      P.nameColumn({
        data: function (pf) { return P.text(pf.to_client); },
        render: P.display(function (client) {
          return '<a href="' + P.esc(P.clientPage(client)) + '">' + P.esc(client) + '</a>';
        })
      }),
      { data: function (pf) { return Number(pf.to_port) || 0; } },
      {
        data: function (pf) { return P.text(pf.dst_port) + '/' + P.text(pf.protocol); },
        orderable: false,
        searchable: false,
        className: 'text-center text-nowrap',
        render: P.display(function (key, pf) {
          return renderDeleteButton(url + '/' + P.segment(pf.dst_port) + '/' + P.segment(pf.protocol), key);
        })
      }
    ]
  });

  function save() {
    var values = serializeForm(FORM);
    var body = {
      protocol: values.protocol,
      dst_port: P.wholeNumber(values.dst_port),
      to_client: values.to_client,
      to_port: P.wholeNumber(values.to_port)
    };
    ZOVajax(url, 'POST', body, this, FORM).then(function () {
      pfTable.ajax.reload();
      P.hideModal('universalModal');
    }, P.ignoreFailure);
  }

  function openAddPFModal() {
    openModal('Add Port Forwarding', FORM_MARKUP, save);
    $(FORM).on('submit', function (event) { event.preventDefault(); });
    ZOVajax(P.networkApi(networkName) + '/client', 'GET').then(function (clients) {
      var $select = $('#pf_to_client').empty();
      (Array.isArray(clients) ? clients : []).forEach(function (client) {
        $('<option>').val(P.text(client.name)).text(P.text(client.name)).appendTo($select);
      });
    }, P.ignoreFailure);
  }

  $('#pfAddBtn').on('click', openAddPFModal);
};
