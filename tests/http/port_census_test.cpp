// One census of the host's ports, checked and taken in one step, whatever
// door a port comes through: a network's add and edit, the forward route,
// IKEv2's switch and its server certificate, and the next-port suggestion
// of OpenVPN, whose servers never share a port number whatever their
// transports (a server's device is named after its port). A refused request
// leaves the host as it was (the NAT rules,
// the listening UDP sockets and their processes, the stored files); two
// doors racing for one port never both store it.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNetwork[] = "ov";
constexpr char kClient[] = "c1";

Json Forward(const std::string& protocol, int dstPort, int toPort) {
  return {{"protocol", protocol}, {"dst_port", dstPort}, {"to_client", kClient}, {"to_port", toPort}};
}

// A request and the refusal it must get.
struct Refusal {
  const char* what;
  std::string method;
  std::string target;
  Json body;
  std::string field;
  std::string message;
};

class PortCensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    token_ = StartOpenVpnPanel(panel_);
    ASSERT_NO_FATAL_FAILURE(AddServingNetworkWithClient(token_, kNetwork, kClient));
    openvpnPort_ = Stored()["openvpn"]["port"].get<int>();
  }

  void TearDown() override {
    panel_.reset();
    Shell("ipsec stop >/dev/null 2>&1");
    ClearVpnHostState();
  }

  Json Stored(const std::string& name = kNetwork) { return Get("/network/" + name, token_).data(); }

  // The DNAT rules, the UDP listeners with their processes, and the stored
  // networks and IKEv2 record.
  static std::string HostState() {
    return Shell("iptables-save -t nat | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'") + Shell("ss -lunpH | sort") +
           Shell("pgrep -a 'openvpn|charon' | sort") +
           Shell("cd " + std::string(kPanelDataDir) + " && find networks ikev2 -type f | sort | xargs md5sum");
  }

  void ExpectRefusals(const std::vector<Refusal>& cases) {
    const std::string before = HostState();
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.what);
      ApiAnswer answer = CallApi(c.method, c.target, token_, c.body.dump());
      EXPECT_EQ(answer.status, 400) << answer.raw;
      EXPECT_THAT(answer.message(), StartsWith(c.message));
      EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
      EXPECT_TRUE(answer.fields().contains(c.field)) << answer.raw;
      WaitForStatusOK(token_);
      EXPECT_EQ(HostState(), before);
    }
  }

  ApiAnswer AddForward(int port) {
    return Post(std::string("/network/") + kNetwork + "/port_forwarding", token_, Forward("udp", port, port));
  }

  bool ForwardStored(int port) {
    return Get(std::string("/network/") + kNetwork + "/port_forwarding", token_)
        .data()
        .contains(std::to_string(port) + "_udp");
  }

  bool IKEv2On() { return Get("/ikev2/config", token_).data()["enabled"].get<bool>(); }

  void MakeIKEv2CA() {
    ASSERT_EQ(
        Put("/ikev2/generate_ca_rsa", token_, {{"ca_common_name", "Test CA"}, {"ca_organization", "Tests"}}).status,
        200);
  }

  // The outcome of two doors raced for udp 500: never both stored, and the
  // one refused is refused for the port. The forward (if stored) is gone
  // afterwards.
  void ExpectOneOf(const ApiAnswer& ikev2, const ApiAnswer& forward, int attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const bool on = IKEv2On();
    const bool forwarded = ForwardStored(500);
    EXPECT_FALSE(on && forwarded) << "IKEv2 switched on and udp 500 forwarded to a client\n"
                                  << ikev2.raw << "\n"
                                  << forward.raw << "\n"
                                  << Shell("iptables-save -t nat | grep 'dport 500'");
    if (ikev2.status != 200) {
      EXPECT_THAT(ikev2.message(), StartsWith("Port 500 already in use by Port forward"));
    }
    if (forward.status != 200) {
      EXPECT_THAT(forward.message(), StartsWith("Destination port already in use by IKEv2 (fixed)"));
    }
    if (forwarded) {
      EXPECT_EQ(Delete(std::string("/network/") + kNetwork + "/port_forwarding/500/udp", token_).status, 200);
    }
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
  int openvpnPort_ = 0;
};

// The server certificate's key takes long to make; a forward of udp 500
// sent meanwhile, early or late, is either refused or makes the
// certificate's switch refused.
TEST_F(PortCensusTest, TheServerCertificateAndAForwardOf500AreNeverBothTaken) {
  MakeIKEv2CA();
  const Json server = {{"server_domain", "vpn.example.com"},
                       {"server_ip", "203.0.113.10"},
                       {"server_common_name", "vpn.example.com"},
                       {"server_organization", "Tests"}};
  for (int attempt = 0; attempt < 8; ++attempt) {
    ApiAnswer generated;
    std::thread generate([&] { generated = Put("/ikev2/generate_server_rsa", token_, server); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 50 * attempt));
    const ApiAnswer forwarded = AddForward(500);
    generate.join();
    ExpectOneOf(generated, forwarded, attempt);
    if (generated.status == 200) {
      ASSERT_EQ(Delete("/ikev2/delete_server_rsa", token_).status, 200);
    }
    ASSERT_FALSE(IKEv2On());
  }
}

