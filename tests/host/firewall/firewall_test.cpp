// The global rebuild against the sandbox's real iptables and ipset: what
// the kernel holds afterwards, read back with iptables-save and ipset list.
#include "corvatel/firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/firewall/peering.h"
#include "host/links.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/shell.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::AddUplink;
using testing::Shell;

// The rules of one chain as iptables -S prints them, without the policy line.
std::vector<std::string> ChainRules(const std::string& table, const std::string& chain) {
  // The policy (-P) and chain creation (-N) lines do not start with "-A ", so they drop out. A
  // chain that does not exist gives an empty list.
  std::vector<std::string> rules;
  for (auto& line : SplitString(Shell("iptables -t " + table + " -S " + chain), '\n')) {
    if (line.starts_with("-A ")) rules.push_back(line);
  }
  return rules;
}

// Everything the firewall owns, in a form two runs can be compared in.
std::string KernelState() {
  // Rules keep the order in which the kernel lists them, so two states differ when a rule is moved
  // or doubled, not just when one is missing.
  std::string state;
  for (const char* command : {"iptables-save", "ip6tables-save -t mangle"}) {
    for (auto& line : SplitString(Shell(command), '\n')) {
      // The comment lines of a save hold the time it was made and would differ between any two
      // runs.
      if (!line.starts_with("#")) state += line + "\n";
    }
  }
  // The set's header carries a random seed and its members come in hash
  // order: only the sorted members count.
  std::vector<std::string> members;
  bool listed = false;
  for (auto& line : SplitString(Shell("ipset list zov_vpn_nets"), '\n')) {
    if (listed && !line.empty()) members.push_back(line);
    listed = listed || line == "Members:";
  }
  std::sort(members.begin(), members.end());
  for (const auto& member : members) state += "set member " + member + "\n";
  return state;
}

// Leaves the addresses and the source port unset. The rules SetUp makes go through AddPre or
// AddPost; a test that pushes a rule straight into a list fills these fields itself.
FirewallRuleFilter Rule(std::string name, std::string chain, std::string protocol,
                        std::string dport) {
  FirewallRuleFilter rule;
  rule.Name = std::move(name);
  rule.Chain = std::move(chain);
  rule.Action = "ACCEPT";
  rule.Protocol = std::move(protocol);
  rule.Dport = std::move(dport);
  return rule;
}

// Each test starts from two networks, one rule ahead of the networks' chains and one behind them.
// Office lets its clients reach each other and lab does not, so both outcomes show in the FORWARD
// chain.
class FirewallRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path());
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "INFO";
    Config.WebPort = "8098";
    // An uplink with a default route, so that the networks have an
    // upstream address for their source NAT.
    AddUplink("fwup0", "192.0.2.10/24", "192.0.2.1");
    // The rule lists and both stores are globals. They are emptied or read from the new folder
    // before anything is added, or records of an earlier test would join this one's.
    ClearRuleLists();
    SNetworks.Read();
    SPeerings.Read();
    AddNetwork("office", "10.10.0.0/24", true, {{"alice", "10.10.0.2", "5"}});
    AddNetwork("lab", "10.20.0.0/24", false, {{"bob", "10.20.0.2", "6"}});
    ASSERT_EQ(Said(Rule("ssh", "INPUT", "TCP", "22").AddPre()), "success");
    // ANY and port 0 mean no match on either: in the kernel this rule has neither -p nor --dport.
    ASSERT_EQ(Said(Rule("late", "FORWARD", "ANY", "0").AddPost()), "success");
  }

  // Each table is flushed before its chains are deleted, because iptables refuses to delete a
  // chain that holds rules or is still jumped to. The set is destroyed last, since a set that a
  // rule matches on is in use. The stores are read again once their folders are gone.
  void TearDown() override {
    for (const char* table : {"filter", "nat", "mangle"}) {
      Shell(std::string("iptables -t ") + table + " -F; iptables -t " + table + " -X");
    }
    Shell("for t in filter mangle; do ip6tables -t $t -F; ip6tables -t $t -X; done; ipset destroy 2>/dev/null");
    Shell("ip link del fwup0 2>/dev/null");
    std::filesystem::remove_all(dir_.path() / "networks");
    std::filesystem::remove_all(dir_.path() / "clients");
    std::filesystem::remove_all(dir_.path() / "firewall");
    ClearRuleLists();
    SNetworks.Read();
    SPeerings.Read();
  }

  // The lists live on between tests: a read of a missing file keeps them.
  static void ClearRuleLists() {
    // The lists are guarded by this mutex, so it is held for both clears.
    std::lock_guard lock(FRules.mu);
    FRules.PreFilter.clear();
    FRules.PostFilter.clear();
  }

  struct ClientSeed {
    std::string name, ipv4, mark;
  };

  // The network is stored before its clients, which refer to it by name. A client that is refused
  // ends this function only; SetUp carries on with the next call.
  static void AddNetwork(const std::string& name, const std::string& address, bool intra,
                         const std::vector<ClientSeed>& clients) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.ClientToClient = intra;
    SNetworks.SetNetwork(nw);
    for (const auto& seed : clients) {
      Client client;
      client.Name = ClientName::FromText(seed.name);
      client.NetworkName = NetworkName::FromText(name);
      client.IPv4 = HostAddress::FromText(seed.ipv4);
      client.Mangle = TrafficMark::FromText(seed.mark);
      client.Status = ClientStatus::Enabled();
      ASSERT_TRUE(SNetworks.SetClient(client));
    }
  }

  std::string LogText() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // Members are destroyed in reverse order, so settings_ goes before the folder that the settings
  // point to.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// Checks whole chains with ElementsAre, so an extra rule fails the test as much as a missing or
