// Values of networks, clients and port forwards that the host could not use
// (an OpenVPN cipher no server takes, a forward on the console's port, a
// client on the broadcast address, a second holder of a WireGuard key):
// each is refused with a status the reference lists, naming the request's
// own field, and the records, the network's server files, the DNAT rules and
// the WireGuard peers read the same afterwards. The network's OpenVPN server
// keeps running through a refused change and takes an accepted one.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/result.h"
#include "http/api_caller.h"
#include "http/contract.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

// Both tests read this file to see whether a change reached the running server's settings. The
// path ends in the network's name, so it matches only while SetUp creates a network called
// "office".
constexpr char kServerConf[] = "/etc/openvpn/corvatel/office.conf";

// Each test gets a panel process of its own with the same starting set: networks office and lab,
// clients a and b in office, c in lab, and one TCP forward from port 8080 to client a. The refusal
// cases lean on this set, for instance on a second key holder, an address in the subnet or a port
// already forwarded, so a change in SetUp can take away the reason a case is refused.
class StoredValues : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    // The start fills panel_ and gives the token that every later request carries, so nothing
    // below can be sent before it.
    token_ = StartOpenVpnPanel(panel_);
    AddNetwork("office", "10.40.0.0/24");
    AddNetwork("lab", "10.41.0.0/24");
    // Only the first entry spells out std::pair. The list takes its element type from that one,
    // and the bare braces after it are converted to the same type; without it the loop would not
    // compile.
    for (const auto& [client, network] : {std::pair{"a", "office"}, {"b", "office"}, {"c", "lab"}}) {
      ApiAnswer added = Post("/client", token_, {{"name", client}, {"network_name", network}});
      ASSERT_EQ(added.status, 200) << added.raw;
    }
    // This forward is the one lab later collides with on TCP 8080. The last call of the first test
    // then takes the same port over UDP, which is accepted.
    ApiAnswer forward = Post("/network/office/port_forwarding", token_,
                             {{"protocol", "tcp"}, {"dst_port", 8080}, {"to_client", "a"}, {"to_port", 80}});
    ASSERT_EQ(forward.status, 200) << forward.raw;
  }

  void TearDown() override {
    // Destroying the panel sends SIGTERM and waits for the process to end. It comes before the
    // host state is cleared, so that no running panel is still working on what is being removed.
    panel_.reset();
    ClearVpnHostState();
  }

  void AddNetwork(const std::string& name, const std::string& address) {
    // No ports are given here. A test that needs them reads them back from the network's record
    // rather than assuming a number.
    ApiAnswer added = Post("/network", token_,
                           {{"name", name},
                            {"address", address},
                            {"wireguard", {{"enabled", true}}},
                            {"openvpn", {{"enabled", true}}}});
    // A failed ASSERT returns only from this helper, so SetUp goes on with its next step.
    // GoogleTest still records the fatal failure and then skips the test body, while TearDown runs
    // as usual.
    ASSERT_EQ(added.status, 200) << added.raw;
    // An accepted network still has to be applied to the host; waiting here keeps the next request
    // from being sent into the middle of that.
    WaitForStatusOK(token_);
  }

  // The value must be the JSON boolean true; a null or a string compares unequal and counts as not
  // running. This asks once and does not wait, so right after an accepted edit use
  // OfficeServerComesUp instead.
  bool OfficeServerRuns() { return Get("/network/office/openvpn/info", token_).data()["running"] == true; }

  // Whether the office's server runs within 20 s; a server (re)started by an
  // edit's apply step takes a moment to write its pid.
  bool OfficeServerComesUp() {
    // 80 tries with 250 ms between them make the 20 s, plus the time the requests themselves take.
    // The loop ends at the first answer that says the server runs.
    for (int tries = 0; tries < 80 && !OfficeServerRuns(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Asked once more after the loop, so a server that came up during the last sleep still counts.
    return OfficeServerRuns();
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// The cases run one after another on the same panel, each as a snapshot, a call that must answer
// 400, and a second snapshot that must equal the first. Nothing is reset between them, which works
// because a refused change leaves nothing behind. A new case therefore has to be one that is
// refused, or it changes the ground for those after it.
TEST_F(StoredValues, ValuesTheHostCannotUseAreRefusedNamingTheirField) {
  // Read once, before any case is sent. The table takes the office's ports and keys from this copy
  // to build values that are already in use.
  const Json office = Get("/network/office", token_).data();
  // The record holds the WireGuard port as a string, while a forward's dst_port is sent as a
  // number, hence the std::stoi in the table. The OpenVPN port is passed on just as the record has
  // it.
  const std::string wgPort = office["wireguard"]["listen_port"].get<std::string>();
  const Json keysOfA = Get("/client/a/wireguard/keys", token_).data();
  // keysOfA is const, and reading a missing key of a const Json with [] is undefined behaviour, so
  // the test stops here rather than build the table from an answer without keys.
  ASSERT_TRUE(keysOfA.contains("public_key")) << keysOfA;

  // What a refused change could have touched: the records, the server's
  // files, the kernel's DNAT rules and WireGuard peers.
  auto networkState = [this](const std::string& name) {
    // The outer lambda only binds a name; the inner one does the reading when the loop calls it,
    // once before and once after the request. It captures the name by value because the outer
    // parameter is gone by then.
    return [this, name] {
      // The braces make an array of the record and the file's text, so a single comparison covers
      // both. The file is the office's for lab as well: a refused edit of lab must not disturb the
      // other network's server.
      return Json{Get("/network/" + name, token_).data(), TextOf(kServerConf)};
    };
  };
  auto forwards = [this](const std::string& name) {
    return [this, name] {
      // The whole nat table is listed, so a rule left behind for another network or in another
      // chain shows too. Without -v, iptables prints no packet counters, and traffic between the
      // two snapshots makes no difference.
      return Json{Get("/network/" + name + "/port_forwarding", token_).data(), Shell("iptables -t nat -S")};
    };
  };
  auto clientState = [this](const std::string& name) {
    // Sorted, so that only the set of peers counts and not the order in which they are listed.
    return [this, name] { return Json{Get("/client/" + name, token_).data(), Shell("wg show all peers | sort")}; };
  };
  // Takes no name, so unlike the three above it is itself the state function and stands in the
  // table without a call.
  auto upstreams = [this] { return Json{Get("/upstream/wg", token_).data(), Shell("wg show all peers | sort")}; };
  // The settings go into every server's file; the office's server is still
  // the one that ran before.
  ASSERT_TRUE(OfficeServerComesUp()) << TextOf(kPanelLog);
  // The pid file's text tells a server that kept running from one that was restarted with the same
  // settings. This needs the wait just above: a snapshot taken while the server is still starting
  // could hold an empty pid and differ from the second one without any fault of the request.
  auto openvpnSettings = [this] {
    return Json{Get("/openvpn/settings", token_).data(), TextOf(kServerConf),
                TextOf("/var/run/openvpn-corvatel-office.pid"), OfficeServerRuns()};
  };
  auto syslog = [this] {
    // TextOf gives "" for a file that does not exist, so a host without this file compares equal
    // before and after, and a file written by the refused request shows as a difference.
    return Json{Get("/monitoring", token_).data(), TextOf("/etc/rsyslog.d/corvatel-iptables.conf")};
  };
  auto users = [this] { return Get("/system_users", token_).data(); };
  // Fills both key fields of the upstream whose DNS list is refused. Only "dns" may be named
  // there, so the keys have to pass.
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // One refused request. Apart from the value under test its body should be acceptable, since the
  // loop wants exactly one field named.
  struct Case {
    const char* what;
    std::string operation;
    std::string target;
    Json body;
    // The path of the field as the answer spells it: dots between levels, an index for a list as
    // in routes[0].destination, and the entry's own key for a map as in
    // port_forwarding.8098_tcp.dst_port.
    std::string field;
    // Called twice per case, so it must read the panel and the host afresh each time and change
    // nothing itself. Choose the one that covers what the request could have touched.
    std::function<Json()> state;
  };
  // Limits are tried close to the edge where that matters: an MTU of 99 beside 10, as 100 is the
  // least that is taken. The ikev2 cases leave the protocol disabled, so a bad proposal is refused
  // even while it is not in use. The description with a NUL gives its length of 3, because a plain
  // literal would end at the NUL and arrive as the valid text "a".
  const Case cases[] = {
      // A network's own options pass the check of the setting they stand in for.
      {"a cipher no server takes", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"cipher", "ROT13"}}}}), "openvpn.cipher", networkState("office")},
      {"a transport that is neither udp nor tcp", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"proto", "xyz"}}}}), "openvpn.proto", networkState("office")},
      {"an unknown digest", "networkEdit", "/network/office", Json({{"openvpn", {{"enabled", true}, {"auth", "MD0"}}}}),
       "openvpn.auth", networkState("office")},
      {"an unknown compression", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"compress", "weird"}}}}), "openvpn.compress", networkState("office")},
      {"an MTU above 65535", "networkEdit", "/network/office", Json({{"openvpn", {{"enabled", true}, {"mtu", 99999}}}}),
       "openvpn.mtu", networkState("office")},
      {"a negative MTU", "networkEdit", "/network/office", Json({{"openvpn", {{"enabled", true}, {"mtu", -1}}}}),
       "openvpn.mtu", networkState("office")},
      // OpenVPN exits at start on a TUN MTU under 100.
      {"an MTU OpenVPN does not start with", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"mtu", 10}}}}), "openvpn.mtu", networkState("office")},
      {"an MTU one below OpenVPN's least", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"mtu", 99}}}}), "openvpn.mtu", networkState("office")},
      {"a service-wide MTU OpenVPN does not start with", "openvpnSettingsEdit", "/openvpn/settings", {{"mtu", 10}},
       "mtu", openvpnSettings},
      {"a service-wide MTU one below OpenVPN's least", "openvpnSettingsEdit", "/openvpn/settings", {{"mtu", 99}},
       "mtu", openvpnSettings},
      {"a TLS cipher list the TLS library selects nothing from", "openvpnSettingsEdit", "/openvpn/settings",
       {{"tls_cipher", "zz"}}, "tls_cipher", openvpnSettings},
      {"a negative mssfix", "networkEdit", "/network/office", Json({{"openvpn", {{"enabled", true}, {"mssfix", -1}}}}),
       "openvpn.mssfix", networkState("office")},
      {"an OpenVPN port above 65535", "networkEdit", "/network/office",
       Json({{"openvpn", {{"enabled", true}, {"port", 70000}}}}), "openvpn.port", networkState("office")},
      {"an ESP proposal strongSwan does not know", "networkEdit", "/network/office",
       Json({{"ikev2", {{"enabled", false}, {"esp", "zz"}}}}), "ikev2.esp", networkState("office")},
      {"an IKE proposal strongSwan does not know", "networkEdit", "/network/office",
       Json({{"ikev2", {{"enabled", false}, {"ike", "zz"}}}}), "ikev2.ike", networkState("office")},
      {"a negative DPD delay", "networkEdit", "/network/office", Json({{"ikev2", {{"enabled", false}, {"dpddelay", -1}}}}),
       "ikev2.dpddelay", networkState("office")},
      {"a negative lifetime", "networkEdit", "/network/office", Json({{"ikev2", {{"enabled", false}, {"lifetime", -1}}}}),
       "ikev2.lifetime", networkState("office")},
      {"a negative keep-alive", "networkEdit", "/network/office",
       Json({{"wireguard", {{"enabled", true}, {"keep_alive", -5}}}}), "wireguard.keep_alive", networkState("office")},
      {"a keep-alive above an hour", "networkEdit", "/network/office",
       Json({{"wireguard", {{"enabled", true}, {"keep_alive", 100000}}}}), "wireguard.keep_alive",
       networkState("office")},
      {"listen port 0", "networkEdit", "/network/office", Json({{"wireguard", {{"enabled", true}, {"listen_port", "0"}}}}),
       "wireguard.listen_port", networkState("office")},
      {"listen port 70000", "networkEdit", "/network/office",
       Json({{"wireguard", {{"enabled", true}, {"listen_port", "70000"}}}}), "wireguard.listen_port",
       networkState("office")},
      // IPv6 DNS servers that do not read are refused, not emptied.
      {"an IPv6 DNS server that is no address", "networkEdit", "/network/office",
       {{"ipv6", true}, {"address_ipv6", "fd00:40::/64"}, {"dns_1_ipv6", "zz"}}, "dns_1_ipv6", networkState("office")},
      {"an IPv6 DNS server with two ::", "networkEdit", "/network/office",
       {{"ipv6", true}, {"address_ipv6", "fd00:40::/64"}, {"dns_1_ipv6", "fd00::1::2"}}, "dns_1_ipv6",
       networkState("office")},
      {"an IPv6 DNS server after a blank", "networkEdit", "/network/office",
       {{"ipv6", true}, {"address_ipv6", "fd00:40::/64"}, {"dns_2_ipv6", " fd00::53"}}, "dns_2_ipv6",
       networkState("office")},
      // An IPv4 prefix as the IPv6 subnet would take every client's IPv6
      // address.
      {"an IPv4 subnet as the IPv6 one", "networkEdit", "/network/office",
       {{"ipv6", true}, {"address_ipv6", "10.0.0.0/24"}}, "address_ipv6", networkState("office")},
      // Refusals name the field they are about.
      {"a DNS server that is no address", "networkEdit", "/network/office", {{"dns_1", "999.1.1.1"}}, "dns_1",
       networkState("office")},
      {"a DNS server that is a prefix", "networkEdit", "/network/office", {{"dns_1", "10.94.0.0/24"}}, "dns_1",
       networkState("office")},
      {"a second DNS server that is a prefix", "networkEdit", "/network/office", {{"dns_2", "10.94.0.0/24"}}, "dns_2",
       networkState("office")},
      {"an upstream DNS server out of range", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "far"},
        {"endpoint", "198.51.100.2:51820"},
        {"public_key", key},
        {"private_key", key},
        {"address", "10.200.0.2/24"},
        {"enabled", false},
        {"dns", "1.1.1.1, 999.1.1.1"}},
       "dns", upstreams},
      {"a syslog server out of range", "monitoringEdit", "/monitoring",
       {{"enabled_remote_syslog", true}, {"remote_syslog_server", "999.1.1.1"}}, "remote_syslog_server", syslog},
      {"a panel password holding a line break", "createSystemUser", "/system_users",
       {{"username", "eve"}, {"password", "eve-pass\nword"}, {"email", "eve@example.com"}}, "password", users},
      {"a panel password holding an escape", "createSystemUser", "/system_users",
       {{"username", "mallory"}, {"password", "mallory\x1bpass"}, {"email", "mallory@example.com"}}, "password", users},
      {"a VPN domain with a blank", "networkEdit", "/network/office", {{"vpn_domain", "bad domain!"}}, "vpn_domain",
       networkState("office")},
      {"allowed IPs that are no prefixes", "networkEdit", "/network/office",
       Json({{"wireguard", {{"enabled", true}, {"allowed_ips", "zz"}}}}), "wireguard.allowed_ips",
       networkState("office")},
      {"a route to no prefix", "networkEdit", "/network/office", {{"routes", {{{"destination", "zz"}}}}},
       "routes[0].destination", networkState("office")},
      {"a description of two lines", "networkEdit", "/network/office", {{"description", "one\ntwo"}}, "description",
       networkState("office")},
      {"a description with an escape", "networkEdit", "/network/office", {{"description", "a\x1b[31mred"}},
       "description", networkState("office")},
      {"a description with a NUL", "networkEdit", "/network/office", {{"description", std::string("a\0b", 3)}},
       "description", networkState("office")},
      {"a description of 10 KB", "networkEdit", "/network/office", {{"description", std::string(10240, 'd')}},
       "description", networkState("office")},
      // Clients.
      {"a client on the broadcast address", "clientEdit", "/client/a", {{"ipv4", "10.40.0.255"}}, "ipv4",
       clientState("a")},
      {"a client on the network address", "clientEdit", "/client/a", {{"ipv4", "10.40.0.0"}}, "ipv4",
       clientState("a")},
      {"a client IPv6 address that is no address", "clientEdit", "/client/a", {{"ipv6", "zz"}}, "ipv6",
       clientState("a")},
      {"another client's key pair", "clientWireguardUpdateKeys", "/client/b/wireguard/keys",
       {{"private_key", keysOfA["private_key"]}, {"public_key", keysOfA["public_key"]}}, "wg_public_key",
       clientState("b")},
      {"another network's key pair", "networkEdit", "/network/lab",
       {{"wireguard",
         {{"enabled", true},
          {"private_key", office["wireguard"]["private_key"]},
          {"public_key", office["wireguard"]["public_key"]}}}},
       "wireguard.public_key", networkState("lab")},
      {"a client's key pair for an upstream", "wgUpstreamAdd", "/upstream/wg",
       {{"name", "far"},
        {"endpoint", "198.51.100.2:51820"},
        {"public_key", office["wireguard"]["public_key"]},
        {"private_key", keysOfA["private_key"]},
        {"address", "10.200.0.2/24"},
        {"enabled", false}},
       "private_key", upstreams},
      // Forwards keep off the ports the host serves and each other's.
      {"a forward on the console's port", "networkPortForwardingAdd", "/network/office/port_forwarding",
       {{"protocol", "tcp"}, {"dst_port", kDefaultWebPort}, {"to_client", "a"}, {"to_port", 80}}, "dst_port",
       forwards("office")},
      {"a forward on a network's WireGuard port", "networkPortForwardingAdd", "/network/lab/port_forwarding",
       {{"protocol", "udp"}, {"dst_port", std::stoi(wgPort)}, {"to_client", "c"}, {"to_port", 80}}, "dst_port",
       forwards("lab")},
      {"a forward on a network's OpenVPN port", "networkPortForwardingAdd", "/network/lab/port_forwarding",
       {{"protocol", "udp"}, {"dst_port", office["openvpn"]["port"]}, {"to_client", "c"}, {"to_port", 80}}, "dst_port",
       forwards("lab")},
      {"a forward another network has", "networkPortForwardingAdd", "/network/lab/port_forwarding",
       {{"protocol", "tcp"}, {"dst_port", 8080}, {"to_client", "c"}, {"to_port", 80}}, "dst_port", forwards("lab")},
      {"a forward through the network's edit", "networkEdit", "/network/lab",
       {{"port_forwarding", {{"8098_tcp", {{"protocol", "tcp"}, {"dst_port", 8098}, {"to_client", "c"}, {"to_port", 80}}}}}},
       "port_forwarding.8098_tcp.dst_port", forwards("lab")},
      {"a forward above 65535 through the network's edit", "networkEdit", "/network/lab",
       {{"port_forwarding", {{"70000_tcp", {{"protocol", "tcp"}, {"dst_port", 70000}, {"to_client", "c"}, {"to_port", 80}}}}}},
       "port_forwarding.70000_tcp.dst_port", forwards("lab")},
  };
  ContractCaller api(token_);
  for (const Case& c : cases) {
    // Adds the case's text to each failure below; without it, failures from different rows would
    // all point at the same lines.
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so if one case does leave something behind, the later ones are
    // still measured against the state they began with.
    const Json before = c.state();
    ApiAnswer answer = api.Call(c.operation, c.target, 400, c.body);
    // Together with the next check this means the expected field and no other. An answer that
    // blames a second field as well fails here.
    EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(c.field)) << answer.raw;
    // If a refused request had started an apply step all the same, its effect might come only
    // after the answer. Waiting first lets the second snapshot see it.
    WaitForStatusOK(token_);
    EXPECT_EQ(c.state(), before);
  }
  // The same forward on the other transport is another rule.
  api.Call("networkPortForwardingAdd", "/network/lab/port_forwarding", 200,
           Json{{"protocol", "udp"}, {"dst_port", 8080}, {"to_client", "c"}, {"to_port", 80}});
}

