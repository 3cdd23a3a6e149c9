// A WireGuard device set up from the configuration the panel hands out
// (the one-time-link page's QR image, or the API's text), with the
// userspace WireGuard (wireguard-go) the sandbox uses for every WireGuard
// link: it resolves names through the panel's DNS server at the gateway,
// and reaches the internet through the panel, over
// IPv4 with the panel's address and over IPv6 with its own address of the
// network's prefix, and loses the tunnel at once when its client is
// disabled or deleted (the panel removes the peer from the link).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/real_device.h"
#include "support/qr_reading.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "Key = value" lines of a configuration text, by key.
std::map<std::string, std::string> ConfigValues(const std::string& text) {
  std::map<std::string, std::string> values;
  for (const std::string& line : SplitString(text, '\n')) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[std::string(TrimSpace(line.substr(0, equals)))] = std::string(TrimSpace(line.substr(equals + 1)));
  }
  return values;
}

std::string WithoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

class RealDeviceWireguardTest : public RealDeviceTest {
 protected:
  void AddHome(const Json& extra = Json::object()) {
    Json body = {{"name", "home"}, {"address", "10.20.0.0/24"}, {"wireguard", {{"enabled", true}}}};
    body.update(extra);
    ApiAnswer network = Post("/network", token_, body);
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
  }

  // What wg-quick would do with the text, by hand: the link with the
  // key, the peer and the addresses, and every route through it but the
  // one to the server itself, on the device in namespace `ns` whose router
  // is `gateway`.
  static void ConnectDevice(const std::string& configText, const std::string& ns = "dev",
                            const std::string& gateway = "192.0.2.1") {
    std::map<std::string, std::string> config = ConfigValues(configText);
    const std::string key = "/tmp/" + ns + "-wg.key";
    // wireguard-go's control socket is named by the link in the one
    // /var/run/wireguard of every namespace: each device's link has its own.
    const std::string link = "wg" + ns;
    std::ofstream(key) << config["PrivateKey"] << "\n";
    const std::string endpoint = config["Endpoint"];
    const std::string server = endpoint.substr(0, endpoint.rfind(':'));
    const auto on = [&](const std::string& command) { Shell("ip netns exec " + ns + " " + command); };
    on("wireguard-go " + link + " </dev/null >/dev/null 2>&1");
    on("wg set " + link + " private-key " + key + " peer " + config["PublicKey"] + " endpoint " + endpoint +
       " allowed-ips " + WithoutBlanks(config["AllowedIPs"]) + " persistent-keepalive 5");
    for (const std::string& address : SplitString(config["Address"], ',')) {
      on("ip address add " + std::string(TrimSpace(address)) + " dev " + link + " nodad");
    }
    on("ip link set " + link + " up");
    on("ip route add " + server + "/32 via " + gateway);
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      on("ip route add " + std::string(half) + " dev " + link);
    }
  }
};

// The text a QR image of the page holds, as a phone's camera reads it.
std::string QrText(const std::string& base64) {
  std::ofstream("/tmp/page-qr.b64") << base64;
  Shell("base64 -d /tmp/page-qr.b64 > /tmp/page-qr.png");
  return ReadQrImage("/tmp/page-qr.png");
}

// The configuration comes from the link page alone: the phone scans the QR
// image, which holds the text the page shows and the file it saves, byte
// for byte. The DNS server the configuration names, the gateway, is the
// panel's resolver.
TEST_F(RealDeviceWireguardTest, DeviceReachesTheInternetThroughThePanelUntilDisabledOrDeleted) {
  ServeStaticRecord();
  AddHome({{"address_wireguard", "10.20.0.1"}, {"dns_1", "10.20.0.1"}, {"dns_2", ""}});
  AddClient("home", "phone");
  const std::optional<PageSection> page = LinkPageSection("phone", "WireGuard");
  ASSERT_TRUE(page.has_value());
  ASSERT_FALSE(page->configText.empty());
  EXPECT_EQ(QrText(page->qrBase64), page->configText);
  ASSERT_EQ(page->downloads.size(), 1u);
  EXPECT_EQ(page->downloads.begin()->second, page->configText);
  ConnectDevice(QrText(page->qrBase64));

  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  EXPECT_EQ(ConfigValues(page->configText)["DNS"], "10.20.0.1");
  EXPECT_EQ(ResolvedOnDevice("10.20.0.1"), std::string(kStaticAnswer) + "\n");
  EXPECT_TRUE(WaitUntil([&] { return !OnlineRow("phone", "WireGuard").is_null(); }, 10))
      << Get("/client/online", token_).raw;

  // Disabling removes the peer from the link: the next datagram goes nowhere.
  ApiAnswer disabled = SetStatus("phone", "disable");
  EXPECT_EQ(disabled.status, 200) << disabled.raw;
  EXPECT_EQ(SenderSeenByInternet(), "");
  EXPECT_TRUE(OnlineRow("phone", "WireGuard").is_null());

  // The peer is back at once; the device uses it again once it noticed
  // its session went unanswered and made a new handshake (about 15 s).
  ASSERT_EQ(SetStatus("phone", "enable").status, 200);
  EXPECT_EQ(SenderSeenByInternetEventually(kPanelAddress, 6), kPanelAddress);

  ApiAnswer deleted = Delete("/client/phone", token_);
  EXPECT_EQ(deleted.status, 200) << deleted.raw;
  WaitForStatusOK(token_);
  EXPECT_EQ(SenderSeenByInternet(), "");
  EXPECT_TRUE(OnlineRow("phone", "WireGuard").is_null());
}

