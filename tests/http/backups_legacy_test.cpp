// A data folder of the older layout (WireGuard servers and peers) converted
// by the real binary at start: the network and its client come up, the
// WireGuard link carries the peer, and the older folders are gone.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

// The commands end their output with a newline. It has to go, because the keys are pasted into
// JSON strings and into further shell commands.
std::string Key(const std::string& command) { return std::string(TrimSpace(Shell(command))); }

class BackupsLegacyTest : public ::testing::Test {
 protected:
  // The panel is stopped before the host's VPN state is cleared, so that it is not running while
  // its links are removed.
  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  std::optional<RunningPanel> panel_;
};

TEST_F(BackupsLegacyTest, OlderLayoutConvertsAtStartWithItsClients) {
  PrepareHost({});
  AddPublicUplink("203.0.113.30");
  AddGroup("readers", {"network:read", "client:read", "system_config:read"});
  AddUser({.username = "reader", .groups = {"readers"}});
  const std::string token = AddToken("reader");
  const std::string serverKey = Key("wg genkey");
  // Each public key is derived from its private key, so the stored pairs match and the peer can
  // later be recognised on the link by `peerPub`.
  const std::string serverPub = Key("echo " + serverKey + " | wg pubkey");
  const std::string peerKey = Key("wg genkey");
  const std::string peerPub = Key("echo " + peerKey + " | wg pubkey");
  // The key and the address are spliced between raw string pieces, so each piece has to open or
  // close the JSON quotes around them. Note that listen_port is text in this layout, not a number.
  WriteDataFile("servers/wireguard/office/office",
                R"({"name":"office","address":"10.7.0.0/24","listen_port":"51820","interface_name":"wg51820",)"
                R"("private_key":")" + serverKey + R"(","public_key":")" + serverPub +
                    R"(","external_ip":"203.0.113.30","dns_1":"1.1.1.1"})");
  WriteDataFile("peers/alice/alice", R"({"name":"alice","allowed_IPs":"10.7.0.2","wg_name":"office",)"
                                     R"("status":"enable","mangle":"1","private_key":")" +
                                         peerKey + R"(","public_key":")" + peerPub + R"("})");
  WriteDataFile("servers/IKEv2/IKEv2.conf", "{}");

  // The older files must all be in place by now, because the conversion takes place while the
  // panel starts.
  StartPanel(panel_, token);
  ApiAnswer network = Get("/network/office", token);
  ASSERT_EQ(network.status, 200) << network.raw;
  EXPECT_EQ(network.data()["address"], "10.7.0.0/24");
  ApiAnswer client = Get("/client/alice", token);
  ASSERT_EQ(client.status, 200) << client.raw;
  EXPECT_EQ(client.data()["network_name"], "office");
  // Seeing the key on the live interface shows that the converted client was applied to the link
  // and not merely stored.
  EXPECT_THAT(Shell("wg show wg51820 peers"), HasSubstr(peerPub));
  EXPECT_FALSE(FileExists(std::string(kPanelDataDir) + "servers"));
  EXPECT_FALSE(FileExists(std::string(kPanelDataDir) + "peers"));
  // The IKEv2 file has to survive the removal of servers/, under the lower-case folder ikev2.
  EXPECT_TRUE(FileExists(std::string(kPanelDataDir) + "ikev2/IKEv2.conf"));
}

}  // namespace
}  // namespace corvatel::testing
