// One network's daily traffic, month by month. The page's script tag names
// the network (data-network-name).
(function () {
  'use strict';

  var networkName = document.currentScript.getAttribute('data-network-name');

  // Drawn once the page is ready: Chart.js loads at the end of the page.
  $(function () {
    monthlyTraffic('networkTrafficView', NetworkPages.networkApi(networkName));
  });
})();