TEST_F(StoredValues, TheServerRunsThroughARefusedCipherAndTakesAnAcceptedOne) {
  // The pid has to be there before it is read below. An empty one would differ from whatever is
  // read at the end, and the last check would pass without a restart.
  ASSERT_TRUE(OfficeServerComesUp()) << TextOf(kPanelLog);
  const std::string pidFile = "/var/run/openvpn-corvatel-office.pid";
  const std::string pid = TextOf(pidFile);

  ContractCaller api(token_);
  api.Call("networkEdit", "/network/office", 400, Json{{"openvpn", {{"enabled", true}, {"cipher", "ROT13"}}}});
  WaitForStatusOK(token_);
  // Asked once, without the 20 s of patience, because the server should not have gone down at all.
  // The pid compared next catches a restart that was already over by now.
  EXPECT_TRUE(OfficeServerRuns());
  EXPECT_EQ(TextOf(pidFile), pid);
  EXPECT_EQ(TextOf(kServerConf).find("ROT13"), std::string::npos);

  api.Call("networkEdit", "/network/office", 200, Json{{"openvpn", {{"enabled", true}, {"cipher", "AES-128-GCM"}}}});
  WaitForStatusOK(token_);
  // The line break belongs to the search text: it makes sure the value ends there, so a longer
  // value that merely begins with this cipher does not match.
  EXPECT_NE(TextOf(kServerConf).find("cipher AES-128-GCM\n"), std::string::npos);
  // Comes before the pid is read again, as a restarted server needs a moment to write it.
  EXPECT_TRUE(OfficeServerComesUp()) << TextOf(kPanelLog);
  // The running server is the one started with the new file.
  EXPECT_NE(TextOf(pidFile), pid);
}

}  // namespace
}  // namespace corvatel::testing
