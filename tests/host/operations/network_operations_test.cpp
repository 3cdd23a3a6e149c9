// Network and client changes against the real tools of the sandbox host,
// read back from the kernel: iptables-save, ipset, ip, tc and wg (on the
// wireguard-go devices that tests/sandbox/fakebin/ip makes for WireGuard
// links). The panel has been loaded once, as at start-up, before each test.
#include "corvatel/operations/network_operations.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/startup/loader.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/service_accepts.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/system/status.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "host/fake_tools.h"
#include "host/host_state.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AddUplink;
using testing::Shell;

// Each test builds a Network or Client value with Office and Member, passes it to one of the add,
// edit or delete operations and compares the answer, turned to text by Said, with "success" or the
// exact refusal. It then reads the host through Shell and the stored record through Stored. Adds
// and deletes have done their host work when they return, but NetworkEdit leaves it to a
// background task, so WaitForNetworkTasks must come between an edit and the checks of its outcome.
// The loaded networks, the settings objects and the kernel tables are shared by the whole process,
// which is why SetUp and TearDown bracket every test.
constexpr char kUpstreamIP[] = "203.0.113.7";

// A test starts with the uplink cvo0, an empty data folder and a panel in the OK state. The
// upstream check in NetworkEdit compares against the host's real addresses, so the address given
// to cvo0 and kUpstreamIP have to stay the same.
class NetworkOperationsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before loadAndCommit, which has to find the temporary folder in the settings already.
    settings_.UseSandboxPanel(dir_.path());
    // The host's public address on the default route's link: the upstream
    // the networks name.
    AddUplink("cvo0", "203.0.113.7/24", "203.0.113.1");
    // Taken before any network exists, so the delete test can compare the whole `ip rule` text
    // with it and catch a leftover rule whatever it looks like.
    baseline_rules_ = Shell("ip rule");
    loadAndCommit();  // a fresh data folder: WireGuard on, no networks
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);
    // Last, so that ReadFakeCalls in a test returns the calls of that test and not those of the
    // load.
    testing::ClearFakeCalls();
  }

  void TearDown() override {
    // An edit's task may still be writing rules and links if a test ended early; clearing the
    // kernel while it runs would leave some of them for the next test.
    WaitForNetworkTasks();
    // The policy of INPUT is kernel state too, and the test that sets it to DROP does not set it
    // back itself.
    testing::AcceptInput();
    testing::ClearVpnKernelState();
    Shell("ip link del cvo0");
    // The folder goes before SNetworks.Read, so the networks held in memory are replaced by an
    // empty set; in the other order the next test would start with this one's networks.
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    TC.GetIpInterfaces();
  }

  // Sets only what a user would choose. The interface name is left open, and NetworkAdd settles
  // it: the first network gets wg51820, the second wg51821.
  static Network Office(const std::string& name = "office", const std::string& address =
                                                                "10.8.0.0/24") {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.Upstream = kUpstreamIP;
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    return nw;
  }

  // The two limits differ on purpose: 20 down and 10 up let a class check tell the directions
  // apart. An empty ip is allowed for a caller that fills the address with SuggestedIP before the
  // add.
  static Client Member(const std::string& name, const std::string& network, const std::string& ip,
                       const std::string& status = "enable") {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Username = "u_" + name;
    client.NetworkName = NetworkName::FromText(network);
    client.IPv4 = HostAddress::FromText(ip);
    client.Status = ClientStatus::FromText(status);
    client.BDownload = Bandwidth::FromText("20");
    client.BUpload = Bandwidth::FromText("10");
    return client;
  }

  // Takes the client by value and returns it after ClientAdd has filled it in, so the caller can
  // read the mark and the WireGuard key that the add assigned.
  static Client Added(Client client) {
    EXPECT_EQ(Said(ClientAdd(client)), "success") << client.Name.Text();
    return client;
  }

  // Returns a copy, so changing it touches nothing until it is passed to NetworkEdit. For an
  // unknown name the test is marked as failed and an empty Network comes back, in place of reading
  // an empty optional.
  static Network Stored(const std::string& name) {
    std::optional<Network> nw = SNetworks.GetNetwork(name);
    EXPECT_TRUE(nw) << name;
    return nw.value_or(Network{});
  }

  // The peers of a link: public key and allowed IPs, one line each.
  static std::string Peers(const std::string& dev) {
    return Shell("wg show " + dev + " allowed-ips");
  }

  // An unreadable log gives an empty text, so the check on it fails with a normal message.
  std::string Log() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // Declared before settings_ and therefore destroyed after it: the folder outlives the settings
  // object that was pointed at it.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  std::string baseline_rules_;
};

