// Which entries each check group makes from a copy of the configuration:
// their order, words, network and client, and the checks that are not
// possible. Nothing is probed here.
#include "corvatel/integrity/integrity_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sample_network.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Group = std::vector<IntegrityCheck> (*)(const IntegrityState&);

// Keeps the order in which the group made its checks, so ElementsAre on the result also tests that
// order. No probe or repair is called.
std::vector<std::string> Descriptions(Group group, const IntegrityState& state) {
  std::vector<std::string> out;
  for (const auto& check : group(state)) out.push_back(check.entry.Description);
  return out;
}

// A client with what shaping needs: a mark, an upload limit of 10 and a download limit of 20.
// Tests take one of these away to see which entries disappear. The address is the same for each
// client made here, so they differ by name and mark alone.
Client ShapedClient(const std::string& name, const std::string& mark) {
  Client client;
  client.Name = ClientName::FromText(name);
  client.NetworkName = NetworkName::FromText("office");
  client.IPv4 = HostAddress::FromText("10.8.0.2");
  client.Mangle = TrafficMark::FromText(mark);
  client.BUpload = Bandwidth::FromText("10");
  client.BDownload = Bandwidth::FromText("20");
  return client;
}

// The starting point of most tests here: one WireGuard network with one shaped client, leaving
// through eth0. Each test gets its own copy and may change it freely.
IntegrityState OneNetwork() {
  IntegrityState state;
  Network nw = testing::WireGuardNetwork("office", "wg51820");
  nw.Clients["anna"] = ShapedClient("anna", "5");
  state.Networks["office"] = nw;
  state.Egress["office"].UpstreamIP = "192.0.2.2";
  state.GatewayDevices = {"eth0"};
  state.IpsetInstalled = true;
  return state;
}

FirewallRuleFilter Rule(const std::string& name, const std::string& chain) {
  FirewallRuleFilter rule;
  rule.Name = name;
  rule.Chain = chain;
  return rule;
}

// Covers what is left when there is no network: the host's own settings, global rules, root qdiscs
// and upstream tunnels. Groups that work from networks or unreadable files must come back empty.
TEST(IntegrityGroups, WithoutNetworksOnlyHostWideEntries) {
  IntegrityState state;
  state.Firewall.PolicyInput = "DROP";
  // An empty chain is read differently by kind of rule: the pre-rule ssh is reported in INPUT, the
  // post-rule system_web in FORWARD.
  state.PreRules = {Rule("system_CORVATEL", "INPUT"), Rule("system_web", ""), Rule("ssh", "")};
  state.PostRules = {Rule("system_web", ""), Rule("late", "OUTPUT")};
  state.GatewayDevices = {"eth0", "eth1"};
  WgUpstream tunnel;
  tunnel.Name = "tunnel";
  tunnel.Enabled = true;
  tunnel.InterfaceName = "wgup0";
  // A copy, so both records name the interface wgup0; one entry is expected for the two.
  WgUpstream off = tunnel;
  off.Name = "off";
  off.Enabled = false;
  state.Upstreams = {off, tunnel};

  EXPECT_THAT(Descriptions(checkSystem, state),
              ElementsAre("IPv4 forwarding enabled",
                          "INPUT policy is DROP (IPv4, as are the panel's accepts; IPv6 INPUT is the host's own)",
                          "IPv6 INPUT (the host's ip6tables) does not accept everything", "FORWARD policy is ACCEPT",
                          "OUTPUT policy is ACCEPT", "system_CORVATEL rule in INPUT", "No restore left half done"));
  // A pre-rule named "system_…" is the panel's own; a post-rule of that name is not.
  EXPECT_THAT(Descriptions(checkGlobalRules, state),
              ElementsAre("Pre-rule: ssh in INPUT", "Post-rule: system_web in FORWARD",
                          "Post-rule: late in OUTPUT"));
  // The state's default is that ipset is not installed. The check then already carries its final
  // status and has no probe, so code that runs checks has to look for a probe before calling it.
  auto ipset = checkIpset(state);
  ASSERT_EQ(ipset.size(), 1u);
  EXPECT_EQ(ipset[0].entry.Description, "ipset available");
  EXPECT_EQ(ipset[0].entry.Status, "skipped");
  EXPECT_EQ(ipset[0].entry.Detail, "ipset not installed");
  EXPECT_FALSE(ipset[0].probe);
  EXPECT_THAT(Descriptions(checkTrafficControl, state),
              ElementsAre("Root HTB qdisc on eth0", "Root HTB qdisc on eth1"));
  auto interfaces = checkInterfaces(state);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].entry.Description, "Upstream WG tunnel interface wgup0 is UP");
  // With no repair to run, this detail is what tells the operator how to proceed.
  EXPECT_EQ(interfaces[0].failedDetail, "Upstream interface down — requires reconnect");
  EXPECT_FALSE(interfaces[0].repair);
  for (Group group :
       {checkRecordFiles, checkNetworkChains, checkNetworkRules, checkPolicyRouting, checkConnmarkRules}) {
    EXPECT_THAT(Descriptions(group, state), IsEmpty());
  }
}