// The router routes the network's prefix to the panel: the device's IPv6
// packets leave with its own address, and the client's IPv6 counters count
// them.
TEST_F(RealDeviceWireguardTest, DeviceReachesAnIpv6HostWithItsAddressOfThePrefix) {
  AddHome({{"ipv6", true}, {"address_ipv6", "2001:db8:100::1/64"}});
  const Json phone = AddClient("home", "phone");
  const std::string address6 = phone["ipv6"].get<std::string>();
  ASSERT_FALSE(address6.empty()) << phone;
  ApiAnswer text = Get("/client/phone/config/text", token_);
  ASSERT_EQ(text.status, 200) << text.raw;
  EXPECT_THAT(text.data().get<std::string>(), HasSubstr(address6));
  ConnectDevice(text.data().get<std::string>());

  EXPECT_EQ(SenderSeenByInternet(kInternetHost6), address6);
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  const std::string counters = Get("/client/phone/firewall/mangle", token_).data().get<std::string>();
  bool counted = false;
  for (const std::string& line : SplitString(counters, '\n')) {
    counted = counted || (Contains(line, address6) && !Contains(line, "Pkt:0 "));
  }
  EXPECT_TRUE(counted) << counters;
}

// With INPUT's policy DROP the panel still serves what it runs: the
// device's handshake across the uplink, the DNS server for the network's
// subnet, the host's own loopback traffic (the DNS server asked at
// 127.0.0.1) and the replies to the host's own connections out.
TEST_F(RealDeviceWireguardTest, UnderAnInputPolicyOfDropThePanelsServicesAndTheHostsRepliesStillPass) {
  DropInput();
  ServeStaticRecord();
  AddHome({{"address_wireguard", "10.20.0.1"}, {"dns_1", "10.20.0.1"}, {"dns_2", ""}});
  AddClient("home", "phone");
  ApiAnswer text = Get("/client/phone/config/text", token_);
  ASSERT_EQ(text.status, 200) << text.raw;
  ConnectDevice(text.data().get<std::string>());

  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
  EXPECT_EQ(ResolvedOnDevice("10.20.0.1"), std::string(kStaticAnswer) + "\n");
  EXPECT_EQ(Shell("dig +tries=1 +time=2 +short @127.0.0.1 " + std::string(kStaticName) + " A 2>&1"),
            std::string(kStaticAnswer) + "\n");
  Shell("rm -f /tmp/inet-web-ready; ip netns exec inet setsid python3 -m http.server 8080 --bind " +
        std::string(kInternetHost) + " >/tmp/inet-web.log 2>&1 & echo > /tmp/inet-web-ready");
  EXPECT_TRUE(WaitUntil(
      [] {
        return Shell("python3 -c \"import urllib.request\nprint(urllib.request.urlopen('http://" +
                     std::string(kInternetHost) + ":8080/', timeout=2).status)\" 2>/dev/null") == "200\n";
      },
      10))
      << TextOf("/tmp/inet-web.log");
}