TEST_F(NetworkOperationsHostTest, AddedNetworkGetsItsLinkChainsSetMemberAndShapingRoot) {
  Network nw = Office();
  ASSERT_EQ(Said(NetworkAdd(nw)), "success");

  EXPECT_EQ(Stored("office").WireGuard->InterfaceName, "wg51820");
  EXPECT_THAT(testing::ReadFakeCalls(),
              Contains(ElementsAre("ip", "link", "add", "dev", "wg51820", "type", "wireguard")));
  EXPECT_THAT(Shell("ip -o address show dev wg51820"), HasSubstr("inet 10.8.0.1/24"));
  EXPECT_EQ(Shell("wg show wg51820 listen-port"), "51820\n");
  EXPECT_EQ(Shell("wg show wg51820 public-key"), nw.WireGuard->PublicKey + "\n");

  // Without -t, iptables-save prints the filter, nat and mangle tables together, so one text
  // serves for all the jumps below. The newline at the end of each expected line keeps ZV_office
  // from matching a longer chain name.
  const std::string v4 = Shell("iptables-save");
  for (const char* line : {"-A FORWARD -j ZV_office\n", "-A POSTROUTING -j ZVN_office\n",
                           "-A PREROUTING -j ZVD_office\n", "-A FORWARD -j ZVM_office\n",
                           "-A ZVN_office -s 10.8.0.0/24 -m comment --comment auto_nat_office -j "
                           "SNAT --to-source 203.0.113.7\n"}) {
    EXPECT_THAT(v4, HasSubstr(line));
  }
  // Office() does not switch IPv6 on, yet the mark chain is hooked into ip6tables as well.
  EXPECT_THAT(Shell("ip6tables-save"), HasSubstr("-A FORWARD -j ZVM_office\n"));
  EXPECT_THAT(Shell("ipset list zov_vpn_nets"), HasSubstr("\n10.8.0.0/24\n"));
  EXPECT_THAT(Shell("tc qdisc show dev wg51820"), HasSubstr("qdisc htb 1: root"));
  EXPECT_THAT(Log(), HasSubstr("Network Add: office address=10.8.0.0/24"));
  EXPECT_THAT(Log(), HasSubstr("Network Add: office completed successfully"));
}

// A second network's jump lands before the isolation drop at once, not
// behind it at the end of FORWARD.
TEST_F(NetworkOperationsHostTest, ASecondNetworkIsIsolatedFromTheFirstAtOnce) {
  Network office = Office();
  Network lab = Office("lab", "10.9.0.0/24");
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  ASSERT_EQ(Said(NetworkAdd(lab)), "success");

  std::vector<std::string> forward;
  // `iptables -S` also prints the policy line "-P FORWARD"; leaving it out makes an index in the
  // vector the position of a rule.
  for (const auto& line : SplitString(Shell("iptables -S FORWARD"), '\n')) {
    if (line.starts_with("-A FORWARD")) forward.push_back(line);
  }
  // Gives the index of the first rule that contains the needle, or forward.size() when there is
  // none. With five rules an absent needle gives 5, which is why the lab jump is also compared
  // with the size: an order check alone would accept its absence.
  auto at = [&](const std::string& needle) {
    // Contains needs its namespace here, because the using-declaration above makes the plain name
    // the gmock matcher.
    return std::find_if(forward.begin(), forward.end(),
                        [&](const std::string& line) { return corvatel::Contains(line, needle); }) -
           forward.begin();
  };
  EXPECT_LT(at("auto_isolation_ipset"), at("-j ZV_office"));
  EXPECT_LT(at("auto_isolation_ipset"), at("-j ZV_lab"));
  EXPECT_LT(at("-j ZV_lab"), static_cast<long>(forward.size()));
  EXPECT_THAT(Shell("ipset list zov_vpn_nets"), HasSubstr("\n10.9.0.0/24\n"));
}