// A record file that cannot be read is named, with what to do, and has no
// repair: only the operator knows what it held.
TEST(IntegrityGroups, UnreadableRecordFilesAreNamed) {
  IntegrityState state;
  state.Unreadable.networks["lab"] = "/data/networks/lab/lab";
  state.Unreadable.clients["anna"] = "/data/clients/anna/anna";
  // This client's own file is not reported as unreadable, just its network's, so bob gets no
  // entry: three names go in and two checks come out.
  state.Unreadable.clientsOfUnreadableNetworks = {"bob"};
  auto checks = checkRecordFiles(state);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].entry.Description, "Record file of network lab can be read: /data/networks/lab/lab");
  EXPECT_EQ(checks[0].entry.Network, "lab");
  EXPECT_EQ(checks[1].entry.Description, "Record file of client anna can be read: /data/clients/anna/anna");
  EXPECT_EQ(checks[1].entry.Client, "anna");
  EXPECT_EQ(checks[1].failedDetail, "Mend or restore /data/clients/anna/anna, then reload");
  for (const auto& check : checks) {
    EXPECT_EQ(check.entry.Category, "system");
    // Unlike a skipped check, this one has a probe, and it answers false. With no repair either,
    // checkAndFix reports it as failed in both modes.
    EXPECT_FALSE(check.probe());
    EXPECT_FALSE(check.repair);
  }
}

// Starts with one network, where neither a peering nor isolation has a second side, then adds
// another and expects both kinds of entry.
TEST(IntegrityGroups, IsolationAndPeeringNeedTheirNetworks) {
  IntegrityState state = OneNetwork();
  state.Networks["office"].ClientToClient = true;
  // The network "deleted" is not in the state, so this peering gives no entry, here or in the
  // longer list below.
  state.Peerings = {{"gone", "office", "deleted", true}};
  EXPECT_THAT(Descriptions(checkGlobalRules, state), ElementsAre("Intra-network ACCEPT"));

  Network lab = testing::WireGuardNetwork("lab", "wg51821", "10.9.0.0/24");
  state.Networks["lab"] = lab;
  state.Peerings.push_back({"both", "lab", "office", true});
  // The last value tells whether the peering runs both ways: "both" gives A→B and B→A, "oneway"
  // gives A→B alone.
  state.Peerings.push_back({"oneway", "office", "lab", false});
  auto checks = checkGlobalRules(state);
  std::vector<std::string> descriptions;
  for (const auto& check : checks) descriptions.push_back(check.entry.Description);
  EXPECT_THAT(descriptions, ElementsAre("Peering both A→B", "Peering both B→A", "Peering oneway A→B",
                                        "Intra-network ACCEPT", "Isolation DROP (ipset)"));
  // The accept belongs to the network that allows traffic between its clients, and lab does not.
  // The DROP covers the networks together and therefore names none.
  EXPECT_EQ(checks[3].entry.Network, "office");
  EXPECT_EQ(checks[4].entry.Network, "");
}

TEST(IntegrityGroups, ChainsAndRulesOfOneNetwork) {
  IntegrityState state = OneNetwork();
  state.Networks["office"].Routes = {{"192.168.5.0/24", ""}};
  // The four chains come before the four jumps. iptables refuses a jump to a chain that does not
  // exist, so repairs made in this order find their targets in place.
  EXPECT_THAT(Descriptions(checkNetworkChains, state),
              ElementsAre("filter chain ZV_office exists", "nat SNAT chain ZVN_office exists",
                          "nat DNAT chain ZVD_office exists", "mangle chain ZVM_office exists",
                          "Jump FORWARD → ZV_office", "Jump POSTROUTING → ZVN_office",
                          "Jump PREROUTING → ZVD_office", "Jump FORWARD(mangle) → ZVM_office"));
  auto rules = checkNetworkRules(state);
  std::vector<std::string> descriptions;
  // One group makes entries of several categories, so the category is put in front to have it
  // compared too.
  for (const auto& check : rules) descriptions.push_back(check.entry.Category + ": " + check.entry.Description);
  EXPECT_THAT(descriptions, ElementsAre("nat: SNAT to 192.0.2.2", "mangle: Mangle dst mark (download)",
                                        "mangle: Mangle src mark (upload)",
                                        "network_rules: Route ACCEPT → 192.168.5.0/24"));
  EXPECT_EQ(rules[1].entry.Client, "anna");
  EXPECT_EQ(rules[1].entry.Network, "office");
  EXPECT_EQ(rules[0].entry.Client, "");

  // Without NAT the SNAT entry goes, and the client's first mark rule moves to the front.
  state.Networks["office"].DisableNat = true;
  EXPECT_THAT(Descriptions(checkNetworkRules, state).front(), "Mangle dst mark (download)");
}