// The uplink's address changes under the panel (a DHCP renew). The audit
// names the network's source NAT with both addresses; the fix writes the
// host's new address into it, and the device's traffic leaves from it. The
// network keeps the upstream it was given, and says which address is in
// use meanwhile.
TEST_F(RealDeviceWireguardTest, AfterTheUplinkIsRenumberedTheFixMovesTheNetworksTrafficToTheNewAddress) {
  AddHome();
  AddClient("home", "phone");
  ApiAnswer text = Get("/client/phone/config/text", token_);
  ASSERT_EQ(text.status, 200) << text.raw;
  const std::string config = text.data().get<std::string>();
  ConnectDevice(config);
  ASSERT_EQ(SenderSeenByInternet(), kPanelAddress);

  const std::string renumbered = "203.0.113.31";
  Shell(std::string("ip address del ") + kPanelAddress + "/24 dev " + kUplink + " && ip address add " + renumbered +
        "/24 dev " + kUplink + " && ip route replace default via 203.0.113.1 dev " + kUplink);
  // The device follows the server's new address, as a profile fetched anew
  // names it.
  const std::map<std::string, std::string> values = ConfigValues(config);
  const std::string endpoint = values.at("Endpoint");
  EXPECT_EQ(ConfigValues(Get("/client/phone/config/text", token_).data().get<std::string>()).at("Endpoint"),
            renumbered + endpoint.substr(endpoint.rfind(':')));
  OnDevice("ip route add " + renumbered + "/32 via 192.0.2.1");
  OnDevice("wg set wgdev peer " + values.at("PublicKey") + " endpoint " + renumbered +
           endpoint.substr(endpoint.rfind(':')));

  const Json failed = IntegrityRun("audit", "nat");
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["network"], "home");
  EXPECT_EQ(failed[0]["detail"], std::string("Source NAT writes ") + kPanelAddress + "; the network leaves from " +
                                     renumbered + ", its upstream " + kPanelAddress +
                                     " not being an address of the host now");

  const Json fixed = IntegrityRun("fix", "nat");
  ASSERT_EQ(fixed.size(), 1u) << fixed;
  EXPECT_EQ(fixed[0]["status"], "fixed");
  const Json home = Get("/network/home", token_).data();
  EXPECT_EQ(home["upstream"], kPanelAddress);
  EXPECT_EQ(home["upstream_ip"], renumbered);
  EXPECT_EQ(SenderSeenByInternetEventually(renumbered, 6), renumbered);
  EXPECT_EQ(IntegrityRun("audit", "nat"), Json::array());
}