// misplaced one.
TEST_F(FirewallRebuildTest, FilterTableStandsInTheRebuildOrder) {
  EXPECT_EQ(Said(FRules.CommitGlobalFilter()), "success");

  // The rule for the panel's own port, 8098 from Config.WebPort, comes ahead of the
  // administrator's rules, so none of those can cut the panel off first.
  EXPECT_THAT(ChainRules("filter", "INPUT"),
              ElementsAre("-A INPUT -p tcp -m tcp --dport 8098 -m comment --comment "
                          "system_CORVATEL -j ACCEPT",
                          "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment ssh -j ACCEPT"));
  EXPECT_THAT(ChainRules("filter", "FORWARD"),
              ElementsAre("-A FORWARD -s 10.10.0.0/24 -d 10.10.0.0/24 -m comment --comment "
                          "auto_intra_office -j ACCEPT",
                          "-A FORWARD -m set --match-set zov_vpn_nets src -m set --match-set "
                          "zov_vpn_nets dst -m comment --comment auto_isolation_ipset -j DROP",
                          "-A FORWARD -j ZV_lab", "-A FORWARD -j ZV_office",
                          "-A FORWARD -m comment --comment late -j ACCEPT"));
  // The members are looked for one by one because the set lists them in hash order.
  std::string members = Shell("ipset list zov_vpn_nets");
  EXPECT_THAT(members, HasSubstr("10.10.0.0/24"));
  EXPECT_THAT(members, HasSubstr("10.20.0.0/24"));
  EXPECT_THAT(Shell("iptables-save -t nat"),
              HasSubstr("-A ZVN_office -s 10.10.0.0/24 -m comment --comment auto_nat_office -j "
                        "SNAT --to-source 192.0.2.10"));
  // Alice's mark is 5, which belongs to block 0, hence the chain ZVM0_office. The rule for packets
  // to her stands before the one for packets from her.
  EXPECT_THAT(ChainRules("mangle", "ZVM0_office"),
              ElementsAre(HasSubstr("--comment auto_mangle_dst_alice"),
                          HasSubstr("--comment auto_mangle_src_alice")));
  EXPECT_THAT(*ReadWholeFile(FirewallRulesFile()),
              StartsWith(R"({"pre_filter":[{"name":"system_CORVATEL")"));
}

// The state after the first rebuild is the reference; the full, the fast and the concurrent
// rebuilds must all come back to it.
TEST_F(FirewallRebuildTest, RebuildsRepeatedOrConcurrentLeaveTheSameRules) {
  EXPECT_EQ(Said(FRules.CommitGlobalFilter()), "success");
  const std::string once = KernelState();
  EXPECT_EQ(Said(FRules.CommitGlobalFilter()), "success");
  EXPECT_EQ(KernelState(), once);
  EXPECT_EQ(Said(FRules.CommitGlobalFilterFast()), "success");
  EXPECT_EQ(KernelState(), once);

  // Interleaved, the two would delete each other's chains half-way and
  // append the jumps and rules twice.
  std::vector<std::thread> rebuilds;
  for (int i = 0; i < 3; ++i) {
    // The flag is true for i = 0 and 2 and false for i = 1, so both kinds of rebuild run against
    // each other.
    rebuilds.emplace_back([i] { EXPECT_EQ(Said(FRules.commitGlobalFilterCommon(i % 2 == 0)), "success"); });
  }
  // All threads are joined before the state is read; a rebuild still running would show a
  // half-built table.
  for (auto& rebuild : rebuilds) rebuild.join();
  EXPECT_EQ(KernelState(), once);
}

