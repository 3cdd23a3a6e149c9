// The host's own devices, addresses and routes next to the panel's: a
// bridge, a veth or an uplink under a name the panel derives ("wg" + port,
// "wgupN", an older file's interface name), made on the host before the
// panel meets them, and then the door that would have taken them over (the
// API, a restore, a start). Each row compares the host's object (its link,
// addresses, routes in every table, and the routing rules) before and after
// the door.
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include <thread>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

std::string Key() { return std::string(TrimSpace(Shell("wg genkey"))); }
std::string PublicOf(const std::string& key) { return std::string(TrimSpace(Shell("echo " + key + " | wg pubkey"))); }

// `ip` output without what the kernel changes on its own or the panel may
// set on any device: a bridge's running timers, the IPv6 link-local
// address and its routes (whose address detection ends a moment after the
// device came up), and the root qdisc, which the shaping of a network's
// upstream device sets.
std::string Settled(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (Contains(line, "fe80:")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.ends_with("_timer") || word == "qdisc") {
        words >> word;
        continue;
      }
      if (word != "tentative") kept += word + " ";
    }
    kept += "\n";
  }
  return kept;
}

std::string LinesNaming(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (Contains(line + " ", needle)) kept += line + "\n";
  }
  return kept;
}

// What the host holds of one of its devices.
struct HostView {
  std::string link;
  std::string addresses;
  std::string routes;  // of every table, those through the device
  std::string rules;

  bool operator==(const HostView&) const = default;
};

HostView ViewOf(const std::string& device) {
  return {Settled(Shell("ip -d link show dev " + device + " 2>&1")), Settled(Shell("ip addr show dev " + device + " 2>&1")),
          Settled(LinesNaming(Shell("ip route show table all"), "dev " + device + " ")), Shell("ip rule show")};
}

void PrintTo(const HostView& view, std::ostream* out) {
  *out << "link: " << view.link << "\naddresses: " << view.addresses << "routes:\n"
       << view.routes << "rules:\n"
       << view.rules;
}

class ForeignHostObjectsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    panel_.reset();
    for (const char* device : {"wg51821", "wg51822", "wg51824", "wg51826", "wg51827", "wg51840", "wg51841", "wg51843",
                               "wgup0", "wgup1", "wan0", "lan0", "lan1", "lan6", "br9"}) {
      Shell(std::string("ip link del ") + device + " 2>/dev/null");
    }
    for (const char* neighbour : {"cvn-lan0", "cvn-lan1"}) {
      Shell(std::string("ip netns pids ") + neighbour + " 2>/dev/null | xargs -r kill; ip netns del " + neighbour +
            " 2>/dev/null");
    }
    Shell("ip rule del pref 1000 2>/dev/null; ip route flush table 100 2>/dev/null;"
          " ip route flush table 220 2>/dev/null");
    ClearVpnHostState();
  }

  // The panel with an administrator, on the public uplink, started after
  // `hostObjects` were made.
  std::string StartOn(const std::string& hostObjects) {
    PrepareHost({});
    AddPublicUplink("203.0.113.10");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    const std::string token = AddToken("alice");
    Shell(hostObjects);
    StartPanel(panel_, token);
    return token;
  }

  std::optional<RunningPanel> panel_;
};

struct Door {
  const char* label;
  const char* device;  // the host's object the door must leave alone
  const char* method;
  const char* target;
  Json body;
  int status;
  const char* field;  // of the refusal, or empty
};

// A network whose link name is a host device's: refused, naming the port
// that derived the name, and the device kept as it was.
TEST_F(ForeignHostObjectsTest, ANetworkLinkNameHeldByAHostDeviceIsRefused) {
  const std::string token =
      StartOn("ip link add wg51821 type bridge && ip address add 192.0.2.1/24 dev wg51821 && ip link set wg51821 up"
              " && ip route add 198.18.0.0/24 via 192.0.2.9 dev wg51821"
              " && ip link add wg51822 type veth peer name wg51822p && ip address add 192.0.2.17/28 dev wg51822"
              " && ip link set wg51822 up && ip link set wg51822p up"
              " && ip link add wg51824 type bridge && ip link set wg51824 up");
  ApiAnswer edited = Post("/network", token,
                          {{"name", "moving"}, {"address", "10.43.0.0/24"},
                           {"wireguard", {{"enabled", true}, {"listen_port", "51823"}}}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  WaitForStatusOK(token);

  const std::vector<Door> doors = {
      {"a bridge with an address and a route", "wg51821", "POST", "/network",
       {{"name", "lab"}, {"address", "10.41.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51821"}}}},
       400, "wireguard.listen_port"},
      {"a veth with an address", "wg51822", "POST", "/network",
       {{"name", "lab2"}, {"address", "10.42.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51822"}}}},
       400, "wireguard.listen_port"},
      {"an edit onto a bridge's name", "wg51824", "PUT", "/network/moving",
       {{"wireguard", {{"enabled", true}, {"listen_port", "51824"}}}}, 400, "wireguard.listen_port"},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.label);
    const HostView before = ViewOf(door.device);
    ApiAnswer answer = CallApi(door.method, door.target, token, door.body.dump());
    EXPECT_EQ(answer.status, door.status) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(door.field)) << answer.raw;
    EXPECT_THAT(answer.message(), HasSubstr(door.device));
    WaitForStatusOK(token);
    EXPECT_EQ(ViewOf(door.device), before);
  }
  // The refused edit left the network on its own link.
  EXPECT_THAT(Shell("wg show wg51823 listen-port"), HasSubstr("51823"));
}