// A network chose the host's second address, which is gone for a moment:
// its traffic leaves from the primary address meanwhile, an edit keeps the
// choice, and once the address is back a fix returns the traffic to it.
TEST_F(RealDeviceWireguardTest, TrafficReturnsToTheChosenAddressWhenItComesBack) {
  const std::string second = "203.0.113.35";
  Shell("ip address add " + second + "/24 dev " + std::string(kUplink));
  AddHome({{"upstream", second}});
  AddClient("home", "phone");
  ApiAnswer text = Get("/client/phone/config/text", token_);
  ASSERT_EQ(text.status, 200) << text.raw;
  ConnectDevice(text.data().get<std::string>());
  // The device reaches the server on the primary address, which stays.
  const std::map<std::string, std::string> values = ConfigValues(text.data().get<std::string>());
  const std::string endpoint = values.at("Endpoint");
  OnDevice(std::string("ip route add ") + kPanelAddress + "/32 via 192.0.2.1");
  OnDevice("wg set wgdev peer " + values.at("PublicKey") + " endpoint " + kPanelAddress +
           endpoint.substr(endpoint.rfind(':')));
  ASSERT_EQ(SenderSeenByInternet(), second);

  Shell("ip address del " + second + "/24 dev " + std::string(kUplink));
  ASSERT_EQ(IntegrityRun("fix", "nat").size(), 1u);
  EXPECT_EQ(SenderSeenByInternetEventually(kPanelAddress, 6), kPanelAddress);
  ApiAnswer edited = Put("/network/home", token_, {{"description", "second address gone"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.data()["upstream"], second);
  EXPECT_EQ(edited.data()["upstream_ip"], kPanelAddress);
  WaitForStatusOK(token_);

  Shell("ip address add " + second + "/24 dev " + std::string(kUplink));
  const Json fixed = IntegrityRun("fix", "nat");
  ASSERT_EQ(fixed.size(), 1u) << fixed;
  EXPECT_EQ(fixed[0]["status"], "fixed");
  EXPECT_EQ(Get("/network/home", token_).data()["upstream"], second);
  EXPECT_EQ(SenderSeenByInternetEventually(second, 6), second);
}

// Two people's devices, each with its own userspace link in the device's
// namespace: what a device sends from its tunnel address is routed by a
// table of its own through its own link, so each request crosses the
// tunnel of the client it names.
class TwoTunnelsTest : public RealDeviceWireguardTest {
 protected:
  struct Tunnel {
    std::string link;     // on the device
    std::string address;  // the client's tunnel address
    std::string serverKey;
    std::string endpoint;
  };

  // The network "home" with WireGuard and OpenVPN on (policy routing) and
  // the panel's DNS server at its WireGuard gateway; alice and bob on it.
  void SetUp() override {
    RealDeviceWireguardTest::SetUp();
    SwitchOpenVpnOn(token_, "Device CA", "vpn.device.test");
    if (HasFatalFailure()) return;
    ServeStaticRecord();
    AddHome({{"address_wireguard", "10.20.0.1"},
             {"address_openvpn", "10.20.0.254"},
             {"dns_1", "10.20.0.1"},
             {"dns_2", ""},
             {"openvpn", {{"enabled", true}}}});
    const Json home = Get("/network/home", token_).data();
    link_ = home["wireguard"]["interface_name"].get<std::string>();
    table_ = std::to_string(20000 + std::stoi(link_.substr(2)));
    ASSERT_TRUE(WaitUntil([&] { return Contains(PolicyTable(), "10.20.0.0/24 dev " + link_); }, 20)) << PolicyTable();
    AddClient("home", "alice");
    AddClient("home", "bob");
    tunnels_["alice"] = Connect("wgalice", 101, ConfigText("alice"));
    tunnels_["bob"] = Connect("wgbob", 102, ConfigText("bob"));
  }

  std::string ConfigText(const std::string& client) {
    ApiAnswer text = Get("/client/" + client + "/config/text", token_);
    EXPECT_EQ(text.status, 200) << text.raw;
    return text.data().is_string() ? text.data().get<std::string>() : "";
  }

  static Tunnel Connect(const std::string& link, int table, const std::string& configText) {
    std::map<std::string, std::string> config = ConfigValues(configText);
    Tunnel tunnel{link, "", config["PublicKey"], config["Endpoint"]};
    const std::string first = SplitString(config["Address"], ',').front();
    tunnel.address = std::string(TrimSpace(first.substr(0, first.find('/'))));
    OnDevice("wireguard-go " + link + " </dev/null >/dev/null 2>&1");
    SetDeviceKey(tunnel, config["PrivateKey"]);
    OnDevice("wg set " + link + " peer " + tunnel.serverKey + " endpoint " + tunnel.endpoint +
             " allowed-ips 0.0.0.0/0 persistent-keepalive 5");
    OnDevice("ip address add " + tunnel.address + "/32 dev " + link);
    OnDevice("ip link set " + link + " up");
    OnDevice("ip route add 10.20.0.1/32 dev " + link + " table " + std::to_string(table));
    OnDevice("ip rule add from " + tunnel.address + " table " + std::to_string(table));
    return tunnel;
  }

  static void SetDeviceKey(const Tunnel& tunnel, const std::string& privateKey) {
    std::ofstream("/tmp/" + tunnel.link + ".key") << privateKey << "\n";
    OnDevice("wg set " + tunnel.link + " private-key /tmp/" + tunnel.link + ".key");
  }

  // The device takes the server's new public key, as a profile fetched
  // anew names it.
  static void SetServerKey(Tunnel& tunnel, const std::string& serverKey) {
    OnDevice("wg set " + tunnel.link + " peer " + tunnel.serverKey + " remove");
    tunnel.serverKey = serverKey;
    OnDevice("wg set " + tunnel.link + " peer " + serverKey + " endpoint " + tunnel.endpoint +
             " allowed-ips 0.0.0.0/0 persistent-keepalive 5");
  }

  // A DNS question to the server's gateway through the client's tunnel,
  // answered through it (asked again for up to `seconds` while not).
  bool Reaches(const std::string& client, int seconds = 25) {
    const std::string from = tunnels_[client].address;
    return WaitUntil(
        [&] {
          return OnDevice("dig +tries=1 +time=1 +short -b " + from + " @10.20.0.1 " + kStaticName + " A 2>&1") ==
                 std::string(kStaticAnswer) + "\n";
        },
        seconds);
  }

  std::string PolicyTable() const { return Shell("ip route show table " + table_ + " 2>&1"); }

  // Both clients reach the server, and the policy table holds its two
  // routes.
  void ExpectBothConnected(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(Reaches("alice")) << PolicyTable();
    EXPECT_TRUE(Reaches("bob")) << PolicyTable();
    EXPECT_THAT(PolicyTable(), HasSubstr("10.20.0.0/24 dev " + link_));
    EXPECT_THAT(PolicyTable(), HasSubstr("default via "));
  }

  std::string Peers() const { return Shell("wg show " + link_ + " peers"); }

  std::string link_;
  std::string table_;
  std::map<std::string, Tunnel> tunnels_;
};

// Every door that changes a key or the service's values keeps the other
// clients' tunnels and the network's policy routes: the key a client gave
// up is no peer, the new one is, and the other client never noticed.
TEST_F(TwoTunnelsTest, KeyChangesSettingsAndTheSwitchKeepEveryClientConnected) {
  ExpectBothConnected("at the start");

  const std::string oldBob = Get("/client/bob/wireguard/keys", token_).data()["public_key"].get<std::string>();
  ApiAnswer regenerated = Put("/client/bob/wireguard/regenerate_keys", token_, Json::object());
  ASSERT_EQ(regenerated.status, 200) << regenerated.raw;
  EXPECT_TRUE(Reaches("alice", 10)) << "alice's tunnel dropped for bob's key: " << PolicyTable();
  SetDeviceKey(tunnels_["bob"], regenerated.data()["private_key"].get<std::string>());
  ExpectBothConnected("bob's keys regenerated");
  EXPECT_THAT(Peers(), HasSubstr(regenerated.data()["public_key"].get<std::string>()));
  EXPECT_THAT(Peers(), Not(HasSubstr(oldBob)));

  // alice's pair replaced by one made elsewhere.
  const std::string oldAlice = Get("/client/alice/wireguard/keys", token_).data()["public_key"].get<std::string>();
  const std::string privateKey(TrimSpace(Shell("wg genkey")));
  const std::string publicKey(TrimSpace(Shell("echo " + privateKey + " | wg pubkey")));
  ApiAnswer replaced =
      Put("/client/alice/wireguard/keys", token_, {{"private_key", privateKey}, {"public_key", publicKey}});
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_TRUE(Reaches("bob", 10)) << "bob's tunnel dropped for alice's key: " << PolicyTable();
  SetDeviceKey(tunnels_["alice"], privateKey);
  ExpectBothConnected("alice's keys replaced");
  EXPECT_THAT(Peers(), HasSubstr(publicKey));
  EXPECT_THAT(Peers(), Not(HasSubstr(oldAlice)));

  ApiAnswer network = Put("/network/home/wireguard/regenerate_keys", token_, Json::object());
  ASSERT_EQ(network.status, 200) << network.raw;
  const std::string serverKey = network.data()["wireguard"]["public_key"].get<std::string>();
  SetServerKey(tunnels_["alice"], serverKey);
  SetServerKey(tunnels_["bob"], serverKey);
  ExpectBothConnected("the network's keys regenerated");

  const Json settings = Get("/wireguard/settings", token_).data();
  ApiAnswer saved = Put("/wireguard/settings", token_, settings);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_TRUE(Reaches("alice", 10)) << "a settings save unchanged dropped the tunnels: " << PolicyTable();
  ExpectBothConnected("the settings saved unchanged");

  ASSERT_EQ(Put("/wireguard", token_, {{"enabled", false}}).status, 200);
  EXPECT_FALSE(Reaches("alice", 2));
  ApiAnswer on = Put("/wireguard", token_, {{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.raw;
  ExpectBothConnected("the service switched off and on");
}

// A route of the network's policy table deleted by hand: the audit names
// it, the fix puts it back, and the tunnels answer again.
TEST_F(TwoTunnelsTest, TheAuditNamesAMissingPolicyTableRouteAndTheFixRestoresIt) {
  ExpectBothConnected("at the start");
  Shell("ip route del 10.20.0.0/24 dev " + link_ + " table " + table_);
  EXPECT_FALSE(Reaches("alice", 2));

  const Json failed = IntegrityRun("audit", "policy_routing");
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["network"], "home");
  EXPECT_THAT(failed[0]["description"].get<std::string>(),
              HasSubstr("table " + table_ + " routes 10.20.0.0/24 dev " + link_));
  EXPECT_EQ(failed[0]["status"], "failed");

  const Json fixed = IntegrityRun("fix", "policy_routing");
  ASSERT_EQ(fixed.size(), 1u) << fixed;
  EXPECT_EQ(fixed[0]["status"], "fixed");
  ExpectBothConnected("after the fix");
  EXPECT_EQ(IntegrityRun("audit", "policy_routing"), Json::array());
}

// A network left off the host (a bridge of the host's took its subnet)
// beside "home": the service-wide doors apply to home and answer 200; the
// off network is passed over, and the DNS server's access list leaves its
// subnet out.
TEST_F(TwoTunnelsTest, ANetworkLeftOffTheHostIsPassedOverByTheServiceWideDoors) {
  ApiAnswer lan = Post("/network", token_,
                       {{"name", "lanside"},
                        {"address", "10.66.0.0/24"},
                        {"wireguard", {{"enabled", true}, {"listen_port", "51840"}}},
                        {"openvpn", {{"enabled", true}}}});
  ASSERT_EQ(lan.status, 200) << lan.raw;
  WaitForStatusOK(token_);
  ASSERT_EQ(Post("/client", token_, {{"name", "lanphone"}, {"network_name", "lanside"}}).status, 200);
  WaitForStatusOK(token_);
  Shell("ip link add br9 type bridge && ip address add 10.66.0.254/24 dev br9 && ip link set br9 up");
  const Json left = IntegrityRun("fix", "system");
  ASSERT_THAT(Shell("ip link show wg51840 2>&1"), HasSubstr("does not exist")) << left;

  struct Door {
    const char* label;
    const char* target;
    Json body;
  };
  const std::vector<Door> doors = {
      {"the WireGuard settings", "/wireguard/settings", {{"mtu", 1400}}},
      {"the OpenVPN settings", "/openvpn/settings", Get("/openvpn/settings", token_).data()},
      {"a key of home's client", "/client/alice/wireguard/regenerate_keys", Json::object()},
      {"home's key", "/network/home/wireguard/regenerate_keys", Json::object()},
      {"the WireGuard switch", "/wireguard", {{"enabled", true}}},
      {"the OpenVPN switch", "/openvpn", {{"enabled", true}}},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.label);
    ApiAnswer answer = Put(door.target, token_, door.body);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    WaitForStatusOK(token_);
  }
  EXPECT_THAT(Shell("ip link show " + link_), HasSubstr("mtu 1400"));
  const Json alice = Get("/client/alice/wireguard/keys", token_).data();
  EXPECT_THAT(Peers(), HasSubstr(alice["public_key"].get<std::string>()));
  EXPECT_EQ(Shell("wg show " + link_ + " public-key"),
            Get("/network/home", token_).data()["wireguard"]["public_key"].get<std::string>() + "\n");
  EXPECT_EQ(Get("/network/home/openvpn/info", token_).data()["running"], true);
  EXPECT_THAT(Shell("ip link show wg51840 2>&1"), HasSubstr("does not exist"));
  EXPECT_THAT(TextOf("/etc/bind/named.conf.options"), Not(HasSubstr("10.66.0.")));
  EXPECT_THAT(TextOf("/etc/bind/named.conf.options"), HasSubstr("10.20.0.0/24"));
}

// Two IPv6 networks, v6a and v6b, with one client each on a device of its
// own: "pa" on the device "dev", "pb" on a second device "dev2" behind the
// router. Before the panel starts, the host holds rules of its own in
// ip6tables FORWARD.
class RealDeviceIsolationTest : public RealDeviceWireguardTest {
 protected:
  static constexpr char kHostForwardRules[] =
      "-A FORWARD -s 2001:db8:77::/64 -j DROP\n"
      "-A FORWARD -d 2001:db8:78::/64 -m comment --comment host_own -j ACCEPT\n";

  void SetUp() override {
    Shell("ip6tables -A FORWARD -s 2001:db8:77::/64 -j DROP"
          " && ip6tables -A FORWARD -d 2001:db8:78::/64 -m comment --comment host_own -j ACCEPT");
    RealDeviceWireguardTest::SetUp();
    if (HasFatalFailure()) return;
    Shell("ip netns add dev2 && ip -n rtr link add rdv1 type veth peer name rdv1p netns dev2"
          " && ip -n rtr address add 100.64.0.1/24 dev rdv1 && ip -n rtr link set rdv1 up"
          " && ip -n dev2 address add 100.64.0.2/24 dev rdv1p && ip -n dev2 link set rdv1p up"
          " && ip -n dev2 link set lo up && ip -n dev2 route add default via 100.64.0.1");
    AddIPv6Network("v6a", "10.42.0.0/24", "fd42::1/64");
    AddIPv6Network("v6b", "10.43.0.0/24", "fd43::1/64");
    pa_ = ConnectedClient("v6a", "pa", "dev", "192.0.2.1");
    pb_ = ConnectedClient("v6b", "pb", "dev2", "100.64.0.1");
  }

  void TearDown() override {
    Shell("ip netns pids dev2 | xargs -r kill -9; ip netns del dev2 2>/dev/null");
    RealDeviceWireguardTest::TearDown();
  }

  void AddIPv6Network(const std::string& name, const std::string& address, const std::string& prefix) {
    ApiAnswer added = Post("/network", token_,
                           {{"name", name},
                            {"address", address},
                            {"ipv6", true},
                            {"address_ipv6", prefix},
                            {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  // The client's addresses, once its device is connected.
  struct Addresses {
    std::string v4, v6;
  };
  Addresses ConnectedClient(const std::string& network, const std::string& name, const std::string& ns,
                            const std::string& gateway) {
    const Json client = AddClient(network, name);
    ApiAnswer text = Get("/client/" + name + "/config/text", token_);
    EXPECT_EQ(text.status, 200) << text.raw;
    ConnectDevice(text.data().get<std::string>(), ns, gateway);
    // The tunnel is up once the device has made its handshake (a datagram
    // out starts it), so the panel knows where the device is: a datagram
    // that does not arrive later is held back by the panel's rules alone.
    Shell("ip netns exec " + ns + " python3 -c \"import socket\nsocket.socket(socket.AF_INET, "
          "socket.SOCK_DGRAM).sendto(b'x', ('" + std::string(kInternetHost) + "', 9))\"");
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string shown = Shell("ip netns exec " + ns + " wg show wg" + ns + " latest-handshakes");
          return !shown.empty() && !Contains(shown, "\t0\n");
        },
        20))
        << name;
    return {client.value("ipv4", ""), client.value("ipv6", "")};
  }

  // Which families of datagrams sent from the device in namespace `from`
  // to the client at `to` (on the device in namespace `into`) arrive: "4",
  // "6", "46", or "" when none does within the wait.
  static std::string Arriving(const std::string& from, const std::string& into, const Addresses& to) {
    std::ofstream("/tmp/isolation-listen.py")
        << "import select, socket, time\n"
           "s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s4.bind(('0.0.0.0', 9))\n"
           "s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
           "s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
           "s6.bind(('::', 9))\n"
           "open('/tmp/isolation-ready', 'w').close()\n"
           "seen, end = set(), time.time() + 7\n"
           "while len(seen) < 2 and time.time() < end:\n"
           "    for s in select.select([s4, s6], [], [], max(0, end - time.time()))[0]:\n"
           "        s.recvfrom(64)\n"
           "        seen.add('4' if s is s4 else '6')\n"
           "print(''.join(sorted(seen)) or 'none', flush=True)\n";
    std::ofstream("/tmp/isolation-send.py")
        << "import socket, sys, time\n"
           "s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
           "for _ in range(12):\n"
           "    for s, address in ((s4, sys.argv[1]), (s6, sys.argv[2])):\n"
           "        try:\n"
           "            s.sendto(b'x', (address, 9))\n"
           "        except OSError:\n"
           "            pass\n"
           "    time.sleep(0.4)\n";
    Shell("rm -f /tmp/isolation-seen /tmp/isolation-ready; ip netns exec " + into +
          " python3 /tmp/isolation-listen.py > /tmp/isolation-seen 2>&1 &");
    WaitUntil([] { return std::filesystem::exists("/tmp/isolation-ready"); }, 10);
    Shell("ip netns exec " + from + " python3 /tmp/isolation-send.py " + to.v4 + " " + to.v6 + " >/dev/null 2>&1");
    std::string seen;
    WaitUntil([&] { return !(seen = std::string(TrimSpace(TextOf("/tmp/isolation-seen")))).empty(); }, 10);
    return seen == "none" ? "" : seen;
  }

  // A peering through the API, then the firewall's re-apply, waited for.
  void Peer(const std::string& name, bool bidirectional) {
    ApiAnswer added = Post("/peering", token_,
                           {{"name", name}, {"network_a", "v6a"}, {"network_b", "v6b"}, {"bidirectional", bidirectional}});
    ASSERT_EQ(added.status, 200) << added.raw;
    Reapply();
  }

  void Reapply() {
    ApiAnswer applied = Put("/firewall/reload", token_, Json::object());
    ASSERT_EQ(applied.status, 200) << applied.raw;
    ASSERT_TRUE(WaitUntil([&] { return Get("/firewall/reload/status", token_).data() == "idle"; }, 30));
  }

  // ip6tables FORWARD as the host lists it: the panel's jump and the rules
  // of the host's own.
  static std::vector<std::string> ForwardRules() {
    std::vector<std::string> rules;
    for (const std::string& line : SplitString(Shell("ip6tables -S FORWARD"), '\n')) {
      if (line.starts_with("-A ")) rules.push_back(line);
    }
    return rules;
  }

  static std::vector<std::string> PanelJumpThenHostRules() {
    std::vector<std::string> rules = {"-A FORWARD -j ZV6_ISOLATION"};
    for (const std::string& line : SplitString(kHostForwardRules, '\n')) {
      if (!line.empty()) rules.push_back(line);
    }
    return rules;
  }

  Addresses pa_, pb_;
};

// Without a peering no datagram crosses between the two networks, over
// IPv4 or IPv6; a bidirectional peering opens both directions, a one-way
// peering only its own.
TEST_F(RealDeviceIsolationTest, NetworksStayApartOverBothFamiliesUntilAPeeringOpensTheWallInItsDirection) {
  ASSERT_FALSE(pa_.v6.empty());
  ASSERT_FALSE(pb_.v6.empty());
  EXPECT_EQ(Arriving("dev", "dev2", pb_), "");
  EXPECT_EQ(Arriving("dev2", "dev", pa_), "");

  Peer("both", true);
  EXPECT_EQ(Arriving("dev", "dev2", pb_), "46");
  EXPECT_EQ(Arriving("dev2", "dev", pa_), "46");

  ASSERT_EQ(Delete("/peering/both", token_).status, 200);
  Peer("atob", false);
  EXPECT_EQ(Arriving("dev", "dev2", pb_), "46");
  EXPECT_EQ(Arriving("dev2", "dev", pa_), "");
}

// The host's own ip6tables FORWARD rules keep their place through the
// start, a reload and a peering change, behind the panel's one jump. The
// wall taken away by hand is what the audit names, and what its fix puts
// back.
TEST_F(RealDeviceIsolationTest, TheHostsIPv6ForwardRulesStayAndTheAuditMendsTheWallRemovedByHand) {
  EXPECT_EQ(ForwardRules(), PanelJumpThenHostRules());

  Shell("ip6tables -D FORWARD -j ZV6_ISOLATION");
  EXPECT_EQ(Arriving("dev", "dev2", pb_), "6");
  const Json failed = IntegrityRun("audit", "global_rules");
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["description"], "Isolation DROP (IPv6)");
  EXPECT_EQ(failed[0]["status"], "failed");
  const Json fixed = IntegrityRun("fix", "global_rules");
  ASSERT_EQ(fixed.size(), 1u) << fixed;
  EXPECT_EQ(fixed[0]["status"], "fixed");
  EXPECT_EQ(ForwardRules(), PanelJumpThenHostRules());
  EXPECT_EQ(Arriving("dev", "dev2", pb_), "");

  Peer("both", true);
  EXPECT_EQ(ForwardRules(), PanelJumpThenHostRules());
  EXPECT_THAT(Shell("ip6tables -S ZV6_ISOLATION"), HasSubstr("--comment peering_both -j ACCEPT"));

  // A reload makes every link anew, so no datagram is tried after it.
  const size_t lines = SplitString(TextOf(kPanelLog), '\n').size();
  ASSERT_EQ(Put("/system/reload", token_, Json::object()).status, 200);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> log = SplitString(TextOf(kPanelLog), '\n');
        return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(std::min(lines, log.size())), log.end(),
                           [](const std::string& line) { return Contains(line, "All configuration loaded successfully"); });
      },
      60));
  EXPECT_EQ(ForwardRules(), PanelJumpThenHostRules());
  EXPECT_THAT(Shell("ip6tables -S ZV6_ISOLATION"), HasSubstr("--comment peering_both -j ACCEPT"));
}

}  // namespace
}  // namespace corvatel::testing
