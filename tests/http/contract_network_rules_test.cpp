// The reference entries of a network's port forwards, routes and firewall
// rules held against the running API: every operation called with a
// documented request, its answer checked against the documented status and
// schema.
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

using NetworkRulesContractTest = ContractTest;

// A network with one client is set up by plain calls, and the rules belonging to that network are
// then exercised through the contract caller. Port forwards, routes and firewall rules are each
// added, listed and deleted in that order. The network itself is read while it holds such entries,
// so its answer is checked with those sections filled in.
TEST_F(NetworkRulesContractTest, NetworkRulesAnswerAsDocumented) {
  ContractCaller& api = *api_;
  ASSERT_EQ(Post("/network", token_, {{"name", "office"}, {"address", "10.20.0.0/24"}, {"wireguard", {{"enabled", true}}}})
                .status,
            200);
  WaitForStatusOK(token_);
  // The port forward below names camera as its target, so the client must exist first.
  ASSERT_EQ(Post("/client", token_, {{"name", "camera"}, {"network_name", "office"}}).status, 200);
  // Traffic to port 8080 is forwarded to port 80 of camera. The deletion below finds the entry by
  // outside port and protocol, 8080/tcp, not by client.
  api.Call("networkPortForwardingAdd", "/network/office/port_forwarding", 200,
           Json{{"protocol", "tcp"}, {"dst_port", 8080}, {"to_client", "camera"}, {"to_port", 80}});
  api.Call("networkPortForwarding", "/network/office/port_forwarding", 200);
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkPortForwardingDelete", "/network/office/port_forwarding/8080/tcp", 200);
  api.Call("networkPortForwardingDelete", "/network/office/port_forwarding/8080/tcp", 404);
  api.Call("networkRouteAdd", "/network/office/route", 200,
           Json{{"destination", "10.8.0.0/24"}, {"description", "branch"}});
  api.Call("networkRoutes", "/network/office/route", 200);
  api.Call("networkRouteDelete", "/network/office/route/10.8.0.0/24", 200);
  api.Call("networkFirewallRuleAdd", "/network/office/firewall/filter", 200,
           Json{{"name", "web"}, {"action", "accept"}, {"protocol", "tcp"}, {"d_port", "443"}});
  // Uses the position parameter, which the first rule left out.
  api.Call("networkFirewallRuleAdd", "/network/office/firewall/filter?position=top", 200,
           Json{{"name", "mail"}, {"action", "drop"}, {"protocol", "tcp"}, {"d_port", "25"}});
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkFirewallRules", "/network/office/firewall/filter", 200);
  // Only filter is used as a table name in this test; other is refused with 400 rather than 404.
  api.Call("networkFirewallRules", "/network/office/firewall/other", 400);
  api.Call("networkFirewallReload", "/network/office/firewall/reload", 200);
  api.Call("networkFirewallRuleDelete", "/network/office/firewall/filter/web", 200);
  api.Call("networkFirewallRuleDelete", "/network/office/firewall/filter/web", 404);

  // Names the operations one by one, since the Network section holds many more. These are the same
  // ten that the networks test excuses from its own check.
  api.ExpectAnswered200({"networkPortForwarding", "networkPortForwardingAdd", "networkPortForwardingDelete",
                         "networkRoutes", "networkRouteAdd", "networkRouteDelete", "networkFirewallRules",
                         "networkFirewallRuleAdd", "networkFirewallRuleDelete", "networkFirewallReload"});
}

}  // namespace
}  // namespace corvatel::testing