// An upstream passes over host devices named like its links, and its
// connect leaves them be.
TEST_F(ForeignHostObjectsTest, AnUpstreamTakesTheNextLinkNameAHostDeviceDoesNotHold) {
  const std::string token =
      StartOn("ip link add wgup0 type bridge && ip address add 192.0.2.33/28 dev wgup0 && ip link set wgup0 up"
              " && ip link add wgup1 type veth peer name wgup1p && ip address add 192.0.2.49/28 dev wgup1"
              " && ip link set wgup1 up && ip link set wgup1p up");
  const HostView bridge = ViewOf("wgup0");
  const HostView veth = ViewOf("wgup1");
  const std::string key = Key();
  ApiAnswer created = Post("/upstream/wg", token,
                           {{"name", "far"},
                            {"enabled", false},
                            {"endpoint", "198.51.100.2:51900"},
                            {"public_key", PublicOf(Key())},
                            {"private_key", key},
                            {"address", "10.200.0.2/24"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(Get("/upstream/wg/far", token).data()["interface_name"], "wgup2");
  ApiAnswer connected = CallApi("PUT", "/upstream/wg/far/connect", token);
  EXPECT_EQ(connected.status, 200) << connected.raw;
  EXPECT_THAT(Shell("ip -o address show dev wgup2"), HasSubstr("10.200.0.2/24"));
  EXPECT_EQ(ViewOf("wgup0"), bridge);
  EXPECT_EQ(ViewOf("wgup1"), veth);
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/far/disconnect", token).status, 200);
  EXPECT_EQ(ViewOf("wgup0"), bridge);
  EXPECT_EQ(ViewOf("wgup1"), veth);
}

// Routes of every kind the host holds a subnet with: an IPv6 route through
// a device that has only its link-local address, a multipath route, and a
// route through a device in a policy table with its rule.
constexpr char kRouteKinds[] =
    " && ip link add lan6 type veth peer name lan6p && ip link set lan6 up && ip link set lan6p up"
    " && ip -6 route add fd79::/64 dev lan6"
    " && ip route add 10.77.0.0/24 nexthop via 203.0.113.2 nexthop via 203.0.113.3"
    " && ip route add 10.78.0.0/24 dev lan0 table 100 && ip rule add to 10.78.0.0/24 lookup 100 pref 1000";

// Subnets the host already uses: its interfaces' addresses and connected
// routes, the subnets it reaches through a gateway (in the main table or a
// policy table of its own), the ranges no network can use, an upstream's
// tunnel address; and an upstream address inside a network's subnet. The
// default routes (the uplink's, and one in a policy table) hold no subnet.
TEST_F(ForeignHostObjectsTest, ASubnetTheHostUsesIsRefused) {
  const std::string token =
      StartOn("ip address add 2001:db8:7::10/64 dev cvh0 nodad"
              " && ip link add lan0 type veth peer name lan0p && ip link set lan0 up && ip link set lan0p up"
              " && ip route add 198.18.5.0/24 dev lan0"
              " && ip route add 192.168.50.0/24 via 203.0.113.1"
              " && ip route add 192.168.60.0/24 via 203.0.113.1 table 100"
              " && ip route add default via 203.0.113.1 table 101" + std::string(kRouteKinds));
  ApiAnswer upstream = Post("/upstream/wg", token,
                            {{"name", "up1"},
                             {"enabled", false},
                             {"endpoint", "198.51.100.2:51900"},
                             {"public_key", PublicOf(Key())},
                             {"private_key", Key()},
                             {"address", "10.200.0.2/24"}});
  ASSERT_EQ(upstream.status, 200) << upstream.raw;
  ApiAnswer network = Post("/network", token,
                           {{"name", "vv"}, {"address", "10.77.7.0/24"}, {"wireguard", {{"enabled", true}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  WaitForStatusOK(token);
  // Each row adds a network of its own name, so that no row is refused
  // for what an earlier one let in.
  int added = 0;
  const auto adding = [&added](const char* address) {
    return Json({{"name", "lab" + std::to_string(++added)}, {"address", address}, {"wireguard", {{"enabled", true}}}});
  };
  const auto addingIPv6 = [&added](const char* prefix) {
    ++added;
    return Json({{"name", "lab" + std::to_string(added)},
                 {"address", "10.6" + std::to_string(added) + ".0.0/24"},
                 {"ipv6", true},
                 {"address_ipv6", prefix},
                 {"wireguard", {{"enabled", true}}}});
  };
  const std::vector<Door> doors = {
      {"the uplink's subnet", "cvh0", "POST", "/network", adding("203.0.113.0/24"), 400, "address"},
      {"a connected route of the host", "lan0", "POST", "/network", adding("198.18.5.0/24"), 400, "address"},
      {"loopback", "lo", "POST", "/network", adding("127.0.0.0/24"), 400, "address"},
      {"link-local", "cvh0", "POST", "/network", adding("169.254.10.0/24"), 400, "address"},
      {"multicast", "cvh0", "POST", "/network", adding("224.1.0.0/24"), 400, "address"},
      {"an upstream's tunnel address", "cvh0", "POST", "/network", adding("10.200.0.0/24"), 400, "address"},
      {"the uplink's IPv6 prefix", "cvh0", "POST", "/network", addingIPv6("2001:db8:7::/64"), 400, "address_ipv6"},
      {"IPv6 link-local", "cvh0", "POST", "/network", addingIPv6("fe80::/64"), 400, "address_ipv6"},
      {"an IPv6 route through a device", "lan6", "POST", "/network", addingIPv6("fd79::/64"), 400, "address_ipv6"},
      {"a route through a gateway", "cvh0", "POST", "/network", adding("192.168.50.0/24"), 400, "address"},
      {"a route through a gateway in a policy table", "cvh0", "POST", "/network", adding("192.168.60.0/24"), 400,
       "address"},
      {"a multipath route", "cvh0", "POST", "/network", adding("10.77.0.0/24"), 400, "address"},
      {"a route through a device in a policy table", "lan0", "POST", "/network", adding("10.78.0.0/24"), 400,
       "address"},
      {"an upstream address inside a network's subnet", "cvh0", "POST", "/upstream/wg",
       {{"name", "up2"},
        {"enabled", false},
        {"endpoint", "198.51.100.2:51900"},
        {"public_key", PublicOf(Key())},
        {"private_key", Key()},
        {"address", "10.77.7.1/24"}},
       400, "address"},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.label);
    const HostView before = ViewOf(door.device);
    const std::string routes = Settled(Shell("ip route show table all"));
    ApiAnswer answer = CallApi(door.method, door.target, token, door.body.dump());
    EXPECT_EQ(answer.status, door.status) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(door.field)) << answer.raw;
    WaitForStatusOK(token);
    EXPECT_EQ(ViewOf(door.device), before);
    EXPECT_EQ(Settled(Shell("ip route show table all")), routes);
  }
  for (int i = 1; i <= added; ++i) EXPECT_EQ(Get("/network/lab" + std::to_string(i), token).status, 404) << i;
  EXPECT_EQ(Get("/network/vv", token).data()["address"], "10.77.7.0/24");
  EXPECT_EQ(Get("/upstream/wg/up2", token).status, 404);
}

// The whole host as `ip` shows it: every link, address and route.
std::string WholeHost() {
  return Settled(Shell("ip -d link show; ip addr show; ip route show table all; ip -6 route show table all"));
}

// Every file of the stores a restore replaces, with its content.
std::string StoredFiles() {
  return Shell("cd " + std::string(kPanelDataDir) +
               " && find networks clients upstreams wireguard openvpn -type f | sort | xargs md5sum");
}

// The entry `name` of the archive `made` with `changes` over it.
std::pair<std::string, std::string> ArchivedEntry(const ZipEntries& made, const std::string& name, const Json& changes) {
  Json record;
  for (const auto& [entry, content] : made) {
    if (entry == name) record = Json::parse(content);
  }
  record.merge_patch(changes);
  return {name, record.dump()};
}

// A network record of the archive `made` renamed `name`, on the /24
// `address` and the WireGuard port `port`, with keys of its own; `changes`
// go over it.
std::pair<std::string, std::string> ArchivedNetwork(const ZipEntries& made, const std::string& name,
                                                    const std::string& address, const std::string& port,
                                                    const Json& changes = Json::object()) {
  Json network;
  for (const auto& [entry, content] : made) {
    if (entry.starts_with("networks/")) network = Json::parse(content);
  }
  const std::string key = Key();
  network["name"] = name;
  network["address"] = address;
  // The servers' addresses move along with the subnet.
  for (const char* gateway : {"address_wireguard", "address_openvpn", "address_ikev2"}) {
    std::string text = network.value(gateway, "");
    if (text.empty()) continue;
    network[gateway] = address.substr(0, address.rfind('.')) + text.substr(text.rfind('.'));
  }
  network["wireguard"]["listen_port"] = port;
  network["wireguard"]["interface_name"] = "wg" + port;
  network["wireguard"]["private_key"] = key;
  network["wireguard"]["public_key"] = PublicOf(key);
  network.merge_patch(changes);
  return {"networks/" + name + "/" + name, network.dump()};
}

// An archive made on another host brings what this one already uses: the
// restore is refused before anything is swapped, naming the archive's entry
// and the holder, and the host and the stores stay as they were.
TEST_F(ForeignHostObjectsTest, ARestoreOfWhatTheHostUsesIsRefused) {
  const std::string token =
      StartOn("ip link add lan0 type veth peer name lan0p && ip address add 10.66.0.2/24 dev lan0"
              " && ip link set lan0 up && ip link set lan0p up"
              " && ip link add wg51822 type veth peer name wg51822p && ip link set wg51822 up && ip link set wg51822p up"
              " && ip address add 2001:db8:7::10/64 dev cvh0 nodad" + std::string(kRouteKinds));
  ApiAnswer added = Post("/network", token,
                         {{"name", "base"}, {"address", "10.77.7.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51823"}}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token);
  const ZipEntries made = ArchiveEntries(CreateArchive(token));
  ASSERT_FALSE(made.empty());

  struct Row {
    const char* label;
    ZipEntries replaced;
    const char* entry;
    const char* holder;
  };
  const std::vector<Row> rows = {
      {"a subnet of a host interface", {ArchivedNetwork(made, "clash", "10.66.0.0/24", "51830")},
       "networks/clash/clash: ", "the host interface lan0"},
      {"the uplink's subnet", {ArchivedNetwork(made, "clash", "203.0.113.0/24", "51830")}, "networks/clash/clash: ",
       "the host interface cvh0"},
      {"the uplink's IPv6 prefix",
       {ArchivedNetwork(made, "clash", "10.89.0.0/24", "51830", {{"ipv6", true}, {"address_ipv6", "2001:db8:7::/64"}})},
       "networks/clash/clash: ", "IPv6 subnet overlaps the host interface cvh0 (2001:db8:7::10/64)"},
      {"an IPv6 route through a device",
       {ArchivedNetwork(made, "clash", "10.89.0.0/24", "51830", {{"ipv6", true}, {"address_ipv6", "fd79::/64"}})},
       "networks/clash/clash: ", "IPv6 subnet overlaps the host route fd79::/64 dev lan6"},
      {"a multipath route", {ArchivedNetwork(made, "clash", "10.77.0.0/24", "51830")}, "networks/clash/clash: ",
       "Subnet overlaps the host route 10.77.0.0/24 nexthop via 203.0.113.2 nexthop via 203.0.113.3"},
      {"a route through a device in a policy table", {ArchivedNetwork(made, "clash", "10.78.0.0/24", "51830")},
       "networks/clash/clash: ", "Subnet overlaps the host route 10.78.0.0/24 dev lan0 table 100"},
      {"a host veth under the derived link name", {ArchivedNetwork(made, "clash", "10.88.0.0/24", "51822")},
       "networks/clash/clash: ", "Interface wg51822 is already used on the host (veth)"},
      {"an upstream address inside a network's subnet",
       {{"upstreams/far.json", Json({{"name", "far"},
                                     {"enabled", false},
                                     {"endpoint", "198.51.100.2:51900"},
                                     {"public_key", PublicOf(Key())},
                                     {"private_key", Key()},
                                     {"address", "10.77.7.9/24"},
                                     {"interface_name", "wgup0"}})
                                   .dump()}},
       "upstreams/far.json: ", "the subnet 10.77.7.0/24 of network base"},
      {"IPv6 on an MTU under 1280 of the archive's own WireGuard settings",
       {ArchivedNetwork(made, "six", "10.89.0.0/24", "51831",
                        {{"ipv6", true}, {"address_ipv6", "fd00:89::/64"}, {"wireguard", {{"mtu", 0}}}}),
        ArchivedEntry(made, "wireguard/settings.conf", {{"mtu", 1200}})},
       "networks/six/six: ", "MTU must be at least 1280 while IPv6 is on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string host = WholeHost();
    const std::string stored = StoredFiles();
    ApiAnswer uploaded = UploadArchive(token, "moved.zip", PackArchive(made, row.replaced));
    ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
    ApiAnswer restored = Put("/backups/restore", token, {{"backup_name", "moved.zip"}});
    EXPECT_EQ(restored.status, 400) << restored.raw;
    EXPECT_THAT(restored.message(), ::testing::StartsWith(row.entry));
    EXPECT_THAT(restored.message(), HasSubstr(row.holder));
    WaitForStatusOK(token);
    EXPECT_EQ(WholeHost(), host);
    EXPECT_EQ(StoredFiles(), stored);
    ASSERT_EQ(CallApi("DELETE", "/backups/moved.zip", token).status, 200);
  }
}

// A stored network on a subnet the host took while the panel was down (a
// LAN card added, say, or a route of any kind) is loaded as stored,
// reported, and left off the host: its link, address, route and peers
// would cut the host off from its own neighbours. The route charon adds in
// its own table to an IKEv2 client of a network is the panel's: the network
// stays on.
TEST_F(ForeignHostObjectsTest, AStoredNetworkOnAHostSubnetIsLeftOffTheHost) {
  const std::string token = StartOn("");
  struct Stored {
    const char* name;
    Json body;
    const char* link;
    const char* reach;   // an address of the subnet, and the device the host's route keeps it on
    const char* holder;  // why it is left off; empty when it stays on
  };
  const std::vector<Stored> rows = {
      {"lanside", {{"address", "10.66.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51840"}}}},
       "wg51840", "10.66.0.1 dev lan0", "Subnet overlaps the host interface lan0"},
      {"six",
       {{"address", "10.92.0.0/24"}, {"ipv6", true}, {"address_ipv6", "fd79::/64"},
        {"wireguard", {{"enabled", true}, {"listen_port", "51841"}}}},
       "wg51841", "fd79::50 dev lan6", "IPv6 subnet overlaps the host route fd79::/64 dev lan6"},
      {"multi", {{"address", "10.77.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51843"}}}},
       "wg51843", "10.77.0.50 dev cvh0",
       "Subnet overlaps the host route 10.77.0.0/24 nexthop via 203.0.113.2 nexthop via 203.0.113.3"},
      {"policy", {{"address", "10.78.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51844"}}}},
       "wg51844", "10.78.0.50 dev lan0", "Subnet overlaps the host route 10.78.0.0/24 dev lan0 table 100"},
      {"roaming", {{"address", "10.91.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51845"}}}},
       "wg51845", "10.91.0.50 dev wg51845", ""},
  };
  for (const Stored& row : rows) {
    Json body = row.body;
    body["name"] = row.name;
    ApiAnswer added = Post("/network", token, body);
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token);
  }
  ASSERT_EQ(Post("/client", token, {{"name", "phone"}, {"network_name", "lanside"}}).status, 200);
  // The host restarted meanwhile: the panel's links are gone.
  panel_.reset();
  Shell("for l in $(wg show interfaces); do ip link del $l; done;"
        " ip link add lan0 type veth peer name lan0p && ip address add 10.66.0.2/24 dev lan0"
        " && ip link set lan0 up && ip link set lan0p up" +
        std::string(kRouteKinds) + " && ip route add 10.91.0.5 via 203.0.113.1 dev cvh0 proto static table 220");

  StartPanel(panel_, token);
  const std::string audit = LastAuditEntries(token);
  EXPECT_EQ(Get("/network/lanside", token).status, 200);
  EXPECT_EQ(Shell("ip -o addr show to 10.66.0.0/24 | awk '{print $2}'"), "lan0\n");
  EXPECT_THAT(Shell("wg show wg51840 peers 2>&1"), ::testing::Not(HasSubstr("=")));
  EXPECT_THAT(Shell("tc qdisc show dev wg51840 2>&1"), ::testing::Not(HasSubstr("htb")));
  const std::string routes = Shell("ip route show table all; ip -6 route show table all");
  for (const Stored& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reach = row.reach;
    const size_t space = reach.find(' ');
    EXPECT_THAT(Shell("ip route get " + reach.substr(0, space)), HasSubstr(reach.substr(space + 1)));
    const std::string offHost = "network " + std::string(row.name) + " left off the host";
    if (*row.holder == '\0') {
      EXPECT_THAT(PanelLogMessages(), ::testing::Not(::testing::Contains(HasSubstr(offHost))));
      EXPECT_THAT(audit, ::testing::Not(HasSubstr("Network " + std::string(row.name) + " is left off")));
      continue;
    }
    EXPECT_THAT(routes, ::testing::Not(HasSubstr(row.link)));
    EXPECT_THAT(PanelLogMessages(), ::testing::Contains(HasSubstr(offHost + ": " + row.holder)));
    EXPECT_THAT(audit, HasSubstr("Network " + std::string(row.name) + " is left off the host: " + row.holder));
  }
}

