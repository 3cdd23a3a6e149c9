// The chains of VPN networks against the real iptables, ip6tables and ipset
// of the sandbox host, read back with iptables-save and ipset list.
#include "corvatel/firewall/network_firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/networks/networks.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing::AddUplink;
using testing::Shell;

// The rules of every table without the save's time-stamped comment lines.
std::string Saved(const std::string& tool) {
  // Takes the base name of the tool: "iptables" runs iptables-save, and "ip6tables" its IPv6 twin.
  std::istringstream in(Shell(tool + "-save"));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) kept += line + "\n";
  }
  return kept;
}

// Counts the places where needle starts. The search resumes one character after each match, so
// overlapping matches count too.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// At 27 characters it is too long to follow a prefix in a chain name, where iptables allows 28.
// The name is cut and a four-digit suffix added to fill exactly 28: ZV_ leaves room for 20
// characters of it, ZVN_ for 19 and ZVM0_ for 18.
constexpr char kLongName[] = "office_network_branch_north";

class NetworkFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path() / "log");
    // The host's public address, on the interface of the default route:
    // what source NAT writes and port forwards listen on.
    AddUplink("cvf0", "203.0.113.7/24", "203.0.113.1");
    // Only the store is filled here. The kernel has no chains of these networks until a test calls
    // BuildAll.
    SNetworks.SetNetwork(Office());
    SNetworks.SetNetwork(Branch());
  }

  // The store is a global, so the networks are deleted from it as well as from the kernel;
  // otherwise the next test would build them too.
  void TearDown() override {
    for (const auto& [name, nw] : SNetworks.GetNetworks()) SNetworks.DeleteNetwork(name);
    testing::ClearVpnKernelState();
    Shell("ip link del cvf0");
  }

  // The mark is given as decimal text, while iptables prints it in hex: "300" shows up as 0x12c.
  static Client MarkedClient(const std::string& name, const std::string& network,
                             const std::string& ipv4, const std::string& mark) {
    Client client;
    client.Name = ClientName::FromText(name);
    client.NetworkName = NetworkName::FromText(network);
    client.IPv4 = HostAddress::FromText(ipv4);
    client.Mangle = TrafficMark::FromText(mark);
    client.Status = ClientStatus::Enabled();
    return client;
  }

  static Network Office() {
    Network nw;
    nw.Name = NetworkName::FromText("office");
    nw.Address = Cidr::FromText("10.8.0.0/24");
    nw.IPv6 = true;
    nw.Routes = {{"192.168.50.0/24", ""}};
    nw.PortForwards["8080_tcp"] = {"tcp", 8080, "alice", 80};
    Client alice = MarkedClient("alice", "office", "10.8.0.2", "5");
    alice.IPv6 = HostAddress::FromText("fd00:8::2");
    nw.Clients = {{"alice", alice}, {"bob", MarkedClient("bob", "office", "10.8.0.3", "6")}};
    return nw;
  }

  // Has no IPv6, routes or forwards; it is here for its long name and as the neighbour that
  // changes to office must leave alone.
  static Network Branch() {
    Network nw;
    nw.Name = NetworkName::FromText(kLongName);
    nw.Address = Cidr::FromText("10.9.0.0/24");
    nw.Clients = {{"carol", MarkedClient("carol", kLongName, "10.9.0.2", "7")}};
    return nw;
  }

  // What the load-and-commit and the network apply do for every network.
  static void BuildAll() {
    for (const auto& [name, nw] : SNetworks.GetNetworks()) {
      // Deleting first lets this run twice in one test: creating chains that still exist would
      // fail. The chains must exist before CommitNetworkFirewall fills them.
      DeleteNetworkChains(name);
      EXPECT_EQ(Said(CreateNetworkChains(name)), "success");
      EXPECT_EQ(Said(CommitNetworkFirewall(nw)), "success");
    }
    // Made once, after the loop, since the one set holds the ranges of all networks.
    EXPECT_EQ(Said(createVpnNetsIpset()), "success");
  }

  // Gives "" when no log was written, so the checks that no ERROR was logged also pass on a silent
  // run.
  std::string Log() {
    auto text = ReadWholeFile(dir_ / "log/corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// The marks show how direction and family are coded. Alice's mark 5 stays 0x5 for IPv4 packets
// from her and gains 0x8000 for packets to her, 0x8005. IPv6 adds 0x4000 to each, giving 0x4005
// and 0xc005.
TEST_F(NetworkFirewallTest, ChainsOfTwoNetworksReachTheKernel) {
  BuildAll();
  const std::string v4 = Saved("iptables");
  for (const char* line : {
           "-A FORWARD -j ZV_office\n",
           "-A FORWARD -j ZV_office_network_branc_eda4\n",
           "-A POSTROUTING -j ZVN_office\n",
           "-A POSTROUTING -j ZVN_office_network_bran_eda4\n",
           "-A PREROUTING -j ZVD_office\n",
           "-A PREROUTING -j ZVD_office_network_bran_eda4\n",
           "-A FORWARD -j ZVM_office\n",
           "-A FORWARD -j ZVM_office_network_bran_eda4\n",
           "-A ZV_office -s 10.8.0.0/24 -d 192.168.50.0/24 -m comment --comment "
           "\"auto_route_192.168.50.0_24\" -j ACCEPT\n",
           "-A ZVN_office -s 10.8.0.0/24 -m comment --comment auto_nat_office -j SNAT "
           "--to-source 203.0.113.7\n",
           "-A ZVN_office_network_bran_eda4 -s 10.9.0.0/24 -m comment --comment "
           "auto_nat_office_network_branch_north -j SNAT --to-source 203.0.113.7\n",
           "-A ZVD_office -d 203.0.113.7/32 -p tcp -m tcp --dport 8080 -m comment --comment "
           "auto_dnat_alice_8080 -j DNAT --to-destination 10.8.0.2:80\n",
           "-A ZVM_office -j ZVM0_office\n",
           "-A ZVM_office_network_bran_eda4 -j ZVM0_office_network_bra_eda4\n",
           "-A ZVM0_office -d 10.8.0.2/32 -m comment --comment auto_mangle_dst_alice -j MARK "
           "--set-xmark 0x8005/0xffffffff\n",
           "-A ZVM0_office -s 10.8.0.2/32 -m comment --comment auto_mangle_src_alice -j MARK "
           "--set-xmark 0x5/0xffffffff\n",
           "-A ZVM0_office_network_bra_eda4 -d 10.9.0.2/32 -m comment --comment "
           "auto_mangle_dst_carol -j MARK --set-xmark 0x8007/0xffffffff\n",
       }) {
    // Each expected line ends in a line feed, so "-j ZV_office" cannot be satisfied by the longer
    // ZV_office_network_branc_eda4.
    EXPECT_THAT(v4, HasSubstr(line));
  }
  const std::string v6 = Saved("ip6tables");
  EXPECT_THAT(v6, HasSubstr("-A FORWARD -j ZVM_office\n"));
  EXPECT_THAT(v6, HasSubstr("-A ZVM_office -j ZVM0_office\n"));
  EXPECT_THAT(v6, HasSubstr("-A ZVM0_office -d fd00:8::2/128 -m comment --comment "
                            "auto_mangle_dst_ipv6_alice -j MARK --set-xmark 0xc005/0xffffffff\n"));
  EXPECT_THAT(v6, HasSubstr("-A ZVM0_office -s fd00:8::2/128 -m comment --comment "
                            "auto_mangle_src_ipv6_alice -j MARK --set-xmark 0x4005/0xffffffff\n"));

  const std::string set = Shell("ipset list zov_vpn_nets");
  // The line feeds on both sides make this match a whole member line.
  EXPECT_THAT(set, HasSubstr("\n10.8.0.0/24\n"));
  EXPECT_THAT(set, HasSubstr("\n10.9.0.0/24\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

// Compares the full text of the saves, so a rule or jump added twice, or a changed order, fails as
// well.
TEST_F(NetworkFirewallTest, RebuildingGivesTheSameRules) {
  BuildAll();
  const std::string v4 = Saved("iptables");
  const std::string v6 = Saved("ip6tables");
  BuildAll();
  EXPECT_EQ(Saved("iptables"), v4);
  EXPECT_EQ(Saved("ip6tables"), v6);
}

TEST_F(NetworkFirewallTest, RefillReplacesTheRulesOfAChangedNetwork) {
  BuildAll();
  // A changed copy; the store still has bob enabled and NAT on. The result therefore shows that
  // the refill works from the network it is given.
  Network office = Office();
  office.Clients["bob"].Status = ClientStatus::Disabled();
  office.DisableNat = true;
  EXPECT_EQ(Said(CommitNetworkFirewall(office)), "success");
  // The second run would double the rules if the refill appended to the chains without emptying
  // them first. The counts of 1 below check this.
  EXPECT_EQ(Said(CommitNetworkFirewall(office)), "success");

  const std::string v4 = Saved("iptables");
  EXPECT_THAT(v4, Not(HasSubstr("auto_mangle_dst_bob")));
  // The trailing space matters: without it the text would also match
  // auto_nat_office_network_branch_north, which has to stay.
  EXPECT_THAT(v4, Not(HasSubstr("auto_nat_office ")));
  EXPECT_EQ(Count(v4, "--comment auto_mangle_dst_alice "), 1u);
  EXPECT_EQ(Count(v4, "-A FORWARD -j ZV_office\n"), 1u);
  // The other network keeps its rules.
  EXPECT_THAT(v4, HasSubstr("auto_nat_office_network_branch_north"));
}

// The "-A" lines of one chain as iptables lists them, "" when it is gone.
std::vector<std::string> MangleRules(const std::string& tool, const std::string& chain) {
  // A missing chain and an empty one both give an empty list; MangleChainExists tells them apart.
  std::vector<std::string> rules;
  std::istringstream in(Shell(tool + " -t mangle -S " + chain + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-A ")) rules.push_back(line);
  }
  return rules;
}

NetworkFirewallRule MarkRule(std::string name, std::string from, std::string to, std::string mark) {
  NetworkFirewallRule r;
  r.Name = std::move(name);
  r.Sip = std::move(from);
  r.Dip = std::move(to);
  r.SetMark = std::move(mark);
  return r;
}

// iptables -S fails on a chain that does not exist, and && then skips the echo, so the output is
// "yes" and a line feed only when the chain is there.
bool MangleChainExists(const std::string& tool, const std::string& chain) {
  return Shell(tool + " -t mangle -S " + chain + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Clients in two mark blocks between a rule of the network's own on either
// side: the packet path through M is top rule, the blocks in order, custom
// rule, and a client change touches its own block's chain alone.
TEST_F(NetworkFirewallTest, MarkRulesStandInTheChainOfTheirMarkBlock) {
  // The marks choose the blocks: 1 falls in block 0, 300 and 301 in block 1, and 600 in block 2.
  // The steps build on each other, each starting from the chains the one before it left.
  Network nw;
  nw.Name = NetworkName::FromText("blocks");
  nw.Address = Cidr::FromText("10.7.0.0/24");
  nw.IPv6 = true;
  Client ann = MarkedClient("ann", "blocks", "10.7.0.2", "1");
  ann.IPv6 = HostAddress::FromText("fd00:7::2");
  nw.Clients = {{"ann", ann}, {"ben", MarkedClient("ben", "blocks", "10.7.0.3", "300")}};
  nw.Firewall.emplace();
  // These two are the network's own rules. The top one has to stay ahead of the block jumps and
  // the custom one behind them through every client change below.
  nw.Firewall->TopMangle = {MarkRule("topmark", "10.7.0.0/24", "0.0.0.0/0", "7")};
  nw.Firewall->CustomMangle = {MarkRule("lastmark", "0.0.0.0/0", "10.7.0.0/24", "9")};
  SNetworks.SetNetwork(nw);
  BuildAll();

  EXPECT_THAT(MangleRules("iptables", "ZVM_blocks"),
              ElementsAre(HasSubstr("--comment topmark"), "-A ZVM_blocks -j ZVM0_blocks",
                          "-A ZVM_blocks -j ZVM1_blocks", HasSubstr("--comment lastmark")));
  EXPECT_THAT(MangleRules("iptables", "ZVM0_blocks"),
              ElementsAre(HasSubstr("--comment auto_mangle_dst_ann "), HasSubstr("--comment auto_mangle_src_ann ")));
  // Written out in full to show the numbers: 300 is 0x12c, and the rule for packets to ben adds
  // 0x8000, giving 0x812c.
  EXPECT_THAT(MangleRules("iptables", "ZVM1_blocks"),
              ElementsAre("-A ZVM1_blocks -d 10.7.0.3/32 -m comment --comment auto_mangle_dst_ben -j MARK "
                          "--set-xmark 0x812c/0xffffffff",
                          "-A ZVM1_blocks -s 10.7.0.3/32 -m comment --comment auto_mangle_src_ben -j MARK "
                          "--set-xmark 0x12c/0xffffffff"));
  // Block 1 has no jump here, as its only client has no IPv6 address. The two rules of the network
  // itself, given with IPv4 ranges, do not appear either.
  EXPECT_THAT(MangleRules("ip6tables", "ZVM_blocks"), ElementsAre("-A ZVM_blocks -j ZVM0_blocks"));
  EXPECT_EQ(MangleRules("ip6tables", "ZVM0_blocks").size(), 2u);
  EXPECT_FALSE(MangleChainExists("ip6tables", "ZVM1_blocks")) << "ben has no IPv6 address";

  // A client of an existing block is appended to its chain, whatever its
  // name: no refill, which would sort abe ahead of ben.
  Client abe = MarkedClient("abe", "blocks", "10.7.0.4", "301");
  nw.Clients["abe"] = abe;
  SNetworks.SetNetwork(nw);
  // The arguments are the client before and after the change: no before means an added client, no
  // after a deleted one. The store is updated ahead of the call each time.
  EXPECT_EQ(Said(CommitClientMarkRules("blocks", std::nullopt, abe)), "success");
  EXPECT_THAT(MangleRules("iptables", "ZVM1_blocks"),
              ElementsAre(HasSubstr("auto_mangle_dst_ben "), HasSubstr("auto_mangle_src_ben "),
                          HasSubstr("auto_mangle_dst_abe "), HasSubstr("auto_mangle_src_abe ")));

  // A delete takes exactly the client's rules; the block chain it empties
  // goes, with its jump.
  nw.Clients.erase("ann");
  SNetworks.SetNetwork(nw);
  // The record of ann is kept in a variable because the store no longer has her, and her addresses
  // and mark are what identify the rules to take out.
  EXPECT_EQ(Said(CommitClientMarkRules("blocks", ann, std::nullopt)), "success");
  EXPECT_FALSE(MangleChainExists("iptables", "ZVM0_blocks"));
  EXPECT_FALSE(MangleChainExists("ip6tables", "ZVM0_blocks"));
  // Two rules each for ben and abe, untouched by the delete.
  EXPECT_EQ(MangleRules("iptables", "ZVM1_blocks").size(), 4u);
  // What is left is topmark, the jump to ZVM1_blocks and lastmark.
  EXPECT_EQ(MangleRules("iptables", "ZVM_blocks").size(), 3u);

  // The first client of a block gets its chain through a refill.
  Client cid = MarkedClient("cid", "blocks", "10.7.0.5", "600");
  nw.Clients["cid"] = cid;
  SNetworks.SetNetwork(nw);
  // Block 2 has no chain yet. Its jump must stand before lastmark, and a jump simply appended to
  // ZVM_blocks would come after it, hence the refill.
  EXPECT_EQ(Said(CommitClientMarkRules("blocks", std::nullopt, cid)), "success");
  EXPECT_THAT(MangleRules("iptables", "ZVM_blocks"),
              ElementsAre(HasSubstr("--comment topmark"), "-A ZVM_blocks -j ZVM1_blocks",
                          "-A ZVM_blocks -j ZVM2_blocks", HasSubstr("--comment lastmark")));
  EXPECT_THAT(MangleRules("iptables", "ZVM2_blocks"),
              ElementsAre(HasSubstr("auto_mangle_dst_cid "), HasSubstr("auto_mangle_src_cid ")));
  // The refill must not bring back the chain of block 0, which has no client any more.
  EXPECT_FALSE(MangleChainExists("iptables", "ZVM0_blocks"));
  EXPECT_FALSE(MangleChainExists("ip6tables", "ZVM0_blocks"));
  EXPECT_THAT(Log(), Not(HasSubstr("were not as stored")));

  // The whole mangle table is what a rebuild of the store writes.
  const std::string changed = Shell("iptables-save -t mangle | grep -v '^#' | sort");
  BuildAll();
  // Both saves are sorted because the rebuild puts abe ahead of ben, while the single change
  // appended him after ben. The rules must be the same, but not their order within a block.
  EXPECT_EQ(Shell("iptables-save -t mangle | grep -v '^#' | sort"), changed);

  // The search for the bare name covers the chains, the jumps to them and the rule comments in all
  // tables.
  deleteNetworkChainsOnly("blocks");
  EXPECT_THAT(Saved("iptables"), Not(HasSubstr("blocks")));
  EXPECT_THAT(Saved("ip6tables"), Not(HasSubstr("blocks")));
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

TEST_F(NetworkFirewallTest, DeletedChainsLeaveNothingBehind) {
  deleteNetworkChainsOnly("office");  // nothing there yet: quiet
  BuildAll();
  // Only the kernel's chains go; the networks stay in the store until TearDown.
  for (const auto& [name, nw] : SNetworks.GetNetworks()) DeleteNetworkChains(name);
  // ZV begins the names of all the network chains, ZV_, ZVN_, ZVD_ and ZVM_, so one search finds
  // any leftover chain or jump.
  EXPECT_THAT(Saved("iptables"), Not(HasSubstr("ZV")));
  EXPECT_THAT(Saved("ip6tables"), Not(HasSubstr("ZVM")));
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace corvatel
