// A user's device on the internet, for the tests that connect a real VPN
// client to the panel with nothing but what the panel hands out (the
// configuration text, the profile download, the password), and an internet
// host behind the panel's uplink. Three network namespaces of the sandbox
// around the panel's own:
//
//   panel (sandbox)          router "rtr"                    internet "inet"
//   cvh0 203.0.113.30/24 --- cvh0p 203.0.113.1   rin0 198.51.100.1 --- rin0p 198.51.100.2
//        2001:db8:1::30/64         2001:db8:1::1      2001:db8:2::1          2001:db8:2::2
//                                  rdv0 192.0.2.1 ---------------------- device "dev": rdv0p 192.0.2.2
//                                       2001:db8:3::1                                2001:db8:3::2
//
// The router forwards between the three and routes kVpnPrefix6 back to the
// panel, as a provider routes a customer's prefix. The device reaches the
// internet host directly too: a datagram that arrives there with the panel's
// address as its sender can only have crossed the tunnel and the panel's
// source NAT.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/dns_fixture.h"
#include "http/openvpn_fast_keys.h"
#include "http/real_device_page.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {

inline constexpr char kPanelAddress[] = "203.0.113.30";
inline constexpr char kInternetHost[] = "198.51.100.2";
inline constexpr char kInternetHost6[] = "2001:db8:2::2";
inline constexpr char kDeviceAddress[] = "192.0.2.2";
// The IPv6 prefix of a network, routed by the router to the panel.
inline constexpr char kVpnPrefix6[] = "2001:db8:100::/64";
// The log of the OpenVPN server of the network "home".
inline constexpr char kServerLog[] = "/etc/openvpn/corvatel/logs/home.log";
// A static record of the panel's DNS server: a name only the panel's
// resolver answers, and its answer.
inline constexpr char kStaticName[] = "printer.corvatel.test";
inline constexpr char kStaticAnswer[] = "192.0.2.77";