// The routing table of the network's upstream, as its rule names it ("" while
// there is none).
std::string UpstreamTableOf(const std::string& subnet) {
  std::istringstream lines(Shell("ip rule show"));
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "from " + subnet + " lookup ")) continue;
    return std::string(TrimSpace(line.substr(line.find(" lookup ") + 8)));
  }
  return "";
}

// The WireGuard upstream "up1" on the tunnel address 10.201.0.2/24, added
// off.
ApiAnswer AddUpstreamUp1(const std::string& token) {
  return Post("/upstream/wg", token,
              {{"name", "up1"},
               {"enabled", false},
               {"endpoint", "198.51.100.2:51900"},
               {"public_key", PublicOf(Key())},
               {"private_key", Key()},
               {"address", "10.201.0.2/24"}});
}

// A neighbour of the host on its LAN card `device` (the host `host`/24, the
// neighbour `neighbour`/24 in a namespace of its own), answering "ok" on
// TCP port 7000.
void AddLanNeighbour(const std::string& device, const std::string& host, const std::string& neighbour) {
  const std::string ns = "cvn-" + device;
  Shell("ip netns add " + ns + " && ip link add " + device + " type veth peer name eth0 netns " + ns +
        " && ip address add " + host + "/24 dev " + device + " && ip link set " + device + " up" +
        " && ip netns exec " + ns + " ip address add " + neighbour + "/24 dev eth0" + " && ip netns exec " + ns +
        " ip link set eth0 up && ip netns exec " + ns + " ip link set lo up");
  Shell("ip netns exec " + ns + " setsid /usr/bin/python3 -c \""
        "import socket\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('" + neighbour + "', 7000))\n"
        "s.listen()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    c.sendall(b'ok')\n"
        "    c.close()\n"
        "\" >/dev/null 2>&1 &");
  Shell("for i in $(seq 100); do ip netns exec " + ns + " ss -Hltn sport = :7000 | grep -q . && break; sleep 0.1; done");
}

