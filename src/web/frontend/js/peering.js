// The peering page: the peerings between networks, their add dialog and
// delete, and Apply Firewall, which appears once a peering changed (the
// server only stores peerings; the host follows at the re-apply, see
// js/firewall_apply.js).
$(function () {
  'use strict';
  var P = NetworkPages;
  var FORM = '#peeringForm';
  var APPLY_BUSY = '<span class="spinner-border spinner-border-sm" role="status" aria-hidden="true"></span>';
  var NO_NETWORK = '<option value="">Select network...</option>';

  var table = initDataTable('peeringTable', {
    ajax: P.tableSource('/api/v1/peering'),
    columns: [
      P.nameColumn({ data: function (peering) { return P.text(peering.name); }, render: DataTable.render.text() }),
      P.nameColumn({ data: function (peering) { return P.text(peering.network_a); }, render: DataTable.render.text() }),
      P.nameColumn({ data: function (peering) { return P.text(peering.network_b); }, render: DataTable.render.text() }),
      {
        data: function (peering) { return peering.bidirectional === true ? 'Yes' : 'No'; },
        render: P.display(function (label) { return P.badge(label === 'Yes' ? 'success' : 'secondary', label); })
      },
      {
        data: function (peering) { return P.text(peering.name); },
        orderable: false,
        searchable: false,
        className: 'text-end',
        render: P.display(function (name) {
          return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only" title="Delete"' +
            ' aria-label="' + P.esc('Delete ' + name) + '" data-peering-delete="' + P.esc(name) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
        })
      }
    ]
  });

  function changed() {
    table.ajax.reload(null, false);
    $('#peeringApply').removeClass('d-none');
    FirewallApply.markPending();
  }

  function fillNetworks(networks) {
    var options = NO_NETWORK;
    Object.keys(networks || {}).forEach(function (name) {
      options += '<option value="' + P.esc(name) + '">' + P.esc(name) + '</option>';
    });
    $('#peering_network_a, #peering_network_b').html(options);
  }

  $('#peeringAdd').on('click', function () {
    bootstrap.Modal.getOrCreateInstance(document.getElementById('peeringModal')).show();
    ZOVajax('/api/v1/network', 'GET').then(fillNetworks, P.ignoreFailure);
  });

  $('#peeringSave').on('click', function () {
    var body = serializeForm(FORM);
    body.bidirectional = $('#peering_bidirectional').prop('checked');
    resetFormValidation(FORM);
    ZOVajax('/api/v1/peering', 'POST', body, this, FORM).then(function () {
      P.hideModal('peeringModal');
      $(FORM)[0].reset();
      changed();
    }, P.ignoreFailure);
  });

  $('#peeringTable').on('click', '[data-peering-delete]', function () {
    var name = this.getAttribute('data-peering-delete');
    confirmDelete('Delete Peering', 'Are you sure you want to delete peering "' + name + '"?',
      '/api/v1/peering/' + P.segment(name), changed);
  });

  $('#peeringApply').on('click', function () {
    FirewallApply.run(this, {
      busyHtml: APPLY_BUSY,
      applied: function () { $('#peeringApply').addClass('d-none'); }
    });
  });
});
