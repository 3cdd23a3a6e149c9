// The network editor's Firewall tab (templates/network_edit_tab_firewall.html):
// the network's rules (js/network_rules.js) and the button that applies its
// chains again.
NetworkEditTabs.firewall = function (networkName) {
  'use strict';
  NetworkRules.draw('tabNetworkRules', networkName);
  $('#tabReloadFirewallBtn').on('click', function () { reloadFirewall(this); });
};