// The host's own connection from its LAN address to the neighbour: "ok",
// or why not.
std::string HostConnection(const std::string& host, const std::string& neighbour) {
  return std::string(TrimSpace(Shell(
      "timeout 8 /usr/bin/python3 -c \"import socket\n"
      "try:\n"
      "    s = socket.create_connection(('" + neighbour + "', 7000), timeout=3, source_address=('" + host + "', 0))\n"
      "    print(s.recv(2).decode())\n"
      "except OSError as e:\n"
      "    print(e)\n"
      "\" 2>&1")));
}

// The descriptions of the entries of `entries` (the audit's, as JSON text)
// about the network `name`, each with its status.
std::vector<std::string> EntriesOf(const std::string& entries, const std::string& name) {
  std::vector<std::string> found;
  if (entries.empty()) return found;
  for (const Json& entry : Json::parse(entries)) {
    if (entry.value("network", "") == name) {
      found.push_back(entry.value("status", "") + ": " + entry.value("description", ""));
    }
  }
  return found;
}

// The entries of an audit or fix run started now.
std::string RunIntegrity(const std::string& mode, const std::string& token) {
  ApiAnswer started = Post("/integrity/" + mode, token, Json::object());
  EXPECT_EQ(started.status, 200) << started.raw;
  return LastAuditEntries(token);
}

