// The reference entries of the WireGuard, OpenVPN and IKEv2 routes held
// against the running API: every operation called with a documented request,
// its answer checked against the documented status and schema. The
// certificate steps use small keys so that the file stays quick.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// Shortens the key work through the environment and, since the test starts IKEv2, also stops
// strongSwan at the end.
class VpnContractTest : public ContractTest {
 protected:
  void PrepareScenario() override {
    // A process inherits the environment as it stands at its start, so these values reach only
    // programs started after this point. With the algorithm set to ec, easy-rsa makes its
    // certificate keys on the curve; the key size of 1024 then counts for the DH parameters.
    setenv("EASYRSA_ALGO", "ec", 1);
    setenv("EASYRSA_CURVE", "prime256v1", 1);
    setenv("EASYRSA_KEY_SIZE", "1024", 1);
    // OpenSSL's security level 2 rejects DH parameters under 2048 bits, so the 1024-bit ones need
    // level 1. The stream is a temporary that closes at the end of this statement, so the file is
    // complete before OPENSSL_CONF names it.
    std::ofstream("/tmp/openssl-test.cnf") << "openssl_conf = openssl_init\n"
                                              "[openssl_init]\nssl_conf = ssl_sect\n"
                                              "[ssl_sect]\nsystem_default = system_default_sect\n"
                                              "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=1\n";
    setenv("OPENSSL_CONF", "/tmp/openssl-test.cnf", 1);
    setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
  }

  // The IPsec daemon is a process of its own and could outlive the test. The result of the stop is
  // not looked at, so a daemon that never started does not fail the teardown.
  void TearDown() override {
    ContractTest::TearDown();
    Shell("ipsec stop >/dev/null 2>&1");
  }
};