TEST_F(NetworkOperationsHostTest, AddedClientsGetTheLowestMarkTheirPeerRulesAndClasses) {
  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");

  Client alice = Added(Member("alice", "office", "10.8.0.2"));
  // A disabled client still takes a mark, 2 here, though it gets no peer, rule or class. So
  // enabling it later cannot collide with a client added meanwhile.
  Client bob = Added(Member("bob", "office", "10.8.0.3", "disable"));
  EXPECT_EQ(alice.Mangle.Text(), "1");
  EXPECT_EQ(bob.Mangle.Text(), "2");
  ASSERT_EQ(Said(ClientDelete("alice")), "success");
  // Deleting alice freed mark 1 while bob holds 2, so carol gets 1 and not 3.
  Client carol = Added(Member("carol", "office", "10.8.0.4"));
  EXPECT_EQ(carol.Mangle.Text(), "1");

  const std::string peers = Peers("wg51820");
  EXPECT_THAT(peers, HasSubstr(carol.WireGuard->PublicKey + "\t10.8.0.4/32\n"));
  EXPECT_THAT(peers, Not(HasSubstr(bob.WireGuard->PublicKey)));
  EXPECT_THAT(peers, Not(HasSubstr(alice.WireGuard->PublicKey)));

  const std::string mangle = Shell("iptables-save -t mangle");
  // The download mark is the client's mark plus 0x8000: carol's 1 becomes 0x8001. The upload mark
  // is the plain 0x1. The class numbers checked below are the same two values, 1:8001 and 1:1.
  EXPECT_THAT(mangle, HasSubstr("-A ZVM0_office -d 10.8.0.4/32 -m comment --comment "
                                "auto_mangle_dst_carol -j MARK --set-xmark 0x8001/0xffffffff\n"));
  EXPECT_THAT(mangle, HasSubstr("-A ZVM0_office -s 10.8.0.4/32 -m comment --comment "
                                "auto_mangle_src_carol -j MARK --set-xmark 0x1/0xffffffff\n"));
  EXPECT_THAT(mangle, Not(HasSubstr("auto_mangle_dst_bob")));
  EXPECT_THAT(mangle, Not(HasSubstr("alice")));

  // Traffic is shaped where it leaves the host, so the 20Mbit download class sits on the WireGuard
  // link and the 10Mbit upload class on the uplink.
  EXPECT_THAT(Shell("tc class show dev wg51820"),
              HasSubstr("class htb 1:8001 root prio 0 rate 20Mbit ceil 20Mbit"));
  EXPECT_THAT(Shell("tc class show dev cvo0"),
              HasSubstr("class htb 1:1 root prio 0 rate 10Mbit ceil 10Mbit"));
  // The space after 1:2 limits the match to bob's class number; without it 1:20 would match too.
  EXPECT_THAT(Shell("tc class show dev cvo0"), Not(HasSubstr("1:2 ")));
}

TEST_F(NetworkOperationsHostTest, EditToAnotherSubnetReaddressesEveryClientWhileOthersWait) {
  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  for (const char* name : {"c1", "c2", "c3"}) {
    // Each client is added before the next asks for an address, so SuggestedIP can see which ones
    // are taken.
    Client client = Member(name, "office", "");
    client.SuggestedIP();
    Added(client);
  }

  Network moved = Stored("office");
  moved.Address = Cidr::FromText("10.20.0.0/24");
  moved.AddressWireGuard = moved.AddressOpenVPN = moved.AddressIKEv2 = HostAddress();
  {
    // Holding this mutex keeps the background task from finishing, so the panel stays in its
    // loading state for as long as the block lasts. The block must end before WaitForNetworkTasks,
    // or the wait would never return.
    std::lock_guard host(HostStateMutex());
    ASSERT_EQ(Said(NetworkEdit(moved)), "success");
    EXPECT_EQ(PanelStatus.Status(), "Loading (Network commit: office)");
    Network again = Stored("office");
    again.Description = "second change";
    Client late = Member("late", "office", "10.20.0.50");
    // While an edit is pending other changes are refused, not queued. The empty description and
    // the list of exactly three addresses below show that neither refused change was applied
    // later.
    EXPECT_EQ(Said(NetworkEdit(again)), "The system should be in OK state");
    EXPECT_EQ(Said(ClientAdd(late)), "The system should be in OK state");
  }
  WaitForNetworkTasks();
  EXPECT_EQ(PanelStatus.Status(), kStatusOK);

  const Network applied = Stored("office");
  EXPECT_EQ(applied.Description, "");
  std::vector<std::string> addresses;
  for (const auto& [name, client] : applied.Clients) {
    addresses.push_back(client.IPv4.Text());
    EXPECT_THAT(Peers("wg51820"), HasSubstr(client.WireGuard->PublicKey + "\t" + client.IPv4.Text() +
                                            "/32\n"));
  }
  EXPECT_THAT(addresses, ElementsAre("10.20.0.2", "10.20.0.3", "10.20.0.4"));
  EXPECT_THAT(Shell("ip -o address show dev wg51820"), HasSubstr("inet 10.20.0.1/24"));
  EXPECT_THAT(Shell("ip -o address show dev wg51820"), Not(HasSubstr("10.8.0.1")));
  const std::string set = Shell("ipset list zov_vpn_nets");
  EXPECT_THAT(set, HasSubstr("\n10.20.0.0/24\n"));
  EXPECT_THAT(set, Not(HasSubstr("10.8.0.0/24")));
  EXPECT_THAT(Shell("iptables-save -t mangle"), HasSubstr("-A ZVM0_office -d 10.20.0.2/32"));
  EXPECT_THAT(Shell("iptables-save -t nat"), HasSubstr("-A ZVN_office -s 10.20.0.0/24"));
  // 8003 is 0x8000 plus mark 3, the download class of the third client: the marks stay with the
  // clients when their addresses move.
  EXPECT_THAT(Shell("tc class show dev wg51820"), HasSubstr("class htb 1:8003 "));
  EXPECT_THAT(Log(), HasSubstr("Network Edit: office completed successfully"));
}