// The load-and-commit rows of the firewall, then the rebuild the peering
// commit runs: the same table as a rebuild alone.
TEST_F(FirewallRebuildTest, LoadRowsEndInTheRebuildsTable) {
  EXPECT_EQ(Said(FRules.CommitGlobalFilter()), "success");
  const std::string rebuilt = KernelState();
  // A rule that no record accounts for. It must be gone at the end, which proves that the steps
  // below clear the built-in chains and do not merely add to them.
  Shell("iptables -A INPUT -j DROP -m comment --comment stray");

  FConfig.Read();
  EXPECT_EQ(Said(FConfig.Commit()), "success");
  FRules.Read();
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) {
    EXPECT_TRUE(FRules.DeleteAllRulesFilter(chain)) << chain;
  }
  for (const char* chain : {"INPUT", "OUTPUT", "POSTROUTING", "PREROUTING"}) {
    EXPECT_TRUE(FRules.DeleteAllRulesNat(chain)) << chain;
  }
  for (const char* chain : {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"}) {
    EXPECT_TRUE(FRules.DeleteAllRulesMangle(chain)) << chain;
  }
  // Comes after the chains are emptied: the kernel refuses to destroy a set while a rule still
  // matches on it.
  destroyVpnNetsIpset();
  FRules.SetSystemsRulesFilter();
  for (const auto& rule : FRules.PreRules()) EXPECT_EQ(Said(rule.CommitAdd(false)), "success");
  for (const auto& [name, nw] : SNetworks.GetNetworks()) {
    // Chains left by the rebuild above are removed first, since iptables cannot create a chain
    // whose name exists.
    DeleteNetworkChains(name);
    EXPECT_EQ(Said(CreateNetworkChains(name)), "success");
  }
  EXPECT_EQ(Said(SPeerings.Commit()), "success");

  EXPECT_EQ(KernelState(), rebuilt);
  EXPECT_THAT(Shell("sysctl -n net.ipv4.ip_forward"), StartsWith("1"));
  EXPECT_THAT(LogText(), Not(HasSubstr("ERROR")));
}

TEST_F(FirewallRebuildTest, EditedSettingsReachTheKernel) {
  FConfig.Read();
  // A copy, so changing its fields has no effect until Edit is given it.
  FirewallConfig candidate = FConfig.Get();
  candidate.PolicyForward = "DROP";
  candidate.IpForward = false;
  ASSERT_EQ(Said(FConfig.Edit(candidate)), "success");

  // The policy is the first line that -S prints for a built-in chain. The outputs end in a line
  // feed, hence StartsWith and not equality.
  EXPECT_THAT(Shell("iptables -S FORWARD"), StartsWith("-P FORWARD DROP"));
  EXPECT_THAT(Shell("cat /proc/sys/net/ipv4/conf/all/forwarding"), StartsWith("0"));
  EXPECT_THAT(Shell("cat /proc/sys/net/ipv6/conf/all/forwarding"), StartsWith("0"));
  EXPECT_THAT(ChainRules("filter", "INPUT").front(), HasSubstr("system_CORVATEL"));
  FirewallService service;
  // Fills the fields from the host's present state; forwarding that is off reads as the word
  // "not".
  service.CheckingInstalledPackages();
  EXPECT_EQ(service.IpForward, "not");
  EXPECT_EQ(service.IpForwardIPv6, "not");
  EXPECT_THAT(service.Iptables, Not(""));

  // Besides testing the way back, this restores the host: TearDown flushes rules but does not
  // touch chain policies or forwarding, so later tests would inherit DROP.
  candidate.PolicyForward = "ACCEPT";
  candidate.IpForward = true;
  ASSERT_EQ(Said(FConfig.Edit(candidate)), "success");
  EXPECT_THAT(Shell("iptables -S FORWARD"), StartsWith("-P FORWARD ACCEPT"));
}

// A rule in a hand-edited file that iptables would refuse or misread is
// left out and logged; the rules around it still reach the kernel.
TEST_F(FirewallRebuildTest, BadStoredRuleIsSkippedAndLogged) {
  {
    // Pushed straight into the list, as a hand-edited file would bring them in, so AddPre never
    // sees these rules. With its leading zero, 022 can be read as octal, which is port 18 and not
    // 22. The block releases the lock before the rebuild.
    std::lock_guard lock(FRules.mu);
    auto octal = Rule("octal", "INPUT", "TCP", "022");
    octal.Sip = octal.Dip = "0.0.0.0/0";
    octal.Sport = "0";
    FRules.PreFilter.push_back(octal);
    FRules.PreFilter.push_back(Rule("after", "INPUT", "UDP", "53"));
    FRules.PreFilter.back().Sip = FRules.PreFilter.back().Dip = "0.0.0.0/0";
    FRules.PreFilter.back().Sport = "0";
  }
  EXPECT_EQ(Said(FRules.CommitGlobalFilterFast()), "success");
  // The bad rule stood between ssh and after, so finding both shows that the rebuild went on past
  // it.
  EXPECT_THAT(ChainRules("filter", "INPUT"),
              ElementsAre(HasSubstr("system_CORVATEL"), HasSubstr("--comment ssh"),
                          HasSubstr("--dport 53 -m comment --comment after")));
  EXPECT_THAT(LogText(),
              HasSubstr("ERROR: Firewall rule octal not applied: Port must be a number"));
}

}  // namespace
}  // namespace corvatel
