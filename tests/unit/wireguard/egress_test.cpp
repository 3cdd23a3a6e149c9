/*
 * Checks which addresses the host can send traffic out from and how a network's chosen upstream
 * turns into addresses and an interface. A fake `ip` program answers with JSON that each fixture
 * test sets up, and upstream tunnels are added to the real store in a temporary folder. The list
 * functions are compared row by row, while UpstreamChoices is asked about single upstreams by
 * name. The store is shared by the whole process, so the fixture reads it afresh before and after
 * each test.
 */
#include "corvatel/wireguard/egress.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/wireguard/upstreams.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::ScopedHostRunner;
using testing::ScopedSettings;
using testing::TempDir;

TEST(IsPublicIPTest, LeavesOutPrivateAndSpecialRangesAndIPv6) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"0.0.0.0", true},         {"100.128.0.1", true},
      {"172.32.0.1", true},       {"::ffff:8.8.8.8", true},  {"203.0.113.10", true},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"172.31.0.1", false},
      {"172.16.0.0", false},      {"169.254.1.1", false},    {"127.0.0.1", false},
      {"10.255.255.255", false},  {"192.168.1.1", false},    {"::ffff:10.0.0.1", false},
      {"2001:4860:4860::8888", false}, {"::1", false},       {"8.8.8.8/32", false},
      {"", false},                {"not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicIP(c.address), c.is_public) << c.address;
  }
}

TEST(IsVPNInterfaceTest, KnowsTheLinksOfTheVPNServices) {
  for (const char* name : {"tun0", "ipsec0", "ovpn1194", "wgup5", "wg51820"}) {
    EXPECT_TRUE(isVPNInterface(name)) << name;
  }
  // "w" is shorter than the prefixes it resembles, so a prefix check must cope with a name that
  // ends early.
  for (const char* name : {"eth0", "lo", "ens3", "w"}) {
    EXPECT_FALSE(isVPNInterface(name)) << name;
  }
}

// Builds one interface object in the form of `ip -j addr show`. Each address is a pair of
// "address/length" and label.
std::string Link(const std::string& name, const std::string& state,
                 const std::vector<std::pair<std::string, std::string>>& addresses,
                 const std::string& type = "ether") {
  std::string infos;
  for (const auto& [address, label] : addresses) {
    if (!infos.empty()) infos += ",";
    // The slash is required: without it the whole address would land in prefixlen as well and the
    // JSON would be broken.
    std::string local = address.substr(0, address.find('/'));
    std::string length = address.substr(address.find('/') + 1);
    // A colon in the address makes it inet6. An empty label leaves the key out, so the code under
    // test has to fall back to the name of the link.
    infos += std::string(R"({"family":")") + (local.find(':') == std::string::npos ? "inet" : "inet6") +
             R"(","local":")" + local + R"(","prefixlen":)" + length +
             (label.empty() ? "" : R"(,"label":")" + label + "\"") + "}";
  }
  return R"({"ifname":")" + name + R"(","flags":["UP"],"mtu":1500,"operstate":")" + state +
         R"(","link_type":")" + type + R"(","address":"52:54:00:12:34:56","addr_info":[)" + infos + "]}";
}

// A host whose `ip` prints the given interfaces and routes.
class EgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path());
    settings_.SetLogDir(dir_.path());
    // The data folder must be set first, so that the store is read from the temporary folder.
    SWgUpstreams.Read();
    // The lambda reads the members at the time of the call, so a test can set its JSON after SetUp
    // and even change it between calls.
    runner_.SetAnswer([this](const RecordedRun& run) {
      if (run.args == std::vector<std::string>{"-j", "addr", "show"}) {
        return RecordingRunner::Succeeded(interfaces_json_);
      }
      if (run.args == std::vector<std::string>{"-j", "route", "show"}) {
        return RecordingRunner::Succeeded(routes_json_);
      }
      if (run.args == std::vector<std::string>{"-f", "inet", "addr", "show"}) {
        return RecordingRunner::Succeeded(external_addr_show_);
      }
      return RecordingRunner::Succeeded("");
    });
  }
  void TearDown() override {
    // Deleting the files is not enough, as the store keeps its tunnels in memory; reading the
    // empty folder clears them for the next test.
    std::filesystem::remove_all(wgUpstreamDir());
    SWgUpstreams.Read();
  }

  // An upstream tunnel of the right form, added to the store.
  static void AddTunnel(const std::string& name, const std::string& description,
                        const std::string& address) {
    WgUpstream tunnel;
    tunnel.Name = name;
    tunnel.Description = description;
    tunnel.Endpoint = "198.51.100.7:51820";
    tunnel.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    tunnel.PrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
    tunnel.Address = address;
    // A failed ASSERT leaves this helper only, so the calling test goes on with the tunnel
    // missing.
    ASSERT_EQ(Said(WgUpstreamAdd(tunnel)), "success");
  }

  // Flattens the rows to text so that a mismatch prints readable values; a false flag becomes "-".
  std::vector<std::vector<std::string>> Rows(const std::vector<Upstream>& upstreams) {
    std::vector<std::vector<std::string>> rows;
    for (const Upstream& u : upstreams) {
      rows.push_back({u.Name, u.Type, u.IP, u.Interface, u.Label, u.System ? "system" : "-",
                      u.Status, u.Primary ? "primary" : "-"});
    }
    return rows;
  }

  TempDir dir_;
  ScopedSettings settings_;
  RecordingRunner runner_{{"ip"}};
  // Built from runner_, so it must be declared after it. Members are destroyed in reverse order,
  // which keeps runner_ alive for as long as it is installed.
  ScopedHostRunner scoped_{runner_};
  std::string interfaces_json_ = "[]";
  std::string routes_json_ = "[]";
  std::string external_addr_show_;
};

