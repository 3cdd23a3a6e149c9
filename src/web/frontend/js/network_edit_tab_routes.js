// The network editor's Routes tab (templates/network_edit_tab_routes.html):
// the routes pushed to the network's clients, with the dialogs that add and
// delete one.
NetworkEditTabs.routes = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var FORM = '#routeForm';
  var FORM_MARKUP = '<form id="routeForm" novalidate autocomplete="off">' +
    '<div class="mb-3"><label class="form-label fw-bold" for="route_destination">Destination (CIDR)</label>' +
    '<input type="text" class="form-control" id="route_destination" name="destination" placeholder="192.168.1.0/24" required></div>' +
    '<div class="mb-3"><label class="form-label fw-bold" for="route_description">Description</label>' +
    '<input type="text" class="form-control" id="route_description" name="description" placeholder="Office network"></div>' +
    '</form>';

  var url = P.networkApi(networkName) + '/route';

  var routesTable = initDataTable('routesTableElement', {
    ajax: P.tableSource(url),
    columns: [
      {
        data: function (route) { return P.text(route.destination); },
        render: P.display(function (destination) { return '<code>' + P.esc(destination) + '</code>'; })
      },
      P.nameColumn({ data: function (route) { return P.text(route.description); }, render: DataTable.render.text() }),
      {
        data: function (route) { return P.text(route.destination); },
        orderable: false,
        searchable: false,
        className: 'text-center text-nowrap',
        render: P.display(function (destination) {
          return '<button type="button" class="btn btn-sm btn-outline-danger btn-outline-2x btn-icon-only" title="Delete"' +
            ' aria-label="' + P.esc('Delete ' + destination) + '" data-route-destination="' + P.esc(destination) + '"><i class="bi bi-trash" aria-hidden="true"></i></button>';
        })
      }
    ]
  });

  // The "/" of the prefix is percent-encoded with the rest; the server
  // removes every route with exactly this destination.
  function deleteRoute(destination) {
    confirmDelete('Delete Route', 'Are you sure you want to delete route ' + destination + '?',
      url + '/' + P.segment(destination), function () { routesTable.ajax.reload(); });
  }

  function openAddRouteModal() {
    openModal('Add Route', FORM_MARKUP, function () {
      var values = serializeForm(FORM);
      ZOVajax(url, 'POST', { destination: values.destination, description: values.description }, this, FORM).then(function () {
        routesTable.ajax.reload();
        P.hideModal('universalModal');
      }, P.ignoreFailure);
    });
    $(FORM).on('submit', function (event) { event.preventDefault(); });
  }

  $('#routeAddBtn').on('click', openAddRouteModal);
  $('#routesTableElement').on('click', '[data-route-destination]', function () {
    deleteRoute(this.getAttribute('data-route-destination'));
  });
};
