// One client's daily traffic, month by month. The page's script tag names
// the client (data-client-name).
(function () {
  'use strict';

  var clientName = document.currentScript.getAttribute('data-client-name');

  $(function () {
    monthlyTraffic('trafficView', ClientPages.clientApi(clientName));
  });
})();