TEST_F(EgressTest, SystemRowsArePublicAddressesOutsideVPNLinksPrimaryFirst) {
  interfaces_json_ = "[" + Link("lo", "UNKNOWN", {{"127.0.0.1/8", "lo"}}) + "," +
                     Link("eth1", "UP", {{"198.51.100.7/24", ""}}) + "," +
                     Link("eth0", "UP", {{"203.0.113.10/24", "eth0"}, {"10.0.0.5/24", "eth0"}}) +
                     "," + Link("wg51820", "UNKNOWN", {{"192.0.2.1/24", ""}}) + "]";
  routes_json_ = R"([{"dst":"default","gateway":"203.0.113.1","dev":"eth0","protocol":"static"},
                     {"dst":"203.0.113.0/24","dev":"eth0","protocol":"kernel"}])";

  EXPECT_THAT(Rows(GetSystemUpstreams()),
              ElementsAre(ElementsAre("203.0.113.10", "system", "203.0.113.10", "eth0",
                                      "203.0.113.10 (eth0)", "system", "up", "primary"),
                          ElementsAre("198.51.100.7", "system", "198.51.100.7", "eth1",
                                      "198.51.100.7 (eth1)", "system", "up", "-")));
  // The list passed in is empty, so the address has to come from a fresh look at the host.
  EXPECT_EQ(GetPrimaryUpstreamIP({}), "203.0.113.10");
}

TEST_F(EgressTest, AnAddressLabelCountsAsItsLinkAndStatusFollowsTheOperState) {
  // "eth0:1" is a label on eth0, so the default route through eth0 makes both addresses primary.
  // The row shows the label as its interface. UNKNOWN counts as up, DOWN as down.
  interfaces_json_ =
      "[" +
      Link("eth0", "UNKNOWN", {{"203.0.113.30/24", "eth0"}, {"203.0.113.20/24", "eth0:1"}}) +
      "," + Link("eth1", "DOWN", {{"198.51.100.7/24", ""}}) + "]";
  routes_json_ = R"([{"dst":"default","dev":"eth0"}])";

  EXPECT_THAT(Rows(GetSystemUpstreams()),
              ElementsAre(ElementsAre("203.0.113.20", "system", "203.0.113.20", "eth0:1",
                                      "203.0.113.20 (eth0:1)", "system", "up", "primary"),
                          ElementsAre("203.0.113.30", "system", "203.0.113.30", "eth0",
                                      "203.0.113.30 (eth0)", "system", "up", "primary"),
                          ElementsAre("198.51.100.7", "system", "198.51.100.7", "eth1",
                                      "198.51.100.7 (eth1)", "system", "down", "-")));
  EXPECT_EQ(GetPrimaryUpstreamIP({}), "203.0.113.20");
}

// Without a public address on the default route's link the primary address
// is the default route link's own, private or not; without a default route
// (a gap in the uplink's lease) there is none: another link's address, a
// LAN's or a VPN link's, is never taken, whatever the order in which `ip`
// lists them.
TEST_F(EgressTest, WithoutAPrimaryRowThePrimaryAddressIsTheDefaultRouteLinksOnly) {
  // These three links carry private addresses that a careless fallback could pick up.
  const std::string wireguard = Link("wg51820", "UNKNOWN", {{"10.20.0.1/24", ""}}, "none");
  const std::string tunnel = Link("wgup0", "UNKNOWN", {{"10.99.0.2/32", ""}}, "none");
  const std::string tun = Link("vpnlink", "UNKNOWN", {{"10.50.0.1/24", ""}}, "none");
  struct Case {
    const char* name;
    std::string interfaces;
    std::string routes;
    const char* primary;
  };
  const Case cases[] = {
      {"no default route: no link's address", "[" + Link("eth0", "UP", {{"203.0.113.10/24", ""}}) + "]", "[]",
       ""},
      {"no default route beside a LAN link",
       "[" + Link("eth0", "UP", {}) + "," + Link("lan0", "UP", {{"192.168.50.1/24", ""}}) + "]", "[]", ""},
      {"a private address on the default route's link (behind NAT)",
       "[" + Link("eth0", "UP", {{"192.168.1.5/24", ""}}) + "," + Link("eth1", "UP", {{"192.168.2.5/24", ""}}) + "]",
       R"([{"dst":"default","dev":"eth1"}])", "192.168.2.5"},
      {"the uplink waits for DHCP", "[" + wireguard + "," + tunnel + "," + tun + "," + Link("eth0", "UP", {}) + "]",
       "[]", ""},
      {"the uplink has IPv6 only",
       "[" + Link("lo", "UNKNOWN", {{"127.0.0.1/8", ""}}, "loopback") + "," + wireguard + "," +
           Link("eth0", "UP", {{"2001:db8:1::30/64", ""}}) + "]",
       "[]", ""},
  };
  for (const Case& c : cases) {
    interfaces_json_ = c.interfaces;
    routes_json_ = c.routes;
    // What `ip -f inet addr show` would list first.
    external_addr_show_ = "    inet 10.20.0.1/24 scope global wg51820\n";
    // A new object is needed for each case, because one that has read the host keeps its answers.
    EXPECT_EQ(UpstreamChoices().UpstreamIP(""), c.primary) << c.name;
  }
}