TEST_F(PortCensusTest, TheIKEv2SwitchAndAForwardOf500AreNeverBothTaken) {
  MakeIKEv2CA();
  ASSERT_EQ(Put("/ikev2/generate_server_rsa", token_,
                {{"server_domain", "vpn.example.com"},
                 {"server_ip", "203.0.113.10"},
                 {"server_common_name", "vpn.example.com"},
                 {"server_organization", "Tests"}})
                .status,
            200);
  // The two requests meet within a few milliseconds, one or the other
  // sent first by 0 to 4 ms.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_EQ(Put("/ikev2", token_, {{"enabled", false}}).status, 200);
    const auto lead = std::chrono::milliseconds(attempt / 2);
    std::atomic<bool> go{false};
    ApiAnswer switched;
    std::thread turnOn([&] {
      while (!go) std::this_thread::yield();
      if (attempt % 2 == 1) std::this_thread::sleep_for(lead);
      switched = Put("/ikev2", token_, {{"enabled", true}});
    });
    go = true;
    if (attempt % 2 == 0) std::this_thread::sleep_for(lead);
    const ApiAnswer forwarded = AddForward(500);
    turnOn.join();
    ExpectOneOf(switched, forwarded, attempt);
  }
}

// With WireGuard of another network on 65535 and the search starting there,
// no port is left: the add is refused on the port, and nothing starts.
TEST_F(PortCensusTest, AnOpenVpnNetworkWithNoPortLeftIsRefusedOnItsPort) {
  ApiAnswer top = Post("/network", token_,
                       {{"name", "top"}, {"address", "10.31.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "65535"}}}});
  ASSERT_EQ(top.status, 200) << top.raw;
  WaitForStatusOK(token_);
  ApiAnswer start = Put("/openvpn/settings", token_, {{"port_start", 65535}});
  ASSERT_EQ(start.status, 200) << start.raw;
  ExpectRefusals({{"an add that leaves the port to the panel",
                   "POST",
                   "/network",
                   {{"name", "late"}, {"address", "10.32.0.0/24"}, {"openvpn", {{"enabled", true}}}},
                   "openvpn.port",
                   "No free OpenVPN port from 65535 to 65535"}});
}

// The network's own forward holds its port, for its transport, as any other
// forward does: a server moved there is refused, never answered 200 with
// the old port kept.
TEST_F(PortCensusTest, AnEditCannotMoveAServerOntoItsOwnForward) {
  ASSERT_EQ(Post(std::string("/network/") + kNetwork + "/port_forwarding", token_, Forward("udp", 51900, 80)).status,
            200);
  const Json before = Stored();
  const std::string target = std::string("/network/") + kNetwork;
  ExpectRefusals({
      {"WireGuard onto the forward",
       "PUT",
       target,
       {{"wireguard", {{"listen_port", "51900"}}}},
       "wireguard.listen_port",
       "WireGuard port already in use by Port forward (network: ov)"},
      {"OpenVPN onto the forward",
       "PUT",
       target,
       {{"openvpn", {{"port", 51900}}}},
       "openvpn.port",
       "OpenVPN port already in use by Port forward (network: ov)"},
  });
  EXPECT_EQ(Stored(), before);
}

// The next OpenVPN port of an add passes over the WireGuard port the same
// request takes: both servers listen, each on its own port.
TEST_F(PortCensusTest, AnAddsNextOpenVpnPortPassesOverItsOwnWireGuardPort) {
  const int next = openvpnPort_ + 1;
  const std::string wireguard = std::to_string(next);
  const std::string openvpn = std::to_string(next + 1);
  const std::string before = Shell("ss -lunpH");
  ASSERT_THAT(before, Not(HasSubstr(":" + wireguard + " ")));
  ApiAnswer added = Post("/network", token_,
                         {{"name", "pair"},
                          {"address", "10.33.0.0/24"},
                          {"wireguard", {{"enabled", true}, {"listen_port", wireguard}}},
                          {"openvpn", {{"enabled", true}}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token_);
  const Json pair = Stored("pair");
  EXPECT_EQ(pair["wireguard"]["listen_port"], wireguard);
  EXPECT_EQ(pair["openvpn"]["port"], next + 1);
  const std::string after = Shell("ss -lunpH");
  EXPECT_THAT(after, HasSubstr(":" + wireguard + " "));
  EXPECT_THAT(after, HasSubstr(":" + openvpn + " "));
  EXPECT_THAT(Shell("ss -lunpH sport = :" + openvpn), HasSubstr("openvpn"));
}

// The TCP server of a network beside the UDP one of `ov`: both would make
// the device ovpn<port>, so the TCP server is given a port of its own, left
// to the panel or asked for, on an add and on an edit, and runs; a restore
// that brings the two onto one port is refused naming the holder. A
// WireGuard port equal to the TCP server's is another socket and another
// device: it is kept.
TEST_F(PortCensusTest, OpenVpnServersOfBothTransportsNeverShareAPort) {
  auto tcpServerRuns = [](int port) {
    return Shell("ss -ltnpH sport = :" + std::to_string(port)).find("openvpn") != std::string::npos;
  };
  const Json tcp = {{"enabled", true}, {"proto", "tcp"}};
  Json asked = tcp;
  asked["port"] = openvpnPort_;
  int port = 0;
  for (const auto& [name, address, openvpn] :
       {std::tuple{"ovtcp", "10.35.0.0/24", tcp}, std::tuple{"ovasked", "10.36.0.0/24", asked}}) {
    SCOPED_TRACE(name);
    ApiAnswer added = Post("/network", token_, {{"name", name}, {"address", address}, {"openvpn", openvpn}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
    port = Stored(name)["openvpn"]["port"].get<int>();
    EXPECT_NE(port, openvpnPort_);
    EXPECT_TRUE(tcpServerRuns(port)) << Shell("ss -ltnpH");
  }
  ApiAnswer moved = Put("/network/ovasked", token_, {{"openvpn", asked}});
  ASSERT_EQ(moved.status, 200) << moved.raw;
  WaitForStatusOK(token_);
  const int edited = Stored("ovasked")["openvpn"]["port"].get<int>();
  EXPECT_NE(edited, openvpnPort_);
  EXPECT_TRUE(tcpServerRuns(edited)) << Shell("ss -ltnpH");

  ApiAnswer beside = Post("/network", token_,
                          {{"name", "wgtcp"},
                           {"address", "10.37.0.0/24"},
                           {"wireguard", {{"enabled", true}, {"listen_port", std::to_string(edited)}}}});
  ASSERT_EQ(beside.status, 200) << beside.raw;
  WaitForStatusOK(token_);
  EXPECT_EQ(Shell("wg show wg" + std::to_string(edited) + " listen-port"), std::to_string(edited) + "\n");
  EXPECT_TRUE(tcpServerRuns(edited));

  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  Json clash;
  for (const auto& [entry, content] : made) {
    if (entry == "networks/ovtcp/ovtcp") clash = Json::parse(content);
  }
  ASSERT_TRUE(clash.is_object());
  clash["openvpn"]["port"] = openvpnPort_;
  const std::string before = HostState();
  ApiAnswer uploaded = UploadArchive(token_, "clash.zip", PackArchive(made, {{"networks/ovtcp/ovtcp", clash.dump()}}));
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
  ApiAnswer restored = Put("/backups/restore", token_, {{"backup_name", "clash.zip"}});
  EXPECT_EQ(restored.status, 400) << restored.raw;
  // The networks are checked in name order: ov meets ovtcp on its port.
  EXPECT_EQ(restored.message(), "networks/ov/ov: OpenVPN port already in use by OpenVPN (network: ovtcp)");
  WaitForStatusOK(token_);
  EXPECT_EQ(HostState(), before);
}

// The UDP port the kernel gave an upstream's link is held: no network's
// WireGuard nor a forward may take it.
TEST_F(PortCensusTest, AnUpstreamLinksPortIsHeld) {
  const std::string key = std::string(TrimSpace(Shell("wg genkey")));
  const std::string far = std::string(TrimSpace(Shell("wg genkey | wg pubkey")));
  ApiAnswer created = Post("/upstream/wg", token_,
                           {{"name", "far"},
                            {"enabled", false},
                            {"endpoint", "198.51.100.2:51900"},
                            {"public_key", far},
                            {"private_key", key},
                            {"address", "10.200.0.2/24"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  ApiAnswer connected = CallApi("PUT", "/upstream/wg/far/connect", token_);
  ASSERT_EQ(connected.status, 200) << connected.raw;
  const int port = std::stoi(std::string(TrimSpace(Shell("wg show wgup0 listen-port"))));
  ASSERT_GT(port, 0);
  const std::string owner = "Upstream (upstream: far)";
  ExpectRefusals({
      {"a network's WireGuard",
       "POST",
       "/network",
       {{"name", "lab"}, {"address", "10.34.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", std::to_string(port)}}}},
       "wireguard.listen_port",
       "WireGuard port already in use by " + owner},
      {"a forward",
       "POST",
       std::string("/network/") + kNetwork + "/port_forwarding",
       Forward("udp", port, 80),
       "dst_port",
       "Destination port already in use by " + owner},
  });
}

}  // namespace
}  // namespace corvatel::testing
