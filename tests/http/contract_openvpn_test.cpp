// The reference entries of the OpenVPN routes, and of the client routes that
// need OpenVPN, held against the running API: every operation called with a
// documented request, its answer checked against the documented status and
// schema. The certificate steps use small keys so that the file stays quick.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

class OpenvpnContractTest : public ContractTest {
 protected:
  void PrepareScenario() override {
    UseFastOpenVpnKeys();
  }
};

TEST_F(OpenvpnContractTest, OpenvpnAnswersAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("openvpnEdit", "/openvpn", 400, Json{{"enabled", true}});
  api.Call("openvpnGenerateServer", "/openvpn/generate_server", 400, Json{{"server_common_name", "x"}});
  api.Call("openvpnGenerateCa", "/openvpn/generate_ca", 200,
           Json{{"ca_common_name", "Test CA"}, {"ca_country_name", "DE"}});
  WaitForStatusOK(token_);
  api.Call("openvpnGenerateServer", "/openvpn/generate_server", 200, Json{{"server_common_name", "vpn.test"}});
  api.Call("openvpnGenerateDh", "/openvpn/generate_dh", 200);
  api.Call("openvpnGenerateTa", "/openvpn/generate_ta", 200);
  api.Call("openvpnEdit", "/openvpn", 200, Json{{"enabled", true}});
  api.Call("openvpnInfo", "/openvpn/info", 200);
  api.Call("openvpnStatus", "/openvpn/status", 200);
  api.Call("openvpnConfig", "/openvpn/config", 200);
  api.Call("openvpnSettings", "/openvpn/settings", 200);
  api.Call("openvpnSettingsEdit", "/openvpn/settings", 200, Json{{"cipher", "AES-256-GCM"}});
  api.Call("openvpnSettingsEdit", "/openvpn/settings", 400, Json{{"cipher", "BF-CBC"}});
  api.Call("openvpnSettingsDefault", "/openvpn/settings/default", 200);

  api.Call("networkAdd", "/network", 200,
           Json{{"name", "office"}, {"address", "10.9.0.0/24"}, {"openvpn", {{"enabled", true}}}});
  WaitForStatusOK(token_);
  api.Call("clientAdd", "/client", 200, Json{{"name", "alice"}, {"network_name", "office"}});
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkOpenvpnInfo", "/network/office/openvpn/info", 200);
  api.Call("clientGet", "/client/alice", 200);
  api.Call("clientOpenvpnProfile", "/client/alice/openvpn/profile", 200);
  api.Call("clientOpenvpnRegenerate", "/client/alice/openvpn/regenerate", 200);
  // No certificate for a name without a client.
  api.Call("clientOpenvpnRegenerate", "/client/ghost/openvpn/regenerate", 404);
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "openvpn/pki/issued/ghost.crt"));
  EXPECT_FALSE(std::filesystem::exists(std::string(kPanelDataDir) + "openvpn/pki/private/ghost.key"));
  api.Call("openvpnOnline", "/openvpn/online", 200);
  api.Call("openvpnOnlineDelete", "/openvpn/online/ghost", 200);
  api.Call("openvpnClientProfile", "/openvpn/client_profile/alice", 200);
  api.Call("openvpnClientProfile", "/openvpn/client_profile/nobody", 400);
  api.Call("openvpnClients", "/openvpn/clients", 200);
  // With a network on OpenVPN the snapshot lists its server process.
  api.Call("diagnosticsInfo", "/diagnostics/info", 200);

  api.Call("clientDelete", "/client/alice", 200);
  api.Call("networkDelete", "/network/office", 200);
  WaitForStatusOK(token_);
  api.Call("openvpnEdit", "/openvpn", 200, Json{{"enabled", false}});
  api.Call("openvpnDeleteServer", "/openvpn/delete_server", 200);
  api.Call("openvpnDeleteCa", "/openvpn/delete_ca", 200);
  api.ExpectEveryOperationCalled({"OpenVPN"}, {});
  api.ExpectAnswered200({"clientOpenvpnProfile", "clientOpenvpnRegenerate"});
}

}  // namespace
}  // namespace corvatel::testing