TEST_F(EgressTest, WithoutLiveInterfacesThereAreNoSystemRows) {
  // Output that can't be parsed gives an empty list, not an exception.
  interfaces_json_ = "not json";
  EXPECT_TRUE(GetSystemUpstreams().empty());
}

TEST_F(EgressTest, TunnelsFollowTheSystemRows) {
  interfaces_json_ = "[" + Link("eth0", "UP", {{"203.0.113.10/24", ""}}) + "]";
  AddTunnel("provider", "backup line", "10.64.0.2/32");
  // The address may come without a length; the row of the other tunnel shows that "/32" is cut
  // off.
  AddTunnel("second", "", "10.65.0.2");

  auto rows = Rows(GetAllUpstreams());
  // Must stop the test here, since begin() + 1 below is invalid on an empty list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "203.0.113.10");
  // The order of the two tunnels is left open, but not their interfaces: wgup0 goes to the first
  // one added, wgup1 to the second. The label shows the description, or the endpoint and interface
  // when there is none.
  EXPECT_THAT(std::vector(rows.begin() + 1, rows.end()),
              ::testing::UnorderedElementsAre(
                  ElementsAre("provider", "wireguard", "10.64.0.2", "wgup0",
                              "provider — backup line", "-", "down", "-"),
                  ElementsAre("second", "wireguard", "10.65.0.2", "wgup1",
                              "second — 198.51.100.7:51820 (wgup1)", "-", "down", "-")));
}

// What a network's upstream gives, by the kind of upstream, from one reading
// of the host however many networks ask; the primary address is read again
// only when no row has one.
TEST_F(EgressTest, ChoicesAnswerEveryUpstreamKindFromOneReading) {
  interfaces_json_ = "[" + Link("eth0", "UP", {{"203.0.113.10/24", ""}}) + "," +
                     Link("eth1", "UP", {{"198.51.100.7/24", ""}}) + "]";
  routes_json_ = R"([{"dst":"default","dev":"eth0"}])";
  AddTunnel("provider", "", "10.64.0.2/32");
  // Drops the runs recorded so far, so that the count at the end covers the choices alone.
  runner_.Clear();

  struct Case {
    const char* upstream;
    const char* upstreamIP;
    const char* publicIP;
    bool tunnel;
    const char* interface;
  };
  // The default and a name that is gone both give the primary address and no interface, even
  // though that address sits on eth0. A tunnel answers with its own address as upstream, but with
  // the host's primary one as public address.
  const Case cases[] = {
      {"", "203.0.113.10", "203.0.113.10", false, ""},
      {"198.51.100.7", "198.51.100.7", "198.51.100.7", false, "eth1"},
      {"provider", "10.64.0.2", "203.0.113.10", true, "wgup0"},
      {"gone", "203.0.113.10", "203.0.113.10", false, ""},
  };
  UpstreamChoices choices;
  for (const Case& c : cases) {
    EXPECT_EQ(choices.UpstreamIP(c.upstream), c.upstreamIP) << c.upstream;
    EXPECT_EQ(choices.PublicIP(c.upstream), c.publicIP) << c.upstream;
    EXPECT_EQ(choices.IsWgUpstream(c.upstream), c.tunnel) << c.upstream;
    EXPECT_EQ(choices.Interface(c.upstream), c.interface) << c.upstream;
  }
  // Four questions about each of four upstreams may cost one address listing in total.
  int reads = 0;
  for (const RecordedRun& run : runner_.Runs()) {
    if (run.args == std::vector<std::string>{"-j", "addr", "show"}) ++reads;
  }
  EXPECT_EQ(reads, 1);
}

// A chosen system row still answers for itself; the default upstream and a
// choice that is gone have no address while no default route names one.
TEST_F(EgressTest, ChoicesWithoutADefaultRouteNameNoPublicAddress) {
  // routes_json_ keeps its "[]", so the row exists but none is primary.
  interfaces_json_ = "[" + Link("eth0", "UP", {{"192.0.2.50/24", ""}}) + "]";
  UpstreamChoices choices;
  EXPECT_EQ(choices.UpstreamIP("192.0.2.50"), "192.0.2.50");
  EXPECT_EQ(choices.UpstreamIP(""), "");
  EXPECT_EQ(choices.PublicIP("elsewhere"), "");
}

}  // namespace
}  // namespace corvatel