// Polls `done` every 250 ms for up to `seconds`.
template <class F>
bool WaitUntil(F done, int seconds) {
  for (int i = 0; i < seconds * 4; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

// `command` run in the device's network namespace.
inline std::string OnDevice(const std::string& command) { return Shell("ip netns exec dev " + command); }

class RealDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    PrepareHost({});
    AddPublicUplink(kPanelAddress);
    BuildInternet();
    AddGroup("operators", {"network:read", "network:write", "network:delete", "client:read", "client:write",
                           "client:delete", "openvpn:read", "openvpn:write", "ikev2:read", "ikev2:write",
                           "ikev2:delete", "wireguard:read", "wireguard:write", "dns:read", "dns:write", "system_config:read",
                           "system_config:write", "backups:read", "backups:write", "firewall:read", "firewall:write",
                           "peering:read", "peering:write", "peering:delete"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("for ns in dev inet rtr; do ip netns pids $ns | xargs -r kill -9; ip netns del $ns; done 2>/dev/null;"
          " ipsec stop >/dev/null 2>&1; pkill -9 -x openvpn");
    ClearVpnHostState();
  }

  // A datagram from the device to the internet host's port 9, as the
  // internet host saw it: its sender's address, "" when none came within
  // the wait. `to` is kInternetHost or kInternetHost6.
  static std::string SenderSeenByInternet(const std::string& to = kInternetHost) {
    const bool six = to.find(':') != std::string::npos;
    const std::string family = six ? "AF_INET6" : "AF_INET";
    const std::string any = six ? "::" : "0.0.0.0";
    Shell("rm -f /tmp/inet-seen /tmp/inet-ready; ip netns exec inet /usr/bin/python3 -c \"import socket\n"
          "s = socket.socket(socket.AF_INET" + std::string(six ? "6" : "") + ", socket.SOCK_DGRAM)\n"
          "s.bind(('" + any + "', 9))\n"
          "s.settimeout(6)\n"
          "open('/tmp/inet-ready', 'w').close()\n"
          "try:\n    print(s.recvfrom(64)[1][0], flush=True)\n"
          "except socket.timeout:\n    print('none', flush=True)\" > /tmp/inet-seen 2>&1 &");
    WaitUntil([] { return std::filesystem::exists("/tmp/inet-ready"); }, 10);
    OnDevice("/usr/bin/python3 -c \"import socket, time\n"
             "s = socket.socket(socket." + family + ", socket.SOCK_DGRAM)\n"
             "for _ in range(12):\n"
             "    try:\n        s.sendto(b'x', ('" + to + "', 9))\n"
             "    except OSError:\n        pass\n"
             "    time.sleep(0.4)\" >/dev/null 2>&1");
    std::string seen;
    WaitUntil([&] { return !(seen = std::string(TrimSpace(TextOf("/tmp/inet-seen")))).empty(); }, 10);
    return seen == "none" ? "" : seen;
  }

  // The sender the internet host sees, asked again (up to `tries` times)
  // while it is not `expected`: a tunnel that comes back is only used again
  // once the device's client has noticed the old one went unanswered.
  static std::string SenderSeenByInternetEventually(const std::string& expected, int tries) {
    std::string seen = SenderSeenByInternet();
    for (int i = 1; i < tries && seen != expected; ++i) seen = SenderSeenByInternet();
    return seen;
  }

  // The filter INPUT chain's policy set to DROP through the API, as an
  // operator locks the host down.
  void DropInput() {
    ApiAnswer drop = Put("/firewall/conf", token_, {{"policy_input", "DROP"}});
    ASSERT_EQ(drop.status, 200) << drop.raw;
  }

  // An integrity run through the API ("audit" or "fix"), waited for: the
  // entries of `category` that did not end "ok".
  Json IntegrityRun(const std::string& mode, const std::string& category) {
    ApiAnswer started = Post("/integrity/" + mode, token_, Json::object());
    EXPECT_EQ(started.status, 200) << started.raw;
    Json last;
    WaitUntil([&] {
      const Json status = Get("/integrity/status", token_).data();
      last = status.value("last", Json());
      return status.value("running", true) == false && last.value("mode", "") == mode;
    }, 60);
    Json entries = Json::array();
    for (const Json& e : last.value("entries", Json::array())) {
      if (e["category"] == category && e["status"] != "ok") entries.push_back(e);
    }
    return entries;
  }

  // The client's row of the panel's merged online list, or null.
  Json OnlineRow(const std::string& client, const std::string& protocol) {
    const Json rows = Get("/client/online", token_).data();
    if (!rows.is_array()) return Json();
    for (const Json& row : rows) {
      if (row["name"] == client && row["protocol"] == protocol) return row;
    }
    return Json();
  }

  // A one-time link for `client`, made through the API as an operator
  // makes one: its key. The one place a test makes a link.
  std::string CreateLink(const std::string& client) {
    ApiAnswer link = Post("/client/" + client + "/otl", token_, Json::object());
    EXPECT_EQ(link.status, 200) << link.raw;
    return link.data().is_string() ? link.data().get<std::string>() : "";
  }

  // The section of `protocol` of the page of a new link for `client`, as
  // the client's browser gets it, without credentials; empty when the page
  // has none.
  std::optional<PageSection> LinkPageSection(const std::string& client, const std::string& protocol) {
    HttpAnswer page = Fetch(kApiConsole, HttpRequest("GET", "/otl/" + CreateLink(client)));
    EXPECT_EQ(page.status, 200) << page.body;
    return SectionOf(page.body, protocol);
  }

  // The panel's DNS server on, with the static record kStaticName.
  void ServeStaticRecord() {
    StartStandInUpstream();
    SwitchDnsOn(token_);
    ApiAnswer record = Post("/dns/records", token_, {{"name", kStaticName}, {"type", "A"}, {"value", kStaticAnswer}});
    ASSERT_EQ(record.status, 200) << record.raw;
  }

  // What the DNS server at `server` answers the device for kStaticName
  // (its A records, one per line; "" when it does not answer), asked over
  // the tunnel. Asked again for a few seconds while the answer is not
  // kStaticAnswer: named may still be loading its zone.
  static std::string ResolvedOnDevice(const std::string& server) {
    std::string answer;
    WaitUntil(
        [&] {
          answer = OnDevice("dig +tries=1 +time=1 +short @" + server + " " + kStaticName + " A 2>&1");
          return answer == std::string(kStaticAnswer) + "\n";
        },
        10);
    return answer;
  }

  Json AddClient(const std::string& network, const std::string& name) {
    ApiAnswer added = Post("/client", token_, {{"network_name", network}, {"name", name}});
    EXPECT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
    return added.data();
  }

  // Edits a client's status ("enable" or "disable"); the answer as given.
  ApiAnswer SetStatus(const std::string& client, const std::string& status) {
    ApiAnswer answer = Put("/client/" + client, token_, {{"status", status}});
    WaitForStatusOK(token_);
    return answer;
  }

  // The OpenVPN service with its certificate authority, server certificate,
  // DH parameters and TLS key, and a network "home" whose server runs over
  // `proto`; the client "laptop" and its downloaded profile.
  void OpenvpnScenario(const std::string& proto) {
    SwitchOpenVpnOn(token_, "Device CA", "vpn.device.test");
    if (::testing::Test::HasFatalFailure()) return;
    ServeStaticRecord();
    // The network's clients are told to ask the server's end of the tunnel.
    ApiAnswer network = Post("/network", token_,
                             {{"name", "home"},
                              {"address", "10.30.0.0/24"},
                              {"address_openvpn", "10.30.0.254"},
                              {"dns_1", "10.30.0.254"},
                              {"dns_2", ""},
                              {"openvpn", {{"enabled", true}, {"proto", proto}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    const Json info = Get("/network/home/openvpn/info", token_).data();
    EXPECT_EQ(info["running"], true) << info << TextOf(kPanelLog);
    EXPECT_EQ(info["proto"], proto);

    // The profile and the password come from the link page alone.
    AddClient("home", "laptop");
    std::optional<PageSection> page = LinkPageSection("laptop", "OpenVPN");
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->downloads.size(), 1u);
    const std::string profile = page->downloads.begin()->second;
    EXPECT_TRUE(Contains(profile, "\nproto " + proto + "\n")) << profile;
    WriteOpenvpnDeviceFiles(*page);

    StartOpenvpnDevice();
    ASSERT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
        << TextOf("/tmp/laptop.log") << TextOf(kServerLog);
    // The profile makes the device check that its peer is the server.
    EXPECT_FALSE(Contains(TextOf("/tmp/laptop.log"), "No server certificate verification method"));
    EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
    // The DNS server the server pushed answers the panel's own record.
    const std::string log = TextOf("/tmp/laptop.log");
    const size_t pushed = log.find("dhcp-option DNS ");
    ASSERT_NE(pushed, std::string::npos) << log;
    const std::string dns = log.substr(pushed + 16, log.find_first_of(",' \n", pushed + 16) - pushed - 16);
    EXPECT_EQ(dns, "10.30.0.254");
    EXPECT_EQ(ResolvedOnDevice(dns), std::string(kStaticAnswer) + "\n");
    // The server writes its status file every 10 seconds.
    EXPECT_TRUE(WaitUntil([&] { return !OnlineRow("laptop", "OpenVPN").is_null(); }, 25))
        << Get("/client/online", token_).raw;

    // Disabling ends the session through the server's management socket at
    // once: the device's traffic stops there. A client over UDP only
    // notices at its ping-restart (120 s); its next connect, like every
    // connect over TCP at once, is refused, its password being gone.
    ApiAnswer disabled = SetStatus("laptop", "disable");
    EXPECT_EQ(disabled.status, 200) << disabled.raw;
    EXPECT_NE(SenderSeenByInternet(), kPanelAddress);
    EXPECT_TRUE(WaitUntil([&] { return OnlineRow("laptop", "OpenVPN").is_null(); }, 25));
    StartOpenvpnDevice();
    EXPECT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "AUTH_FAILED"); }, 40))
        << TextOf("/tmp/laptop.log");

    ASSERT_EQ(SetStatus("laptop", "enable").status, 200);
    StartOpenvpnDevice();
    ASSERT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
        << TextOf("/tmp/laptop.log");
    EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);

    // Deleting ends the session and revokes the certificate: the server
    // refuses the device's next connect in the TLS handshake.
    ApiAnswer deleted = Delete("/client/laptop", token_);
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    WaitForStatusOK(token_);
    EXPECT_NE(SenderSeenByInternet(), kPanelAddress);
    StartOpenvpnDevice();
    EXPECT_TRUE(WaitUntil([] { return Contains(TextOf(kServerLog), "certificate revoked"); }, 40))
        << TextOf(kServerLog);
    EXPECT_FALSE(Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed")) << TextOf("/tmp/laptop.log");
  }

  // The profile and the password of an OpenVPN link page section where
  // the device's client reads them.
  static void WriteOpenvpnDeviceFiles(PageSection& page) {
    std::ofstream("/tmp/laptop.ovpn") << page.downloads.begin()->second;
    std::ofstream("/tmp/laptop.pass") << page.credentials["Username"] << "\n" << page.credentials["Password"] << "\n";
    std::filesystem::permissions("/tmp/laptop.pass",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The IKEv2 service with its CA and the server certificate of
  // "vpn.device.test" at the panel's address.
  void MakeIkev2Service() {
    for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
             {"/ikev2/generate_ca_rsa", {{"ca_common_name", "Device CA"}, {"ca_organization", "Corvatel Tests"}}},
             {"/ikev2/generate_server_rsa",
              {{"server_domain", "vpn.device.test"},
               {"server_ip", kPanelAddress},
               {"server_common_name", "vpn.device.test"},
               {"server_organization", "Corvatel Tests"}}}}) {
      ApiAnswer answer = Put(target, token_, body);
      ASSERT_EQ(answer.status, 200) << target << " " << answer.raw;
    }
  }

  // The downloaded profile and the password, as a user's OpenVPN client
  // takes them; its log is /tmp/laptop.log.
  static void StartOpenvpnDevice() {
    Shell("[ -f /tmp/laptop.pid ] && kill -9 $(cat /tmp/laptop.pid) 2>/dev/null; rm -f /tmp/laptop.pid /tmp/laptop.log");
    OnDevice("openvpn --config /tmp/laptop.ovpn --auth-user-pass /tmp/laptop.pass --connect-retry 1"
             " --log /tmp/laptop.log --writepid /tmp/laptop.pid --daemon");
  }

  // This kernel holds no ESP states: both charons, the panel's and the
  // device's, carry ESP in userspace with strongSwan's kernel-libipsec,
  // switched on in the sandbox's /etc only. The panel's own files never
  // name it.
  static void UseUserspaceEsp() {
    std::ofstream("/etc/strongswan.d/charon/kernel-libipsec.conf") << "kernel-libipsec {\n    load = yes\n}\n";
    // `ip netns exec dev` shows the device this hosts file.
    std::filesystem::create_directories("/etc/netns/dev");
    std::ofstream("/etc/netns/dev/hosts") << "127.0.0.1 localhost\n" << kPanelAddress << " vpn.device.test\n";
  }

  // A second strongSwan on the device, set up from the IKEv2 profile (the
  // server's address and identity, the CA certificate, the EAP identity) and
  // the password, as strongSwan's app does: its own configuration files in
  // /tmp/device-ipsec, and its own /run (pid files, control socket) in a
  // mount namespace of its own, held by a sleeping process. `typedServer`,
  // when given, replaces the server's address of the profile, as a user
  // does who types the server's IP address into the app: the device then
  // sends no identity of the server and checks that address against the
  // server certificate's names ("%" before rightid).
  static void PrepareIkev2Device(const std::string& profileText, const std::string& password,
                                 const std::string& typedServer = "") {
    const Json profile = Json::parse(profileText);
    const std::string server = typedServer.empty() ? profile["remote"]["addr"].get<std::string>() : typedServer;
    const std::string serverId = typedServer.empty() ? profile["remote"]["id"].get<std::string>() : "%" + typedServer;
    const std::string dir = "/tmp/device-ipsec";
    std::filesystem::create_directories(dir);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string base64 = profile["remote"]["cert"].get<std::string>();
    for (size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    std::ofstream(dir + "/ca.pem") << pem << "-----END CERTIFICATE-----\n";
    std::ofstream(dir + "/ipsec.conf")
        << "config setup\n\n"
           "ca panel\n\tcacert="
        << dir
        << "/ca.pem\n\tauto=add\n\n"
           "conn panel\n\tkeyexchange=ikev2\n\tleft=%defaultroute\n\tleftsourceip=%config\n"
           "\tleftid="
        << profile["local"]["eap_id"].get<std::string>()
        << "\n"
           "\tleftauth=eap-mschapv2\n\teap_identity="
        << profile["local"]["eap_id"].get<std::string>()
        << "\n"
           "\tright="
        << server
        << "\n"
           "\trightid="
        << serverId
        << "\n"
           "\trightauth=pubkey\n\trightsubnet=0.0.0.0/0\n\tauto=add\n";
    std::ofstream(dir + "/ipsec.secrets") << profile["local"]["eap_id"].get<std::string>() << " : EAP \"" << password
                                          << "\"\n";
    std::filesystem::permissions(dir + "/ipsec.secrets", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    std::ofstream(dir + "/strongswan.conf")
        << "charon {\n  load_modular = yes\n  plugins {\n    include /etc/strongswan.d/charon/*.conf\n"
           "    stroke {\n      secrets_file = " << dir << "/ipsec.secrets\n    }\n  }\n}\n"
           "include /etc/strongswan.d/*.conf\n";
    Shell("rm -f " + dir + "/holder; ip netns exec dev unshare -m --propagation private sh -c"
          " 'mount -t tmpfs device-run /run && echo $$ > " + dir + "/holder && exec sleep 900' >/dev/null 2>&1 &");
    WaitUntil([&] { return !TextOf(dir + "/holder").empty(); }, 10);
    OnIkev2Device("ipsec start --conf " + dir + "/ipsec.conf");
    WaitUntil([] { return Contains(OnIkev2Device("ipsec statusall"), "panel:"); }, 20);
  }

  // `command` in the device's namespaces with its strongSwan's settings.
  static std::string OnIkev2Device(const std::string& command) {
    const std::string holder(TrimSpace(TextOf("/tmp/device-ipsec/holder")));
    return Shell("nsenter -t " + holder + " -m -n env STRONGSWAN_CONF=/tmp/device-ipsec/strongswan.conf " +
                 command + " 2>&1");
  }

  std::string token_;
  std::optional<RunningPanel> panel_;

 private:
  // The uplink's far end becomes the router's card; the router gets the
  // internet host and the device behind two more veth pairs.
  static void BuildInternet() {
    const std::string uplinkPeer = std::string(kUplink) + "p";
    Shell("ip netns add rtr && ip netns add inet && ip netns add dev"
          " && ip link set " + uplinkPeer + " netns rtr"
          " && ip -n rtr address add 203.0.113.1/24 dev " + uplinkPeer +
          " && ip -n rtr address add 2001:db8:1::1/64 dev " + uplinkPeer + " nodad"
          " && ip -n rtr link set " + uplinkPeer + " up && ip -n rtr link set lo up"
          " && ip -n rtr link add rin0 type veth peer name rin0p netns inet"
          " && ip -n rtr address add 198.51.100.1/24 dev rin0 && ip -n rtr address add 2001:db8:2::1/64 dev rin0 nodad"
          " && ip -n rtr link set rin0 up"
          " && ip -n inet address add 198.51.100.2/24 dev rin0p && ip -n inet address add 2001:db8:2::2/64 dev rin0p nodad"
          " && ip -n inet link set rin0p up && ip -n inet link set lo up"
          " && ip -n inet route add default via 198.51.100.1 && ip -n inet -6 route add default via 2001:db8:2::1"
          " && ip -n rtr link add rdv0 type veth peer name rdv0p netns dev"
          " && ip -n rtr address add 192.0.2.1/24 dev rdv0 && ip -n rtr address add 2001:db8:3::1/64 dev rdv0 nodad"
          " && ip -n rtr link set rdv0 up"
          " && ip -n dev address add 192.0.2.2/24 dev rdv0p && ip -n dev address add 2001:db8:3::2/64 dev rdv0p nodad"
          " && ip -n dev link set rdv0p up && ip -n dev link set lo up"
          " && ip -n dev route add default via 192.0.2.1 && ip -n dev -6 route add default via 2001:db8:3::1"
          " && ip netns exec rtr sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"
          " && ip -n rtr -6 route add " + std::string(kVpnPrefix6) + " via 2001:db8:1::30"
          " && ip address add 2001:db8:1::30/64 dev " + std::string(kUplink) + " nodad"
          " && ip -6 route add default via 2001:db8:1::1 dev " + std::string(kUplink));
  }
};

}  // namespace corvatel::testing
