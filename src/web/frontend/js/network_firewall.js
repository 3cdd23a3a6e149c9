// One network's firewall page: its rules (js/network_rules.js) and the
// button that applies its chains again. The page's script tag names the
// network (data-network-name).
(function () {
  'use strict';

  var networkName = document.currentScript.getAttribute('data-network-name');

  $(function () {
    NetworkRules.draw('networkRules', networkName);
    $('#reloadFirewallBtn').on('click', function () { reloadFirewall(this); });
  });
})();
