// One client's daily traffic, month by month.
'use strict';

var trafficView;

$(function () {
  trafficView = monthlyTraffic('trafficView', ClientPages.clientApi(clientName));
});