// Takes the three services through one life cycle: refused without certificates, set up, switched
// on, used by a shared network and client, then taken down in reverse. Most calls rely on the
// state left by earlier ones, so moving one can change its expected status.
TEST_F(VpnContractTest, VpnServicesAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("wireguardInfo", "/wireguard/info", 200);
  api.Call("wireguardStatus", "/wireguard/status", 200);
  api.Call("wireguardConfig", "/wireguard/config", 200);
  api.Call("wireguardEdit", "/wireguard", 200, Json{{"enabled", true}});
  api.Call("wireguardSettings", "/wireguard/settings", 200);
  api.Call("wireguardSettingsEdit", "/wireguard/settings", 200, Json{{"mtu", 1380}});
  api.Call("wireguardSettingsEdit", "/wireguard/settings", 400, Json{{"mtu", 10}});
  api.Call("wireguardSettingsDefault", "/wireguard/settings/default", 200);

  // Switching on needs the CA, the server certificate, the DH parameters and the TLS auth key.
  // None has been made yet, so this answers 400; the same call answers 200 once the four steps
  // below are done.
  api.Call("openvpnEdit", "/openvpn", 400, Json{{"enabled", true}});
  // There is no CA yet to sign a server certificate.
  api.Call("openvpnGenerateServer", "/openvpn/generate_server", 400, Json{{"server_common_name", "x"}});
  api.Call("openvpnGenerateCa", "/openvpn/generate_ca", 200,
           Json{{"ca_common_name", "Test CA"}, {"ca_country_name", "DE"}});
  // The CA has to be finished before the server certificate is requested from it.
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

  // The same rule as for OpenVPN: no switching on before the CA and the server certificate exist.
  api.Call("ikev2Edit", "/ikev2", 400, Json{{"enabled", true}});
  api.Call("ikev2GenerateCaRsa", "/ikev2/generate_ca_rsa", 200,
           Json{{"ca_common_name", "Test CA"}, {"ca_organization", "Corvatel Tests"}, {"ca_country_name", "DE"}});
  api.Call("ikev2GenerateServerRsa", "/ikev2/generate_server_rsa", 200,
           Json{{"server_domain", "vpn.example.com"}, {"server_ip", kContractAddress},
                {"server_common_name", "vpn.example.com"}, {"server_organization", "Corvatel Tests"}});
  api.Call("ikev2Edit", "/ikev2", 200, Json{{"enabled", true}});
  api.Call("ikev2Info", "/ikev2/info", 200);
  api.Call("ikev2Status", "/ikev2/status", 200);
  // The answer is kept because the CA is deleted further down, while its certificate is still
  // needed for the refused import.
  const Json ikev2 = api.Call("ikev2Config", "/ikev2/config", 200).data();
  api.Call("ikev2AdvancedSettings", "/ikev2/advanced_settings", 200);
  api.Call("ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings", 200, Json{{"charondebug_ike", 1}});
  // The value holds a space and a #, which begins a comment in ipsec.conf, so it cannot stand as a
  // proposal list.
  api.Call("ikev2AdvancedSettingsEdit", "/ikev2/advanced_settings", 400, Json{{"esp", "aes256 #x"}});
  api.Call("ikev2AdvancedSettingsDefault", "/ikev2/advanced_settings/default", 200);

  // One network carries all three services, so the single client alice can answer the profile and
  // client calls of each.
  api.Call("networkAdd", "/network", 200,
           Json{{"name", "office"}, {"address", "10.9.0.0/24"}, {"wireguard", {{"enabled", true}}},
                {"openvpn", {{"enabled", true}}}, {"ikev2", {{"enabled", true}}}});
  WaitForStatusOK(token_);
  api.Call("clientAdd", "/client", 200, Json{{"name", "alice"}, {"network_name", "office"}});
  api.Call("networkGet", "/network/office", 200);
  api.Call("networkOpenvpnInfo", "/network/office/openvpn/info", 200);
  api.Call("networkIkev2Info", "/network/office/ikev2/info", 200);
  api.Call("clientGet", "/client/alice", 200);
  api.Call("clientOpenvpnProfile", "/client/alice/openvpn/profile", 200);
  api.Call("clientOpenvpnRegenerate", "/client/alice/openvpn/regenerate", 200);
  api.Call("clientIkev2Profile", "/client/alice/ikev2/profile", 200);
  api.Call("wireguardOnline", "/wireguard/online", 200);
  api.Call("wireguardClients", "/wireguard/clients", 200);
  api.Call("openvpnOnline", "/openvpn/online", 200);
  // No client is named ghost; ending the session of a name that is not online still answers 200.
  api.Call("openvpnOnlineDelete", "/openvpn/online/ghost", 200);
  api.Call("openvpnClientProfile", "/openvpn/client_profile/alice", 200);
  api.Call("openvpnClients", "/openvpn/clients", 200);
  api.Call("ikev2Online", "/ikev2/online", 200);
  api.Call("ikev2OnlineDelete", "/ikev2/online/ghost", 200);
  api.Call("ikev2Clients", "/ikev2/clients", 200);

  api.Call("clientDelete", "/client/alice", 200);
  // OpenVPN and IKEv2 are taken off the network before the services themselves are switched off
  // and their certificates deleted.
  api.Call("networkEdit", "/network/office", 200,
           Json{{"openvpn", {{"enabled", false}}}, {"ikev2", {{"enabled", false}}}});
  WaitForStatusOK(token_);
  api.Call("openvpnEdit", "/openvpn", 200, Json{{"enabled", false}});
  // The server certificate goes before the CA that signed it, the reverse of how they were made.
  api.Call("openvpnDeleteServer", "/openvpn/delete_server", 200);
  api.Call("openvpnDeleteCa", "/openvpn/delete_ca", 200);
  api.Call("ikev2Edit", "/ikev2", 200, Json{{"enabled", false}});
  api.Call("ikev2DeleteServerRsa", "/ikev2/delete_server_rsa", 200);
  api.Call("ikev2DeleteCaRsa", "/ikev2/delete_ca_rsa", 200);
  // The check comes first because reading a missing key from a const Json is undefined. Without a
  // ca_cert in the kept answer, the refused import is left out.
  if (ikev2.is_object() && ikev2.contains("ca_cert")) {
    // A CA certificate without its private key could sign nothing, so it is refused.
    api.Call("ikev2ImportCaRsa", "/ikev2/import_ca_rsa", 400, Json{{"ca_cert", ikev2["ca_cert"]}});
  }
  // Makes a self-signed CA for the accepted import; -nodes leaves the key unencrypted, so no
  // passphrase is needed to read it.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout /tmp/ca.key -out /tmp/ca.crt -days 30 -subj /CN=Imported");
  api.Call("ikev2ImportCaRsa", "/ikev2/import_ca_rsa", 200,
           Json{{"ca_cert", Shell("cat /tmp/ca.crt")}, {"ca_key", Shell("cat /tmp/ca.key")}});
  // Nothing is excepted for the three services, so an operation added to the reference of one of
  // them needs a call in this test.
  api.ExpectEveryOperationCalled({"WireGuard", "OpenVPN", "IKEv2"}, {});
  api.ExpectAnswered200({"clientOpenvpnProfile", "clientOpenvpnRegenerate"});
}

}  // namespace
}  // namespace corvatel::testing
