// A WireGuard upstream of the real binary connected to a remote WireGuard
// server, and a network routed out through it. The remote server is
// wireguard-go in a second network namespace of the sandbox ("far"),
// reached over a veth pair; the panel's own tunnel is wireguard-go too
// (tests/sandbox/fakebin/ip).
//
//   sandbox: cvt0 198.51.100.1  <-veth->  far: cvt0p 198.51.100.2
//            wgup0 10.200.0.2/24  <-tunnel->     wgfar 10.200.0.1/24
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/strings.h"
#include "corvatel/wireguard/upstreams.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

constexpr int kFarPort = 51900;

std::string Key() { return std::string(TrimSpace(Shell("wg genkey"))); }
std::string PublicOf(const std::string& key) { return std::string(TrimSpace(Shell("echo " + key + " | wg pubkey"))); }

class UpstreamTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("operators", {"upstream:read", "upstream:write", "upstream:delete", "network:read", "network:write",
                           "network:delete", "system_config:read"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    AddPublicUplink("203.0.113.7");
    StartFarServer();
    // The sandbox has no resolver: `wg` would retry a name for minutes
    // before it gives up. The panel inherits this.
    setenv("WG_ENDPOINT_RESOLUTION_RETRIES", "0", 1);
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("ip netns exec far ip link del wgfar 2>/dev/null; ip netns del far 2>/dev/null;"
          " ip link del cvt0 2>/dev/null");
    ClearVpnHostState();
  }

  // The remote end: its own key, and this host's key as its only peer, once
  // the test has made that.
  void StartFarServer() {
    Shell("ip netns add far && ip link add cvt0 type veth peer name cvt0p && ip link set cvt0p netns far"
          " && ip address add 198.51.100.1/24 dev cvt0 && ip link set cvt0 up"
          " && ip netns exec far ip link set lo up"
          " && ip netns exec far ip address add 198.51.100.2/24 dev cvt0p"
          " && ip netns exec far ip link set cvt0p up"
          " && ip netns exec far wireguard-go wgfar </dev/null >/dev/null 2>&1");
    far_key_ = Key();
    Shell("umask 077 && echo " + far_key_ + " > /tmp/far.key");
    Shell("ip netns exec far wg set wgfar listen-port " + std::to_string(kFarPort) +
          " private-key /tmp/far.key"
          " && ip netns exec far ip address add 10.200.0.1/24 dev wgfar"
          " && ip netns exec far ip link set wgfar up");
  }

  void AllowOnFarServer(const std::string& public_key) {
    Shell("ip netns exec far wg set wgfar peer " + public_key + " allowed-ips 10.200.0.2/32");
  }

  // A network name whose upstream table ranks before the main table's
  // rule (priority 32766), so that its traffic is routed by that table.
  // Sends a few datagrams to the far end's tunnel address, from `source`
  // when given (the sandbox has no ping).
  static void SendToFarEnd(const std::string& source = "") {
    Shell("/usr/bin/python3 -c \"import socket, time\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.bind(('" + source + "', 0))\n"
          "for _ in range(10):\n"
          "    s.sendto(b'x', ('10.200.0.1', 9))\n"
          "    time.sleep(0.3)\n\"");
  }

  // Listens on the far end for one datagram; FarSenderSeen gives its source.
  static void ListenOnFarEnd() {
    Shell("ip netns exec far /usr/bin/python3 -c \"import socket\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.bind(('10.200.0.1', 9))\n"
          "s.settimeout(30)\n"
          "print(s.recvfrom(16)[1][0], flush=True)\" > /tmp/far-seen 2>&1 &");
  }

  static std::string FarSenderSeen() {
    for (int i = 0; i < 100; ++i) {
      std::string seen = std::string(TrimSpace(Shell("cat /tmp/far-seen")));
      if (!seen.empty()) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  static std::string NameWithEarlyTable() {
    for (const std::string name : {"office", "branch", "depot", "lab", "studio", "annex", "yard", "works"}) {
      if (UpstreamRoutingTable(name) < 32766) return name;
    }
    return "";
  }

  std::string token_;
  std::string far_key_;
  std::optional<RunningPanel> panel_;
};

// `wg set` refuses an endpoint whose name does not resolve: the connect
// answers that, not success.
TEST_F(UpstreamTunnelTest, AConnectWhoseWgSetFailsAnswersAnError) {
  ApiAnswer created = Post("/upstream/wg", token_,
                           {{"name", "lost"},
                            {"enabled", false},
                            {"endpoint", "nowhere.invalid:" + std::to_string(kFarPort)},
                            {"public_key", PublicOf(far_key_)},
                            {"private_key", Key()},
                            {"address", "10.200.0.2/24"}});
  ASSERT_EQ(created.status, 200) << created.raw;

  ApiAnswer connect = CallApi("PUT", "/upstream/wg/lost/connect", token_);
  EXPECT_EQ(connect.status, 500) << connect.raw;
  EXPECT_THAT(connect.message(), ::testing::StartsWith("Could not connect the upstream lost: wg set wgup"));
  EXPECT_EQ(Get("/upstream/wg/lost", token_).data()["status"], "disconnected");
}

TEST_F(UpstreamTunnelTest, ANetworkLeavesThroughAConnectedUpstream) {
  const std::string key = Key();
  AllowOnFarServer(PublicOf(key));
  ApiAnswer created = Post("/upstream/wg", token_,
                           {{"name", "far"},
                            {"enabled", false},
                            {"endpoint", "198.51.100.2:" + std::to_string(kFarPort)},
                            {"public_key", PublicOf(far_key_)},
                            {"private_key", key},
                            {"address", "10.200.0.2/24"},
                            {"persistent_keepalive", 0}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(Get("/upstream/wg/far", token_).data()["status"], "disconnected");

  ASSERT_EQ(CallApi("PUT", "/upstream/wg/far/connect", token_).raw, R"({"success":true})");
  EXPECT_THAT(Shell("ip -o address show dev wgup0"), HasSubstr("10.200.0.2/24"));
  EXPECT_EQ(Get("/upstream/wg/far", token_).data()["status"], "no_handshake");
  SendToFarEnd();
  const Json connected = Get("/upstream/wg/far/status", token_).data();
  EXPECT_EQ(connected["status"], "connected") << connected;
  EXPECT_GT(connected["latest_handshake"].get<int64_t>(), 0);
  EXPECT_GT(connected["transfer_rx"].get<int64_t>(), 0);

  // A network on the upstream: its subnet is routed by its own table, whose
  // default route is the tunnel, and leaves with the tunnel's address.
  const std::string name = NameWithEarlyTable();
  ASSERT_FALSE(name.empty());
  ApiAnswer network = Post("/network", token_,
                           {{"name", name}, {"upstream", "far"}, {"address", "10.0.0.0/24"},
                            {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  WaitForStatusOK(token_);
  const std::string table = std::to_string(UpstreamRoutingTable(name));
  EXPECT_THAT(Shell("ip rule show"), HasSubstr("from 10.0.0.0/24 lookup " + table));
  EXPECT_THAT(Shell("ip route show table " + table), HasSubstr("default dev wgup0"));
  EXPECT_THAT(Shell("iptables-save -t nat"), HasSubstr("-s 10.0.0.0/24 -o wgup0"));
  EXPECT_THAT(Shell("iptables-save -t nat"), HasSubstr("-j SNAT --to-source 10.200.0.2"));
  // A datagram from the network's gateway address crosses the tunnel and
  // arrives with the tunnel's address.
  ListenOnFarEnd();
  SendToFarEnd("10.0.0.1");
  EXPECT_EQ(FarSenderSeen(), "10.200.0.2");

  ApiAnswer refused = Delete("/upstream/wg/far", token_);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.message(), "Cannot delete: used by network " + name);
  EXPECT_EQ(Get("/upstream/wg/far", token_).status, 200);

  ASSERT_EQ(CallApi("PUT", "/upstream/wg/far/disconnect", token_).raw, R"({"success":true})");
  EXPECT_EQ(Shell("ip link show wgup0 2>/dev/null"), "");
  EXPECT_EQ(Get("/upstream/wg/far", token_).data()["status"], "disconnected");
}

}  // namespace
}  // namespace corvatel::testing
