// The reference entries of the IKEv2 routes, and of the client routes that
// need IKEv2, held against the running API: every operation called with a
// documented request, its answer checked against the documented status and
// schema. The certificates use small keys so that the file stays quick.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// The scenario follows IKEv2 from a host without certificates to a working setup and back again.
// Certificates are generated, the service is enabled, and a network with one client is added so
// that the dependent routes have something to answer about. Everything is then taken down in
// reverse order, which frees the CA to be deleted and replaced by an imported one. The fixture
// sets the key size beforehand and stops ipsec afterwards.
class Ikev2ContractTest : public ContractTest {
 protected:
  // The final 1 makes setenv replace a value that is already set. This has to happen before the
  // generate calls, which create the keys.
  void PrepareScenario() override { setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1); }

  void TearDown() override {
    ContractTest::TearDown();
    // Stops ipsec after the base teardown; its output is dropped because the result does not
    // matter here.
    Shell("ipsec stop >/dev/null 2>&1");
  }
};

TEST_F(Ikev2ContractTest, Ikev2AnswersAsDocumented) {
  ContractCaller& api = *api_;
  // Enabling is refused while there are no certificates. The same body is accepted below once the
  // CA and server certificates exist.
  api.Call("ikev2Edit", "/ikev2", 400, Json{{"enabled", true}});
  api.Call("ikev2GenerateCaRsa", "/ikev2/generate_ca_rsa", 200,
           Json{{"ca_common_name", "Test CA"}, {"ca_organization", "Corvatel Tests"}, {"ca_country_name", "DE"}});
  api.Call("ikev2GenerateServerRsa", "/ikev2/generate_server_rsa", 200,
           Json{{"server_domain", "vpn.example.com"}, {"server_ip", kContractAddress},
                {"server_common_name", "vpn.example.com"}, {"server_organization", "Corvatel Tests"}});
  api.Call("ikev2Edit", "/ikev2", 200, Json{{"enabled", true}});
  api.Call("ikev2Info", "/ikev2/info", 200);
  api.Call("ikev2Status", "/ikev2/status", 200);
  // Kept because the CA certificate is needed again after the CA has been deleted; by then the API
  // could no longer supply it.
  const Json ikev2 = api.Call("ikev2Config", "/ikev2/config", 200).data();
  api.Call("ikev2AdvancedSettings", "/ikev2/advanced_settings", 200);
  api.Call("ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings", 200, Json{{"charondebug_ike", 1}});
  // The value holds a space and a # after the cipher name, and must be refused.
  api.Call("ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings", 400, Json{{"esp", "aes256 #x"}});
  api.Call("ikev2AdvancedSettingsDefault", "/ikev2/advanced_settings/default", 200);

  api.Call("networkAdd", "/network", 200,
           Json{{"name", "office"}, {"address", "10.9.0.0/24"}, {"ikev2", {{"enabled", true}}}});
  WaitForStatusOK(token_);
  api.Call("clientAdd", "/client", 200, Json{{"name", "alice"}, {"network_name", "office"}});
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkIkev2Info", "/network/office/ikev2/info", 200);
  api.Call("clientIkev2Profile", "/client/alice/ikev2/profile", 200);
  api.Call("ikev2Online", "/ikev2/online", 200);
  // No client called ghost exists, yet disconnecting it answers 200.
  api.Call("ikev2OnlineDelete", "/ikev2/online/ghost", 200);
  api.Call("ikev2Clients", "/ikev2/clients", 200);

  // Takes things down in the reverse of their creation: the client, its network, the service, the
  // server certificate and last the CA that signed it.
  api.Call("clientDelete", "/client/alice", 200);
  api.Call("networkDelete", "/network/office", 200);
  WaitForStatusOK(token_);
  api.Call("ikev2Edit", "/ikev2", 200, Json{{"enabled", false}});
  api.Call("ikev2DeleteServerRsa", "/ikev2/delete_server_rsa", 200);
  api.Call("ikev2DeleteCaRsa", "/ikev2/delete_ca_rsa", 200);
  api.Call("ikev2DeleteCaRsa", "/ikev2/delete_ca_rsa", 400);
  // The certificate saved earlier is sent without its key, so the import is refused.
  api.Call("ikev2ImportCaRsa", "/ikev2/import_ca_rsa", 400, Json{{"ca_cert", ikev2.value("ca_cert", "")}});
  // Makes a self-signed certificate outside the API. With -nodes the key is written unencrypted,
  // so the file can be sent as it is, without a passphrase.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout /tmp/ca.key -out /tmp/ca.crt -days 30 -subj /CN=Imported");
  api.Call("ikev2ImportCaRsa", "/ikev2/import_ca_rsa", 200,
           Json{{"ca_cert", Shell("cat /tmp/ca.crt")}, {"ca_key", Shell("cat /tmp/ca.key")}});
  api.ExpectEveryOperationCalled({"IKEv2"}, {});
}

}  // namespace
}  // namespace corvatel::testing
