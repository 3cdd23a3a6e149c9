// The reference entries of the network and peering routes (but a network's
// rules, see contract_network_rules_test.cpp) held against the running API: every operation called with a documented request, its answer
// checked against the documented status and schema.
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

// Two networks are created, inspected and changed, then joined by a peering, after which the
// peering and one network are removed. office gets a client and answers the reading calls, while
// branch takes the key regeneration and the deletion. Calls that change a network are followed by
// a wait for an OK status where the service needs to settle before the next step. The closing
// check covers the network and peering sections, except for the operations on a network's rules.
constexpr char kNetworksWgKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

using NetworksContractTest = ContractTest;

TEST_F(NetworksContractTest, NetworksAndPeeringsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  // The suggestion and the networks below have no rules of their own: the
  // sections they lack are answered null.
  api.Call("networkSuggested", "/network/suggested", 200);
  api.Call("networkAdd", "/network", 200,
           Json{{"name", "office"}, {"description", "Head office"}, {"address", "10.20.0.0/24"},
                {"wireguard", {{"enabled", true}}}});
  WaitForStatusOK(token_);
  api.Call("networkAdd", "/network", 400, Json{{"name", "office"}, {"address", "10.21.0.0/24"}});
  api.Call("networkAdd", "/network", 200,
           Json{{"name", "branch"}, {"address", "10.22.0.0/24"}, {"wireguard", {{"enabled", true}}}});
  WaitForStatusOK(token_);
  api.Call("networkList", "/network", 200);
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkGet", "/network/nowhere", 404);
  api.Call("networkEdit", "/network/office", 200, Json{{"description", "Main office"}, {"b_download", "20"}});
  WaitForStatusOK(token_);
  api.Call("networkEdit", "/network/nowhere", 404, Json{{"description", "x"}});
  // Gives office a client, so that its client list and the calls after it have an entry to work
  // with.
  api.Call("clientAdd", "/client", 200, Json{{"name", "camera"}, {"network_name", "office"}});
  api.Call("networkSetBandwidth", "/network/office/set_bandwidth", 200);
  api.Call("networkClients", "/network/office/client", 200);
  api.Call("networkAvailableIPs", "/network/office/available_ip", 200);
  api.Call("networkAvailableIPs", "/network/office/available_ip?limit=3", 200);
  // A limit of 0 is refused rather than read as an empty list or as no limit; 3 is accepted above.
  api.Call("networkAvailableIPs", "/network/office/available_ip?limit=0", 400);
  api.Call("networkDump", "/network/office/dump", 200);
  api.Call("networkTrafficControl", "/network/office/traffic_control", 200);
  api.Call("networkWireguardInfo", "/network/office/wireguard/info", 200);
  // This and the IKEv2 call expect 200 although office was created with only WireGuard enabled.
  api.Call("networkOpenvpnInfo", "/network/office/openvpn/info", 200);
  api.Call("networkIkev2Info", "/network/office/ikev2/info", 200);
  // The key to derive from comes in the body. A text that is no key, such as "short", gives 400.
  api.Call("networkWireguardDerivePublicKey", "/network/office/wireguard/derive_public_key", 200,
           Json{{"private_key", kNetworksWgKey}});
  api.Call("networkWireguardDerivePublicKey", "/network/office/wireguard/derive_public_key", 400,
           Json{{"private_key", "short"}});
  // Done on branch, so the keys of office stay as they were created.
  api.Call("networkWireguardRegenerateKeys", "/network/branch/wireguard/regenerate_keys", 200);
  WaitForStatusOK(token_);
  api.Call("networkTrafficAvailable", "/network/office/traffic/available", 200);
  api.Call("networkTrafficStatistics", "/network/office/traffic/2024/5", 200);
  api.Call("networkTrafficStatistics", "/network/office/traffic/year/5", 400);
  api.Call("networkOnline", "/network/online", 200);

  // Both networks must exist at this point, which is why branch is deleted only after the peering
  // is gone.
  api.Call("peeringAdd", "/peering", 200,
           Json{{"name", "link"}, {"network_a", "office"}, {"network_b", "branch"}, {"bidirectional", true}});
  // The space in the name is what sets this request apart from a well-formed one, and 400 is
  // expected.
  api.Call("peeringAdd", "/peering", 400,
           Json{{"name", "two words"}, {"network_a", "office"}, {"network_b", "branch"}});
  api.Call("peeringList", "/peering", 200);
  api.Call("peeringDelete", "/peering/link", 200);
  api.Call("peeringDelete", "/peering/link", 400);

  api.Call("networkDelete", "/network/branch", 200);
  WaitForStatusOK(token_);
  // A network that is already gone gives 404 on deletion, whereas a missing peering gives 400.
  api.Call("networkDelete", "/network/branch", 404);
  // The excused operations are called in contract_network_rules_test.cpp, so an operation moved
  // between the two tests must be moved in both lists.
  api.ExpectEveryOperationCalled({"Network", "Peering"},
                                 {"networkPortForwarding", "networkPortForwardingAdd", "networkPortForwardingDelete",
                                  "networkRoutes", "networkRouteAdd", "networkRouteDelete", "networkFirewallRules",
                                  "networkFirewallRuleAdd", "networkFirewallRuleDelete", "networkFirewallReload"});
}

}  // namespace
}  // namespace corvatel::testing