// Stored networks on subnets the host's LAN cards took while the panel was
// down: one on a WireGuard upstream whose link is down (its table closed
// with an unreachable default), one leaving by the public uplink. After the
// start, and after every path that would write the host for them, nothing
// of theirs is on the host: no routing rule from their subnet, no NAT or
// mark rule, no member of the VPN-subnet set; the host reaches its own
// neighbours from its LAN addresses. Their records and changes are kept,
// and the audit has one entry for each, naming the holder.
TEST_F(ForeignHostObjectsTest, ANetworkLeftOffTheHostGetsNothingOnTheHostFromAnyPath) {
  struct LanHolder {
    const char* network;
    const char* subnet;
    const char* device;
    const char* host;
    const char* neighbour;
    const char* upstream;  // "" for the public uplink
    const char* port;
    const char* client;
    int forwarded;  // a port the host forwards to the client
  };
  const LanHolder holders[] = {
      {"lanwg", "10.77.0.0/24", "lan0", "10.77.0.2", "10.77.0.9", "up1", "51840", "p1", 8080},
      {"lanpub", "10.78.0.0/24", "lan1", "10.78.0.2", "10.78.0.9", "", "51841", "p2", 8081},
  };
  const std::string token = StartOn("sysctl -qw net.ipv4.ip_forward=1");
  ASSERT_EQ(AddUpstreamUp1(token).status, 200);
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/disconnect", token).status, 200);
  for (const LanHolder& holder : holders) {
    ApiAnswer added = Post("/network", token,
                           {{"name", holder.network},
                            {"address", holder.subnet},
                            {"wireguard", {{"enabled", true}, {"listen_port", holder.port}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    if (*holder.upstream != '\0') {
      ApiAnswer edited = CallApi("PUT", std::string("/network/") + holder.network, token,
                                 Json({{"upstream", holder.upstream}}).dump());
      ASSERT_EQ(edited.status, 200) << edited.raw;
    }
    WaitForStatusOK(token);
    ASSERT_EQ(Post("/client", token, {{"name", holder.client}, {"network_name", holder.network}}).status, 200);
  }
  ASSERT_FALSE(UpstreamTableOf("10.77.0.0/24").empty()) << Shell("ip rule show");
  panel_.reset();
  for (const LanHolder& holder : holders) AddLanNeighbour(holder.device, holder.host, holder.neighbour);
  StartPanel(panel_, token);
  WaitForStatusOK(token);

  struct Path {
    const char* label;
    std::function<ApiAnswer(const LanHolder&)> call;  // empty: the start alone
    bool fix = false;  // one run for all networks
  };
  int tablets = 0;
  const Path paths[] = {
      {"the start", {}},
      {"an integrity fix",
       [&token](const LanHolder&) {
         ApiAnswer fixed = Post("/integrity/fix", token, Json::object());
         LastAuditEntries(token);
         return fixed;
       },
       true},
      {"a route add",
       [&token](const LanHolder& holder) {
         return Post(std::string("/network/") + holder.network + "/route", token, {{"destination", "192.0.2.0/24"}});
       }},
      {"a port forward add",
       [&token](const LanHolder& holder) {
         return Post(std::string("/network/") + holder.network + "/port_forwarding", token,
                     {{"protocol", "tcp"}, {"dst_port", holder.forwarded}, {"to_client", holder.client}, {"to_port", 80}});
       }},
      {"a client add",
       [&token, &tablets](const LanHolder& holder) {
         return Post("/client", token,
                     {{"name", "tablet" + std::to_string(++tablets)}, {"network_name", holder.network}});
       }},
  };
  for (const Path& path : paths) {
    if (path.fix) {
      SCOPED_TRACE(path.label);
      ApiAnswer started = path.call(holders[0]);
      EXPECT_EQ(started.status, 200) << started.raw;
      WaitForStatusOK(token);
    }
    for (const LanHolder& holder : holders) {
      SCOPED_TRACE(std::string(path.label) + ", " + holder.network);
      if (path.call && !path.fix) {
        // Saved, and answered that the network is left off the host.
        ApiAnswer answer = path.call(holder);
        EXPECT_THAT(answer.message(),
                    ::testing::AllOf(HasSubstr("Saved, but could not apply"), HasSubstr("left off the host")))
            << answer.raw;
        WaitForStatusOK(token);
      }
      const std::string subnet = holder.subnet;
      const std::string prefix = subnet.substr(0, subnet.rfind('.') + 1);
      EXPECT_THAT(Shell("ip rule show"), ::testing::Not(HasSubstr(subnet)));
      EXPECT_THAT(Shell("iptables-save -t nat"), ::testing::Not(HasSubstr(prefix)));
      EXPECT_THAT(Shell("iptables-save -t mangle"), ::testing::Not(HasSubstr(prefix)));
      EXPECT_THAT(Shell("ipset list zov_vpn_nets 2>&1"), ::testing::Not(HasSubstr(subnet)));
      EXPECT_THAT(Shell(std::string("ip route get ") + holder.neighbour + " from " + holder.host + " 2>&1"),
                  HasSubstr(std::string("dev ") + holder.device));
      EXPECT_EQ(HostConnection(holder.host, holder.neighbour), "ok");
    }
  }
  for (const LanHolder& holder : holders) {
    SCOPED_TRACE(holder.network);
    const Json stored = Get(std::string("/network/") + holder.network, token).data();
    EXPECT_EQ(stored["routes"].size(), 1u) << stored.dump();
    EXPECT_TRUE(stored["port_forwarding"].contains(std::to_string(holder.forwarded) + "_tcp")) << stored.dump();
    EXPECT_THAT(EntriesOf(RunIntegrity("audit", token), holder.network),
                ::testing::ElementsAre(std::string("failed: Network ") + holder.network +
                                       " is left off the host: Subnet overlaps the host interface " + holder.device +
                                       " (" + holder.host + "/24)"));
  }
  EXPECT_EQ(Get("/client/tablet1", token).status, 200);
}

// A bridge the host is given while the panel runs (a container network) on
// a network's subnet: the audit judges the network as a start would and
// names the bridge in one entry; the fix leaves the network off the host,
// as a start would, and says so; the host's traffic to the bridge's subnet
// stays on the bridge.
TEST_F(ForeignHostObjectsTest, ASubnetTheHostTakesWhileRunningLeavesTheNetworkOffAtTheFix) {
  const std::string token = StartOn("");
  ApiAnswer added = Post("/network", token,
                         {{"name", "bridged"},
                          {"address", "10.66.0.0/24"},
                          {"wireguard", {{"enabled", true}, {"listen_port", "51840"}}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token);
  ASSERT_EQ(Post("/client", token, {{"name", "c1"}, {"network_name", "bridged"}}).status, 200);
  ASSERT_THAT(Shell("iptables-save -t nat"), HasSubstr("10.66.0.0/24"));
  Shell("ip link add br9 type bridge && ip address add 10.66.0.254/24 dev br9 && ip link set br9 up");

  const std::string holder = "Subnet overlaps the host interface br9 (10.66.0.254/24)";
  EXPECT_THAT(EntriesOf(RunIntegrity("audit", token), "bridged"),
              ::testing::ElementsAre("failed: Network bridged is on a subnet the host holds: " + holder));
  EXPECT_THAT(EntriesOf(RunIntegrity("fix", token), "bridged"),
              ::testing::ElementsAre("fixed: Network bridged is on a subnet the host holds: " + holder));
  EXPECT_THAT(Shell("ip link show wg51840 2>&1"), HasSubstr("does not exist"));
  EXPECT_THAT(Shell("ip route get 10.66.0.5"), HasSubstr("dev br9"));
  EXPECT_THAT(Shell("iptables-save -t nat"), ::testing::Not(HasSubstr("10.66.0.")));
  EXPECT_THAT(Shell("iptables-save -t mangle"), ::testing::Not(HasSubstr("10.66.0.")));
  EXPECT_THAT(Shell("ipset list zov_vpn_nets 2>&1"), ::testing::Not(HasSubstr("10.66.0.0/24")));
  EXPECT_THAT(PanelLogMessages(),
              ::testing::Contains(HasSubstr("Network bridged: " + holder + "; left off the host")));
  EXPECT_THAT(EntriesOf(RunIntegrity("audit", token), "bridged"),
              ::testing::ElementsAre("failed: Network bridged is left off the host: " + holder));
  EXPECT_EQ(Get("/client/c1", token).status, 200);
}

// Where the kernel sends a client's packet to the internet (or why not).
std::string RouteOfClientPacket() { return Shell("ip route get 192.0.2.200 from 10.78.0.2 iif wg51827 2>&1"); }

// A network on an upstream whose link is down keeps its table closed: its
// clients' packets must not fall through to the main table and leave by
// the host's uplink with their private addresses. The connect fills the
// table, also after a start that found the link down.
TEST_F(ForeignHostObjectsTest, ANetworkOnADisconnectedUpstreamSendsNothingElsewhere) {
  const std::string token = StartOn("sysctl -qw net.ipv4.ip_forward=1");
  ASSERT_EQ(AddUpstreamUp1(token).status, 200);
  ASSERT_EQ(Post("/network", token,
                 {{"name", "w6"}, {"address", "10.78.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51827"}}}})
                .status,
            200);
  WaitForStatusOK(token);
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/disconnect", token).status, 200);
  ApiAnswer edited = CallApi("PUT", "/network/w6", token, Json({{"upstream", "up1"}}).dump());
  ASSERT_EQ(edited.status, 200) << edited.raw;
  WaitForStatusOK(token);
  const std::string table = UpstreamTableOf("10.78.0.0/24");
  ASSERT_FALSE(table.empty()) << Shell("ip rule show");
  EXPECT_THAT(Shell("ip route show table " + table), HasSubstr("unreachable default"));
  EXPECT_THAT(RouteOfClientPacket(), HasSubstr("No route to host"));
  EXPECT_THAT(RouteOfClientPacket(), ::testing::Not(HasSubstr("dev cvh0")));

  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/connect", token).status, 200);
  EXPECT_THAT(RouteOfClientPacket(), HasSubstr("dev wgup0"));

  // A start while the link is down: closed again, and filled by the connect.
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/disconnect", token).status, 200);
  panel_.reset();
  StartPanel(panel_, token);
  WaitForStatusOK(token);
  EXPECT_EQ(UpstreamTableOf("10.78.0.0/24"), table);
  EXPECT_THAT(RouteOfClientPacket(), HasSubstr("No route to host"));
  EXPECT_THAT(RouteOfClientPacket(), ::testing::Not(HasSubstr("dev cvh0")));
  ASSERT_EQ(CallApi("PUT", "/upstream/wg/up1/connect", token).status, 200);
  EXPECT_THAT(RouteOfClientPacket(), HasSubstr("dev wgup0"));
}

// A stored network whose link is another's (its port changed by hand onto
// a neighbour's) is loaded and left off the host: its clients' peers never
// go onto the neighbour's link, and its delete leaves that link be.
TEST_F(ForeignHostObjectsTest, ClientsOfANetworkLeftOffTheHostNeverReachAnotherLink) {
  const std::string token = StartOn("");
  for (const auto& [name, address, port] : {std::tuple{"alpha", "10.61.0.0/24", "51830"},
                                            std::tuple{"beta", "10.62.0.0/24", "51831"}}) {
    ApiAnswer added = Post("/network", token,
                           {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}, {"listen_port", port}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
  }
  WaitForStatusOK(token);
  panel_.reset();
  Json beta = Json::parse(TextOf(std::string(kPanelDataDir) + "networks/beta/beta"));
  beta["wireguard"]["listen_port"] = "51830";
  beta["wireguard"]["interface_name"] = "wg51830";
  WriteDataFile("networks/beta/beta", beta.dump());
  StartPanel(panel_, token);
  WaitForStatusOK(token);
  const std::string alphaKey = Shell("wg show wg51830 public-key");
  ASSERT_EQ(Shell("wg show wg51830 peers"), "");

  ApiAnswer client = Post("/client", token, {{"name", "b1"}, {"network_name", "beta"}});
  EXPECT_NE(client.status, 200) << client.raw;
  EXPECT_THAT(client.message(), HasSubstr("left off the host"));
  EXPECT_EQ(Shell("wg show wg51830 peers"), "");
  EXPECT_EQ(CallApi("DELETE", "/client/b1", token).status, 200);
  EXPECT_EQ(CallApi("DELETE", "/network/beta", token).status, 200);
  WaitForStatusOK(token);
  EXPECT_EQ(Shell("wg show wg51830 public-key"), alphaKey);
}

// An older data folder whose servers name the host's uplink, share a port,
// or whose port names a host bridge: the start converts what has a link of
// its own, and no host device is deleted or taken over.
TEST_F(ForeignHostObjectsTest, AnOlderServerNeverTakesAHostDevice) {
  PrepareHost({});
  AddUplink("wan0", "203.0.113.40/24", "203.0.113.1");
  Shell("ip link add wg51826 type bridge && ip address add 192.0.2.65/28 dev wg51826 && ip link set wg51826 up");
  AddGroup("readers", {"network:read", "system_config:read"});
  AddUser({.username = "reader", .groups = {"readers"}});
  const std::string token = AddToken("reader");
  struct OlderServer {
    const char* name;
    const char* address;
    const char* port;
    const char* link;
  };
  std::map<std::string, std::string> publicKeys;
  for (const OlderServer& server : std::vector<OlderServer>{{"alpha", "10.51.0.0/24", "51830", "wg51830"},
                                                            {"beta", "10.52.0.0/24", "51830", "wg51830"},
                                                            {"gamma", "10.53.0.0/24", "51826", "wg51826"},
                                                            {"office", "10.54.0.0/24", "51820", "wan0"}}) {
    const std::string key = Key();
    publicKeys[server.name] = PublicOf(key);
    WriteDataFile(std::string("servers/wireguard/") + server.name + "/" + server.name,
                  Json({{"name", server.name},
                        {"address", server.address},
                        {"listen_port", server.port},
                        {"interface_name", server.link},
                        {"private_key", key},
                        {"public_key", publicKeys[server.name]},
                        {"external_ip", "203.0.113.40"}})
                      .dump());
  }
  const HostView uplink = ViewOf("wan0");
  const HostView bridge = ViewOf("wg51826");

  StartPanel(panel_, token);
  EXPECT_EQ(ViewOf("wan0"), uplink);
  EXPECT_THAT(uplink.routes, HasSubstr("default via 203.0.113.1"));
  EXPECT_EQ(ViewOf("wg51826"), bridge);
  // Its root qdisc is its owner's too (the view leaves qdiscs out).
  EXPECT_THAT(Shell("tc qdisc show dev wg51826"), ::testing::Not(HasSubstr("htb")));
  // The server on the uplink's name got the link of its port.
  EXPECT_EQ(Get("/network/office", token).data()["wireguard"]["interface_name"], "wg51820");
  EXPECT_EQ(std::string(TrimSpace(Shell("wg show wg51820 public-key"))), publicKeys["office"]);
  // Of two servers on one port, the first holds the link; the second is
  // left in the older folder rather than taking it over.
  EXPECT_EQ(std::string(TrimSpace(Shell("wg show wg51830 public-key"))), publicKeys["alpha"]);
  EXPECT_EQ(Get("/network/beta", token).status, 404);
  // The server whose link name is the host bridge's is loaded and reported,
  // and stays off the host.
  EXPECT_EQ(Get("/network/gamma", token).status, 200);
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains(HasSubstr("wg51826 of network gamma left off the host")));
}

// Programs of the host bound to ports: each argument "udp:PORT" (both
// address families) or "tcp:PORT" (listening on IPv4). Answers the
// program's pid once every socket is bound.
std::string StartHostListeners(const std::string& ports) {
  Shell("cat > /tmp/host_listeners.py <<'EOF'\n"
        "import socket, sys, time\n"
        "held = []\n"
        "for spec in sys.argv[1:]:\n"
        "    kind, port = spec.split(':')\n"
        "    if kind == 'udp':\n"
        "        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
        "        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
        "        s.bind(('::', int(port)))\n"
        "    else:\n"
        "        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "        s.bind(('0.0.0.0', int(port)))\n"
        "        s.listen()\n"
        "    held.append(s)\n"
        "open('/tmp/host_listeners.ready', 'w').close()\n"
        "time.sleep(3600)\n"
        "EOF");
  const std::string pid = std::string(TrimSpace(
      Shell("rm -f /tmp/host_listeners.ready; setsid /usr/bin/python3 /tmp/host_listeners.py " + ports +
            " >/dev/null 2>&1 & echo $!")));
  Shell("for i in $(seq 100); do [ -e /tmp/host_listeners.ready ] && break; sleep 0.1; done");
  return pid;
}

// A port a program of the host listens on is taken for the transport it
// listens with: an add or a forward onto it is refused naming the field
// and the holder, and nothing is stored; WireGuard, which needs UDP alone,
// shares a port with a TCP listener. The network's own link holds its port
// for it, not against it. A stored network on such a port loads and is
// reported.
TEST_F(ForeignHostObjectsTest, APortAHostProgramListensOnIsTaken) {
  const std::string token = StartOn("");
  ApiAnswer network = Post("/network", token,
                           {{"name", "vv"}, {"address", "10.77.8.0/24"},
                            {"wireguard", {{"enabled", true}, {"listen_port", "51842"}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  WaitForStatusOK(token);
  ASSERT_EQ(Post("/client", token, {{"name", "c1"}, {"network_name", "vv"}}).status, 200);
  const std::string listeners = StartHostListeners("udp:51840 tcp:51841");
  ASSERT_THAT(Shell("ss -Hlun sport = :51840"), HasSubstr("51840"));

  struct Refusal {
    const char* what;
    const char* target;
    Json body;
    const char* field;
    const char* message;
  };
  const Refusal refusals[] = {
      {"a WireGuard port a host program's UDP socket holds", "/network",
       {{"name", "lab1"}, {"address", "10.78.1.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51840"}}}},
       "wireguard.listen_port", "WireGuard port already in use by Host program python3 (udp 51840)"},
      {"a forward onto a host program's TCP listener", "/network/vv/port_forwarding",
       {{"protocol", "tcp"}, {"dst_port", 51841}, {"to_client", "c1"}, {"to_port", 80}}, "dst_port",
       "Destination port already in use by Host program python3 (tcp 51841)"},
  };
  const std::string nat = Shell("iptables-save -t nat | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'");
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    ApiAnswer answer = Post(refusal.target, token, refusal.body);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(refusal.field)) << answer.raw;
    EXPECT_EQ(answer.message(), refusal.message);
    WaitForStatusOK(token);
  }
  EXPECT_EQ(Get("/network/lab1", token).status, 404);
  EXPECT_FALSE(Get("/network/vv/port_forwarding", token).data().contains("51841_tcp"));
  EXPECT_EQ(Shell("iptables-save -t nat | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'"), nat);
  // WireGuard on the port of the TCP listener.
  ApiAnswer beside = Post("/network", token,
                          {{"name", "lab2"}, {"address", "10.78.2.0/24"},
                           {"wireguard", {{"enabled", true}, {"listen_port", "51841"}}}});
  EXPECT_EQ(beside.status, 200) << beside.raw;
  WaitForStatusOK(token);
  EXPECT_EQ(std::string(TrimSpace(Shell("wg show wg51841 listen-port"))), "51841");

  // The network's own link on its port is no host program.
  ApiAnswer edited = CallApi("PUT", "/network/vv", token, Json({{"dns_1", "9.9.9.9"}}).dump());
  ASSERT_EQ(edited.status, 200) << edited.raw;
  WaitForStatusOK(token);
  EXPECT_EQ(Get("/network/vv", token).data()["wireguard"]["listen_port"], "51842");
  EXPECT_EQ(std::string(TrimSpace(Shell("wg show wg51842 listen-port"))), "51842");

  // A host program that took the port while the panel was down: the
  // network loads as stored and the start says why its port is taken.
  panel_.reset();
  Shell("kill " + listeners + "; ip link del wg51842; "
        "for i in $(seq 100); do ss -Hlun sport = :51842 | grep -q . || break; sleep 0.1; done");
  const std::string taker = StartHostListeners("udp:51842");
  StartPanel(panel_, token);
  EXPECT_EQ(Get("/network/vv", token).status, 200);
  EXPECT_THAT(PanelLogMessages(),
              ::testing::Contains(HasSubstr(
                  "Network vv: WireGuard port already in use by Host program python3 (udp 51842); loaded as stored")));
  Shell("kill " + taker);
}

// The audit's fix, waited for; answers its entries.
std::string FixAndAudit(const std::string& token) {
  EXPECT_EQ(Post("/integrity/fix", token, Json::object()).status, 200);
  for (int i = 0; i < 2400 && Get("/integrity/status", token).data()["running"] != false; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return LastAuditEntries(token);
}

// A veth and a bridge of the host's under the link names of two stored
// networks at a start: neither is configured as a WireGuard link, given the
// panel's root and classes, nor reported as the network's link; the audit
// names the host's device, and a fix leaves it alone.
TEST_F(ForeignHostObjectsTest, AHostDeviceUnderANetworksLinkNameIsNeverTakenForTheLink) {
  const std::string token = StartOn("");
  for (const auto& [name, address, port] : {std::tuple{"vethside", "10.71.0.0/24", "51840"},
                                            std::tuple{"bridgeside", "10.72.0.0/24", "51826"}}) {
    ApiAnswer added = Post("/network", token,
                           {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}, {"listen_port", port}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token);
    ApiAnswer client = Post("/client", token,
                            {{"name", std::string(name) + "_c"}, {"network_name", name}, {"b_download", "20"}, {"b_upload", "10"}});
    ASSERT_EQ(client.status, 200) << client.raw;
  }
  panel_.reset();
  Shell("ip link del wg51840; ip link del wg51826;"
        " ip link add wg51840 type veth peer name wg51840p && ip link set wg51840 up && ip link set wg51840p up"
        " && ip link add wg51826 type bridge && ip link set wg51826 up");
  StartPanel(panel_, token);
  const std::string audit = LastAuditEntries(token);
  const std::string fixed = FixAndAudit(token);
  struct Row {
    const char* device;
    const char* kind;
  };
  for (const Row& row : {Row{"wg51840", "veth"}, Row{"wg51826", "bridge"}}) {
    SCOPED_TRACE(row.device);
    const std::string device = row.device;
    EXPECT_THAT(Shell("tc qdisc show dev " + device), ::testing::Not(HasSubstr("htb")));
    EXPECT_EQ(Shell("tc class show dev " + device), "");
    EXPECT_THAT(PanelLogMessages(), ::testing::Not(::testing::Contains(HasSubstr("addconf " + device))));
    for (const std::string& entries : {audit, fixed}) {
      EXPECT_THAT(entries, ::testing::Not(HasSubstr("Root HTB qdisc on " + device)));
      EXPECT_THAT(entries, ::testing::Not(HasSubstr("WG interface " + device + " is UP")));
      EXPECT_THAT(entries, ::testing::Not(HasSubstr(" on " + device + "\"")));
      EXPECT_THAT(entries, HasSubstr("Interface " + device + " is already used on the host (" + row.kind + ")"));
    }
  }
}

// A program of the host on a network's WireGuard port at a start: the
// link comes up without its port. The start and the audit name the
// program; once it has gone, the fix gives the link its port.
TEST_F(ForeignHostObjectsTest, ALinkWithoutItsListenPortIsNamedAndGetsItBackWhenFree) {
  const std::string token = StartOn("");
  ApiAnswer added = Post("/network", token,
                         {{"name", "held"}, {"address", "10.73.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", "51843"}}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token);
  panel_.reset();
  Shell("ip link del wg51843");
  const std::string taker = StartHostListeners("udp:51843");
  StartPanel(panel_, token);
  const std::string audit = LastAuditEntries(token);
  EXPECT_THAT(PanelLogMessages(),
              ::testing::Contains(HasSubstr("wg51843: UDP port 51843 is held by Host program python3 (udp 51843)")));
  EXPECT_THAT(audit, HasSubstr("WG interface wg51843 listens on port 51843"));
  EXPECT_THAT(audit, HasSubstr("UDP port 51843 is held by Host program python3 (udp 51843)"));

  Shell("kill " + taker + "; for i in $(seq 100); do ss -Hlun sport = :51843 | grep -q python || break; sleep 0.1; done");
  const std::string fixed = FixAndAudit(token);
  EXPECT_EQ(std::string(TrimSpace(Shell("wg show wg51843 listen-port"))), "51843");
  EXPECT_THAT(fixed, HasSubstr("\"description\":\"WG interface wg51843 listens on port 51843\",\"status\":\"fixed\""));
}

}  // namespace
}  // namespace corvatel::testing