// The uplink was renumbered: the stored upstream names an address the host
// no longer has. An edit that keeps it is accepted and keeps it, its NAT
// writing the host's primary address meanwhile; when the address is back
// the next apply returns to it. One that names another address the host
// does not have is refused as ever.
TEST_F(NetworkOperationsHostTest, EditKeepingAnUpstreamTheHostMissesForNowKeepsIt) {
  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  // Removing the only IPv4 address of a link makes the kernel drop the routes over it, so the
  // default route has to be set again for cvo0 to remain the uplink.
  Shell("ip address del 203.0.113.7/24 dev cvo0 && ip address add 203.0.113.9/24 dev cvo0"
        " && ip route replace default via 203.0.113.1 dev cvo0");

  Network elsewhere = Stored("office");
  elsewhere.Upstream = "203.0.113.8";
  EXPECT_EQ(Said(NetworkEdit(elsewhere)), "Selected upstream is not available");

  Network kept = Stored("office");
  kept.Description = "after the renumbering";
  ASSERT_EQ(Said(NetworkEdit(kept)), "success");
  WaitForNetworkTasks();
  EXPECT_EQ(Stored("office").Upstream, "203.0.113.7");
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_office"), HasSubstr("--to-source 203.0.113.9"));

  Shell("ip address add 203.0.113.7/24 dev cvo0");
  kept.Description = "back";
  ASSERT_EQ(Said(NetworkEdit(kept)), "success");
  WaitForNetworkTasks();
  EXPECT_THAT(Shell("iptables -t nat -S ZVN_office"), HasSubstr("--to-source 203.0.113.7"));
}

