/*
 * Checks the Influx line-protocol text that the metrics generator produces for one stored network
 * with two clients. The fixture puts the network into the global store and plants a canned answer
 * for the ipsec command. The test then generates the text, strips the timestamps and compares the
 * lines in order: one per client, one for the network, one for the host.
 */
#include "corvatel/logging/metrics.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "corvatel/networks/networks.h"
#include "support/recording_runner.h"
#include "support/sample_network.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::StartsWith;

Client ClientOf(const std::string& name, const std::string& ipv4, const std::string& status) {
  Client client;
  client.Name = ClientName::FromText(name);
  client.NetworkName = NetworkName::FromText("office");
  client.IPv4 = HostAddress::FromText(ipv4);
  client.Status = ClientStatus::FromText(status);
  return client;
}

// Each line without its timestamp.
std::vector<std::string> Series(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(text, '\n')) {
    // The timestamp follows the last space, so "a=1 count=1i 1700" becomes "a=1 count=1i". A line
    // without any space stays whole, because rfind then gives npos.
    if (!line.empty()) lines.push_back(line.substr(0, line.rfind(' ')));
  }
  return lines;
}

// A network with WireGuard and IKEv2 on; only IKEv2 reports a session.
class MetricsText : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path());
    Network nw = testing::WireGuardNetwork("office", "wg51820");
    nw.IKEv2.emplace();
    nw.IKEv2->Enabled = true;
    nw.Clients["alice"] = ClientOf("alice", "10.8.0.2", "enable");
    nw.Clients["bob"] = ClientOf("bob", "10.8.0.3", "disable");
    SNetworks.SetNetwork(nw);
    // One established session, named after alice, is the sole source of online_ikev2=1 below.
    runner_.Install("ipsec", [](const auto&, const auto&) {
      return std::string("ikev2-alice[1]: ESTABLISHED 5 minutes ago, 10.0.0.1[srv]...203.0.113.5[alice]\n");
    });
  }
  // The store outlives the fixture, so the network has to be taken out again.
  void TearDown() override { SNetworks.DeleteNetwork("office"); }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  testing::RecordingRunner runner_{{}};
  // Declared after the runner it refers to, and therefore destroyed before it.
  testing::ScopedHostRunner host_{runner_};
};

TEST_F(MetricsText, AClientOnlineOnlyOverIkev2CountsAsOnlineOnce) {
  const std::vector<std::string> lines = Series(GenerateInfluxMetrics());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "client,network=office,client=alice,status=1,online_wg=0,online_ikev2=1,online_openvpn=0,"
                      "transfer_rx=0,transfer_tx=0,download=0,upload=0 count=1i");
  EXPECT_EQ(lines[1], "client,network=office,client=bob,status=0,online_wg=0,online_ikev2=0,online_openvpn=0,"
                      "transfer_rx=0,transfer_tx=0,download=0,upload=0 count=1i");
  EXPECT_EQ(lines[2], "network,network=office,clients_total=2,clients_enabled=1,clients_online_wg=0,"
                      "clients_online_ikev2=1,clients_online_openvpn=0,wg_enabled=1,ikev2_enabled=1,openvpn_enabled=0 count=1i");
  // Only the beginning is compared; the firewall figures from fw_pre_rules on are left open.
  EXPECT_THAT(lines[3], StartsWith("system,networks=1,clients_total=2,clients_enabled=1,clients_online=1,fw_pre_rules="));
}

}  // namespace
}  // namespace corvatel
