// The reference entries of the client routes and of the traffic-control
// diagnostics held against the running API: every operation called with a
// documented request, its answer checked against the documented status and
// schema.
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

using ClientsContractTest = ContractTest;

// One WireGuard network holds two clients, and the client and traffic-control routes are exercised
// on them in turn. camera stays to the end and serves the configuration, key, traffic and
// diagnostics calls; laptop takes the edits and is finally deleted. Unknown names, bad values and
// repeated actions are mixed in to draw the documented refusals. The closing check covers two
// reference sections, apart from a list of operations left out.
TEST_F(ClientsContractTest, ClientsAnswerAsDocumented) {
  ContractCaller& api = *api_;
  // The network is only groundwork, so it is made with a plain Post rather than a contract call.
  // Clients cannot be added without it, so a failure ends the test at once.
  ASSERT_EQ(Post("/network", token_, {{"name", "office"}, {"address", "10.20.0.0/24"}, {"b_download", "20"},
                                     {"wireguard", {{"enabled", true}}}})
                .status,
            200);
  WaitForStatusOK(token_);
  api.Call("clientSuggested", "/client/suggested", 200);
  api.Call("clientAdd", "/client", 200, Json{{"name", "camera"}, {"network_name", "office"}});
  api.Call("clientAdd", "/client", 200, Json{{"name", "laptop"}, {"network_name", "office"}});
  api.Call("clientAdd", "/client", 400, Json{{"name", "camera"}, {"network_name", "office"}});
  api.Call("clientList", "/client", 200);
  // Two clients exist by now. Sorted by name in descending order laptop precedes camera, so
  // start=1 with length=1 asks for the second row alone.
  api.Call("clientList", "/client?start=1&length=1&search=office&order=name:desc", 200);
  api.Call("clientList", "/client?length=1001", 400);
  api.Call("clientGet", "/client/camera", 200);
  api.Call("clientGet", "/client/nobody", 404);
  api.Call("clientEdit", "/client/laptop", 200, Json{{"status", "disable"}, {"b_download", "30"}});
  // A client's name cannot be changed by an edit, while its status and bandwidth can.
  api.Call("clientEdit", "/client/laptop", 400, Json{{"name", "renamed"}});
  api.Call("clientEdit", "/client/nobody", 404, Json{{"status", "disable"}});
  api.Call("clientConfigText", "/client/camera/config/text", 200);
  api.Call("clientConfigQR", "/client/camera/config/qr", 200);
  api.Call("clientWireguardProfile", "/client/camera/wireguard/profile", 200);
  api.Call("clientDump", "/client/camera/dump", 200);
  api.Call("clientFirewallMangle", "/client/camera/firewall/mangle", 200);
  api.Call("clientTrafficControl", "/client/camera/traffic_control", 200);
  api.Call("clientTrafficAvailable", "/client/camera/traffic/available", 200);
  api.Call("clientTrafficStatistics", "/client/camera/traffic/2024/5", 200);
  // The month has to be a number: 5 is accepted above, "may" is not.
  api.Call("clientTrafficStatistics", "/client/camera/traffic/2024/may", 400);
  api.Call("clientsOnline", "/client/online", 200);
  api.Call("clientWireguardKeys", "/client/camera/wireguard/keys", 200);
  api.Call("clientWireguardRegenerateKeys", "/client/camera/wireguard/regenerate_keys", 200);
  // The keys are read again after the regeneration and sent back unchanged, which gives the update
  // a pair known to be valid. Fixed keys would need a matching pair written into the test.
  const Json keys = api.Call("clientWireguardKeys", "/client/camera/wireguard/keys", 200).data();
  api.Call("clientWireguardUpdateKeys", "/client/camera/wireguard/keys", 200, keys);
  api.Call("clientWireguardUpdateKeys", "/client/camera/wireguard/keys", 400,
           Json{{"private_key", "short"}, {"public_key", "short"}});
  // The network was created with only WireGuard switched on, yet this profile is expected to
  // answer 200.
  api.Call("clientIkev2Profile", "/client/camera/ikev2/profile", 200);
  // OpenVPN is not set up on this host; the VPN services file has it.
  api.Call("clientOpenvpnProfile", "/client/camera/openvpn/profile", 400);
  api.Call("clientOpenvpnRegenerate", "/client/camera/openvpn/regenerate", 400);

  // office and camera must still exist here; nowhere and nobody show the 404 for each kind of
  // target.
  api.Call("diagnosticsTcAll", "/diagnostics/tc", 200);
  api.Call("diagnosticsTcNetwork", "/diagnostics/tc/network/office", 200);
  api.Call("diagnosticsTcNetwork", "/diagnostics/tc/network/nowhere", 404);
  api.Call("diagnosticsTcClient", "/diagnostics/tc/client/camera", 200);
  api.Call("diagnosticsTcClient", "/diagnostics/tc/client/nobody", 404);

  api.Call("clientDelete", "/client/laptop", 200);
  // A repeated deletion gives 400, although reading or editing an unknown client gives 404.
  api.Call("clientDelete", "/client/laptop", 400);
  // The second list names operations excused from the check. The two OpenVPN ones only answer 400
  // here, and the log and snapshot views are covered by the monitoring tests.
  api.ExpectEveryOperationCalled({"Client", "Diagnostics"},
                                 {"clientOtl", "diagnosticsLogs", "diagnosticsInfo", "clientOpenvpnProfile",
                                  "clientOpenvpnRegenerate"});
}

}  // namespace
}  // namespace corvatel::testing