// Under an INPUT policy of DROP the network's WireGuard port is accepted
// right behind the console's rule from its add on, while the WireGuard
// service is on, until an edit switches the network's WireGuard off.
TEST_F(NetworkOperationsHostTest, InputDropAcceptsANetworksPortWhileItServesIt) {
  FirewallConfig drop = FConfig.Get();
  drop.PolicyInput = "DROP";
  ASSERT_EQ(Said(FConfig.Edit(drop)), "success");
  const auto input = [] {
    std::vector<std::string> rules;
    for (const std::string& line : SplitString(Shell("iptables -S INPUT"), '\n')) {
      // Keeps a rule from its comment name on, 10 being the length of "--comment ". For a rule
      // without a comment, npos plus 10 wraps round to 9 and cuts just "-A INPUT ", so such a rule
      // still shows up and upsets the exact lists below.
      if (line.starts_with("-A ")) rules.push_back(line.substr(line.find("--comment ") + 10));
    }
    return rules;
  };
  EXPECT_THAT(input(), ElementsAre("system_CORVATEL -j ACCEPT", "auto_input_loopback -j ACCEPT",
                                   "auto_input_established -j ACCEPT"));

  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  EXPECT_THAT(input(), ElementsAre("system_CORVATEL -j ACCEPT", "auto_input_loopback -j ACCEPT",
                                   "auto_input_established -j ACCEPT", "auto_input_wg_office -j ACCEPT"));
  // The helper cuts off the match part of a rule, so protocol and port are checked on the full
  // line.
  EXPECT_THAT(Shell("iptables -S INPUT"), HasSubstr("-A INPUT -p udp -m udp --dport 51820 -m comment --comment "
                                                    "auto_input_wg_office -j ACCEPT"));

  // The service switched off: nothing listens on the port, nothing is
  // accepted there; switched on, it is accepted again. The switch
  // announces its change through the hook the panel's start wires.
  SetPanelServicesChangedHook([] { (void)CommitPanelServiceAccepts(); });
  // The hook is global and would stay set for later tests. A destructor clears it even when an
  // ASSERT leaves the test early.
  struct Unwire {
    ~Unwire() { SetPanelServicesChangedHook(nullptr); }
  } unwire;
  WireGuardConf service = WGConf.Get();
  service.Enabled = false;
  ASSERT_EQ(Said(WGConf.Edit(service)), "success");
  EXPECT_THAT(input(), Not(Contains("auto_input_wg_office -j ACCEPT")));
  service.Enabled = true;
  ASSERT_EQ(Said(WGConf.Edit(service)), "success");
  EXPECT_THAT(input(), Contains("auto_input_wg_office -j ACCEPT"));

  Network off = Stored("office");
  off.WireGuard->Enabled = false;
  ASSERT_EQ(Said(NetworkEdit(off)), "success");
  WaitForNetworkTasks();
  EXPECT_THAT(input(), ElementsAre("system_CORVATEL -j ACCEPT", "auto_input_loopback -j ACCEPT",
                                   "auto_input_established -j ACCEPT"));
}

TEST_F(NetworkOperationsHostTest, DeleteRefusesANetworkWithClientsAndLeavesNothingOfAnEmptyOne) {
  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  Network lab = Office("lab", "10.9.0.0/24");
  lab.ClientToClient = true;
  ASSERT_EQ(Said(NetworkAdd(lab)), "success");
  Added(Member("alice", "lab", "10.9.0.2"));
  Added(Member("bob", "lab", "10.9.0.3"));

  // The refusal comes before anything is taken down, so the chains of lab are still there
  // afterwards.
  EXPECT_EQ(Said(NetworkDelete("lab")), "Cannot be deleted. There are active clients. Count: 2");
  EXPECT_THAT(Shell("iptables-save"), HasSubstr("ZV_lab"));

  ASSERT_EQ(Said(ClientDelete("alice")), "success");
  ASSERT_EQ(Said(ClientDelete("bob")), "success");
  ASSERT_EQ(Said(NetworkDelete("lab")), "success");

  EXPECT_FALSE(SNetworks.GetNetwork("lab"));
  EXPECT_FALSE(std::filesystem::exists(Config.DataDir + "networks/lab"));
  EXPECT_THAT(Shell("iptables-save") + Shell("ip6tables-save"), Not(HasSubstr("lab")));
  // The prefix without a last number finds the subnet and the addresses of both deleted clients
  // alike.
  EXPECT_THAT(Shell("iptables-save"), Not(HasSubstr("10.9.0.")));
  EXPECT_THAT(Shell("ipset list zov_vpn_nets"), Not(HasSubstr("10.9.0.0/24")));
  EXPECT_EQ(Shell("ip rule"), baseline_rules_);
  EXPECT_THAT(Shell("wg show interfaces"), Not(HasSubstr("wg51821")));
  EXPECT_THAT(Shell("ip link show wg51821 2>&1"), HasSubstr("does not exist"));
  // Office has no clients, so any class left on the uplink would be one of alice's or bob's.
  EXPECT_EQ(Shell("tc class show dev cvo0"), "");
  // The other network keeps what it had.
  EXPECT_THAT(Shell("iptables-save"), HasSubstr("-A FORWARD -j ZV_office\n"));
  EXPECT_THAT(Shell("wg show interfaces"), HasSubstr("wg51820"));
  EXPECT_THAT(Log(), HasSubstr("Network Delete: lab completed successfully"));
}

