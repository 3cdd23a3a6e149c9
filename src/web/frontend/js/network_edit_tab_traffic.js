// The network editor's Traffic tab (templates/network_edit_tab_traffic.html):
// the network's monthly traffic view.
NetworkEditTabs.traffic = function (networkName) {
  'use strict';
  var P = NetworkPages;
  var view = monthlyTraffic('networkTrafficTabView', P.networkApi(networkName));

  // A chart drawn in a hidden pane has no size until it is shown. The view
  // draws a new chart for every month chosen.
  function resizeChart() {
    var chart = view.chart();
    if (chart) chart.resize();
  }

  return { shown: resizeChart };
};