TEST(IntegrityGroups, ClientsWithoutShapingGetNoMarkOrClassEntries) {
  IntegrityState state = OneNetwork();
  Network& nw = state.Networks["office"];
  Client disabled = ShapedClient("bert", "6");
  disabled.Status = ClientStatus::Disabled();
  Client unmarked = ShapedClient("carl", "");
  Client unlimited = ShapedClient("dora", "7");
  // A limit of "0" in both directions means no limit: dora keeps her mark but has no rate to
  // enforce.
  unlimited.BUpload = unlimited.BDownload = Bandwidth::FromText("0");
  // Replaces the client map as a whole, so anna from OneNetwork is gone as well.
  nw.Clients = {{"bert", disabled}, {"carl", unmarked}, {"dora", unlimited}};

  auto rules = checkNetworkRules(state);
  std::vector<std::string> clients;
  for (const auto& check : rules) clients.push_back(check.entry.Client);
  // The first, empty name is the SNAT entry. Mark rules need an enabled client with a mark, which
  // leaves out bert and carl. dora has her two, one for each direction, although she is unlimited.
  EXPECT_THAT(clients, ElementsAre("", "dora", "dora"));
  // Classes need a limit besides the mark, so even dora has none and just the two root qdiscs
  // remain.
  EXPECT_THAT(Descriptions(checkTrafficControl, state),
              ElementsAre("Root HTB qdisc on eth0", "Root HTB qdisc on wg51820"));
}

// A client has four classes, two on the outgoing device and two on the network's interface. Their
// hexadecimal minor numbers are the mark plus 0, 0x4000, 0x8000 and 0xc000, so mark 5 gives 5,
// 4005, 8005 and c005. The largest mark that fits is 16383 (0x3fff), since 0xc000 + 0x3fff is
// 0xffff, the end of the 16-bit range.
TEST(IntegrityGroups, ClassEntriesFollowThePlanAndBigMarksAreSkipped) {
  IntegrityState state = OneNetwork();
  Network& nw = state.Networks["office"];
  // 20000 is 0x4e20 and so above 0x3fff. Instead of four class entries this client gets a single
  // skipped one.
  nw.Clients["zeno"] = ShapedClient("zeno", "20000");

  auto checks = checkTrafficControl(state);
  std::vector<std::string> descriptions;
  for (const auto& check : checks) descriptions.push_back(check.entry.Description);
  EXPECT_THAT(descriptions,
              ElementsAre("Root HTB qdisc on eth0", "Root HTB qdisc on wg51820", "TC class 1:5 on eth0",
                          "TC class 1:4005 on eth0", "TC class 1:8005 on wg51820",
                          "TC class 1:c005 on wg51820", "TC classes for mangle 20000"));
  const CheckEntry& skipped = checks.back().entry;
  EXPECT_EQ(skipped.Status, "skipped");
  EXPECT_EQ(skipped.Detail, "Mangle value 20000 exceeds TC classid 16-bit limit (max 16383)");
  EXPECT_EQ(skipped.Client, "zeno");
  EXPECT_EQ(checks[2].entry.Client, "anna");
}

TEST(IntegrityGroups, PolicyRoutingAndConnectionMarksOfBothSides) {
  IntegrityState state = OneNetwork();
  Network& nw = state.Networks["office"];
  nw.WireGuard->ListenPort = Port::FromText("51820");
  nw.OpenVPN.emplace();
  nw.OpenVPN->Enabled = true;
  // With the port left at 0 the expected mark is 0x18b4a, which is 101194, or 100000 plus 1194,
  // OpenVPN's standard port. The WireGuard mark 0x1188c is 71820, the listen port 51820 plus
  // 20000.
  nw.OpenVPN->Port = 0;
  state.Egress["office"].WgUpstreamInterface = "wgup0";
  // The table number is worked out from the network's name, so the test asks the same function and
  // does not fix the value.
  const std::string table = std::to_string(UpstreamRoutingTable("office"));
  EXPECT_THAT(Descriptions(checkPolicyRouting, state),
              ElementsAre("Upstream ip rule from 10.8.0.0/24", "Upstream routing table " + table + " has default",
                          "WG policy ip rule fwmark 0x1188c", "OVPN policy ip rule fwmark 0x18b4a"));
  EXPECT_THAT(Descriptions(checkConnmarkRules, state),
              ElementsAre("WG CONNMARK in PREROUTING", "OVPN CONNMARK in PREROUTING"));
  // With an upstream tunnel the classes that were on eth0 move to wgup0, which also gets a root
  // qdisc. eth0 keeps its root, and the classes on wg51820 stay where they were.
  EXPECT_THAT(Descriptions(checkTrafficControl, state),
              ElementsAre("Root HTB qdisc on eth0", "Root HTB qdisc on wg51820", "Root HTB qdisc on wgup0",
                          "TC class 1:5 on wgup0", "TC class 1:4005 on wgup0", "TC class 1:8005 on wg51820",
                          "TC class 1:c005 on wg51820"));

  // Without a subnet the upstream case gives the network no entry at all.
  nw.Address = Cidr::FromText("");
  EXPECT_THAT(Descriptions(checkPolicyRouting, state), IsEmpty());
}

}  // namespace
}  // namespace corvatel