TEST_F(NetworkOperationsHostTest, ADeleteThatCannotRemoveTheFolderLeavesTheNetworkWhole) {
  Network office = Office();
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  const std::string dir = Config.DataDir + "networks/office/";
  // Two calls are needed: a first bind mount ignores the read-only flag, which takes effect only
  // in the remount. File permissions would not do, since root may delete regardless of them.
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  EXPECT_EQ(Said(NetworkDelete("office")), "Failed to delete dir: " + dir);
  // Detached, not unmounted: a file the panel still holds open in the folder
  // for a moment (a loaded host) would make a plain unmount fail with EBUSY
  // and leave the folder read-only for the rest of the test.
  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);

  // The failed delete has to leave record, memory and kernel in step, so that the same call
  // succeeds once the folder can be written again.
  EXPECT_TRUE(SNetworks.GetNetwork("office"));
  EXPECT_TRUE(std::filesystem::exists(dir + "office"));
  EXPECT_THAT(Shell("iptables-save"), HasSubstr("-A FORWARD -j ZV_office\n"));
  EXPECT_THAT(Shell("wg show interfaces"), HasSubstr("wg51820"));
  EXPECT_THAT(Log(), HasSubstr("Failed to delete dir: " + dir));
  EXPECT_EQ(Said(NetworkDelete("office")), "success");
}

// What the operations built is what the start-up load builds from the
// stored records alone.
TEST_F(NetworkOperationsHostTest, ARestartRebuildsTheSameHostState) {
  Network office = Office();
  office.BDownload = Bandwidth::FromText("30");
  ASSERT_EQ(Said(NetworkAdd(office)), "success");
  Network lab = Office("lab", "10.9.0.0/24");
  lab.ClientToClient = true;
  lab.IPv6 = true;
  lab.AddressIPv6 = Cidr::FromText("fd09::1/64");
  ASSERT_EQ(Said(NetworkAdd(lab)), "success");
  Added(Member("alice", "office", "10.8.0.2"));
  Added(Member("bob", "office", "10.8.0.3", "disable"));
  Added(Member("carol", "lab", "10.9.0.2"));
  Network edited = Stored("office");
  edited.Address = Cidr::FromText("10.30.0.0/24");
  // Emptied for the same reason as in the other change of subnet: these addresses belong to the
  // old one.
  edited.AddressWireGuard = edited.AddressOpenVPN = edited.AddressIKEv2 = HostAddress();
  ASSERT_EQ(Said(NetworkEdit(edited)), "success");
  WaitForNetworkTasks();
  // An edit of the IPv6 prefix alone moves the network's IPv6 isolation.
  Network moved6 = Stored("lab");
  moved6.AddressIPv6 = Cidr::FromText("fd19::1/64");
  ASSERT_EQ(Said(NetworkEdit(moved6)), "success");
  WaitForNetworkTasks();
  const std::vector<std::string> devices = {"cvo0", "wg51820", "wg51821"};
  // Read only after the tasks of both edits are done; a snapshot taken earlier could hold a
  // half-applied state.
  const testing::KernelState built = testing::KernelState::Read(devices);
  // These checks prove that the snapshot holds the edited addresses, alice now being 10.30.0.2.
  // Without them two equally empty or outdated snapshots would compare as equal.
  ASSERT_THAT(built.wg, HasSubstr("10.30.0.2/32"));
  ASSERT_THAT(built.ip6tables, HasSubstr("-A ZV6_ISOLATION -s fd19::/64 -d fd19::/64"));
  ASSERT_THAT(Shell("ipset list zov_vpn_nets6"), HasSubstr("\nfd19::/64\n"));

  // The host comes back empty; only the data folder survives.
  testing::ClearVpnKernelState();
  // Removed by hand because cvo0 itself stays: the uplink and its address must exist for the load
  // to find the upstream.
  Shell("tc qdisc del dev cvo0 root");
  loadAndCommit();

  const testing::KernelState rebuilt = testing::KernelState::Read(devices);
  EXPECT_EQ(rebuilt.iptables, built.iptables);
  EXPECT_EQ(rebuilt.ip6tables, built.ip6tables);
  // Equal peers and keys mean that the load took the keys from the stored records and made no new
  // ones.
  EXPECT_EQ(rebuilt.wg, built.wg);
  EXPECT_EQ(rebuilt.rules, built.rules);
  EXPECT_EQ(rebuilt.classes, built.classes);
}

}  // namespace
}  // namespace corvatel
