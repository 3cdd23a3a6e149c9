// A client add, edit or delete changes only that client's kernel state: its
// peer, its classes and its mark rules, put into the chain of its mark
// block, which M jumps to between the network's top and custom rules.
// After any run of
// such changes the kernel holds, rule for rule, what a restart builds from
// the stored records; only the order of the clients' mark rules among one
// another (rules of different addresses) may differ. Read back with the real iptables, ip6tables, tc and wg of the
// sandbox host.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/network_changes.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "host/host_state.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KernelState;
using testing::Shell;

const std::vector<std::string> kDevices = {"cvc0", "wg51820", "wg51821"};

class ClientChangesHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.UseSandboxPanel(dir_.path());
    testing::AddUplink("cvc0", "203.0.113.7/24", "203.0.113.1");
    loadAndCommit();
    ASSERT_EQ(PanelStatus.Status(), kStatusOK);
    AddOffice();
  }

  void TearDown() override {
    WaitForNetworkTasks();
    testing::ClearVpnKernelState();
    Shell("ip link del cvc0");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    TC.GetIpInterfaces();
  }

  // An IPv6 network with rules of its own in both families before the
  // clients' mark rules and one after them: an added client's rules must
  // be reached between them.
  void AddOffice() {
    AddNetwork("office", "10.8.0.0/24", "fd00:8::1/64", "51820");
    AddRule("topfour", true, "10.8.0.0/24", "0.0.0.0/0", "7");
    AddRule("topsix", true, "fd00:8::/64", "::/0", "8");
    AddRule("lastfour", false, "0.0.0.0/0", "10.8.0.0/24", "9");
  }

  // A network with no rules of its own: M holds nothing but the jumps to
  // its clients' block chains.
  static void AddBranch() { AddNetwork("branch", "10.9.0.0/24", "fd00:9::1/64", "51821"); }

  // A WireGuard network with IPv6 on.
  static void AddNetwork(const std::string& name, const std::string& address,
                         const std::string& addressIPv6, const std::string& port) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.Upstream = "203.0.113.7";
    nw.IPv6 = true;
    nw.AddressIPv6 = Cidr::FromText(addressIPv6);
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    nw.WireGuard->ListenPort = Port::FromText(port);
    ASSERT_EQ(Said(NetworkAdd(nw)), "success");
  }

  static void AddRule(const std::string& name, bool top, const std::string& from,
                      const std::string& to, const std::string& mark,
                      const std::string& network = "office") {
    NetworkFirewallRule rule;
    rule.Name = name;
    rule.Action = "MARK";
    rule.Sip = from;
    rule.Dip = to;
    rule.SetMark = mark;
    ASSERT_TRUE(AddNetworkFirewallRule(network, "mangle", top, rule).outcome.IsDone()) << name;
  }

  static Client Member(const std::string& name, const std::string& ip,
                       const std::string& status = "enable",
                       const std::string& network = "office") {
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

  static void Add(Client client) { ASSERT_EQ(Said(ClientAdd(client)), "success") << client.Name.Text(); }

  static void Edit(const std::string& name, const std::string& ip, const std::string& status,
                   const std::string& download) {
    std::optional<Client> client = SNetworks.GetClient(name);
    ASSERT_TRUE(client) << name;
    client->IPv4 = HostAddress::FromText(ip);
    client->Status = ClientStatus::FromText(status);
    client->BDownload = Bandwidth::FromText(download);
    ASSERT_EQ(Said(ClientEdit(*client)), "success") << name;
  }

  // What a restart builds from the data folder on an empty host.
  static KernelState Rebuilt() {
    testing::ClearVpnKernelState();
    Shell("tc qdisc del dev cvc0 root");
    loadAndCommit();
    return KernelState::Read(kDevices);
  }

  // The rules as iptables-save lists them, each run of clients' mark rules
  // sorted: their order among one another is free, the place of the run
  // between the other rules is not.
  static std::vector<std::string> WithClientMarksSorted(const std::string& saved) {
    std::vector<std::string> lines;
    std::istringstream in(saved);
    size_t runStart = 0;
    bool inRun = false;
    for (std::string line; std::getline(in, line);) {
      const bool mark = line.find("--comment auto_mangle_") != std::string::npos;
      if (mark && !inRun) runStart = lines.size();
      if (!mark && inRun) std::sort(lines.begin() + static_cast<long>(runStart), lines.end());
      inRun = mark;
      lines.push_back(line);
    }
    if (inRun) std::sort(lines.begin() + static_cast<long>(runStart), lines.end());
    return lines;
  }

  static void ExpectSameState(const KernelState& changed, const KernelState& rebuilt) {
    EXPECT_EQ(WithClientMarksSorted(changed.iptables), WithClientMarksSorted(rebuilt.iptables));
    EXPECT_EQ(WithClientMarksSorted(changed.ip6tables), WithClientMarksSorted(rebuilt.ip6tables));
    EXPECT_EQ(changed.wg, rebuilt.wg);
    EXPECT_EQ(changed.rules, rebuilt.rules);
    EXPECT_EQ(changed.classes, rebuilt.classes);
  }

  std::string Log() const {
    auto text = ReadWholeFile(dir_.path() / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(ClientChangesHostTest, AddsEditsAndDeletesLeaveTheStateARestartBuilds) {
  // Out of name order: the rules go in at the block's ends all the same.
  Add(Member("dave", "10.8.0.5"));
  Add(Member("bob", "10.8.0.3"));
  Add(Member("carol", "10.8.0.4", "disable"));
  Add(Member("alice", "10.8.0.2"));
  Add(Member("erin", "10.8.0.6"));
  // A forward's destination-NAT rule names its client's address, which
  // only a refill of the chains rewrites.
  ASSERT_TRUE(AddPortForward("office", PortForwarding{"tcp", 8080, "bob", 80}).outcome.IsDone());
  Edit("bob", "10.8.0.13", "enable", "20");
  Edit("alice", "10.8.0.12", "enable", "40");  // new address and rate
  Edit("dave", "10.8.0.5", "disable", "20");   // rules, peer and classes go
  Edit("carol", "10.8.0.4", "enable", "20");   // and come back
  ASSERT_EQ(Said(ClientDelete("erin")), "success");
  Add(Member("aaron", "10.8.0.7"));  // first of all in name order

  const KernelState changed = KernelState::Read(kDevices);
  ASSERT_THAT(changed.iptables, HasSubstr("auto_mangle_src_alice"));
  ASSERT_THAT(changed.ip6tables, HasSubstr("auto_mangle_src_ipv6_aaron"));
  ASSERT_THAT(changed.iptables, Not(HasSubstr("auto_mangle_src_dave")));
  ASSERT_THAT(changed.iptables, Not(HasSubstr("erin")));
  ASSERT_THAT(changed.wg, HasSubstr("10.8.0.12/32"));
  ASSERT_THAT(changed.iptables, HasSubstr("--to-destination 10.8.0.13:80"));
  // The incremental way was taken throughout, not the refill behind it.
  EXPECT_THAT(Log(), Not(HasSubstr("were not as stored")));

  ExpectSameState(changed, Rebuilt());
}

// With a custom IPv4 rule and no top rule, and no IPv6 rule of the
// network's own, the clients' rules are appended to their block's chain
// whatever the client's place in name order. An edit that leaves the rules
// as they are touches none.
TEST_F(ClientChangesHostTest, ClientsAtTheEndsOfTheChainsLeaveTheStateARestartBuilds) {
  AddBranch();
  AddRule("lastfour", false, "0.0.0.0/0", "10.9.0.0/24", "9", "branch");
  Add(Member("mike", "10.9.0.5", "enable", "branch"));
  Add(Member("zoe", "10.9.0.9", "enable", "branch"));    // last
  Add(Member("anna", "10.9.0.2", "enable", "branch"));   // first
  Add(Member("abel", "10.9.0.3", "enable", "branch"));   // first again
  Add(Member("nina", "10.9.0.6", "enable", "branch"));   // between
  Add(Member("zack", "10.9.0.8", "disable", "branch"));  // no rules, ahead of zoe
  Edit("zoe", "10.9.0.9", "enable", "40");               // rate only
  Edit("abel", "10.9.0.4", "enable", "20");              // first, new address
  Edit("zack", "10.9.0.8", "enable", "20");              // between, back on
  ASSERT_EQ(Said(ClientDelete("zoe")), "success");
  Add(Member("zed", "10.9.0.10", "enable", "branch"));   // last after a delete

  const KernelState changed = KernelState::Read(kDevices);
  ASSERT_THAT(changed.iptables, HasSubstr("-A ZVM0_branch -d 10.9.0.4/32"));
  ASSERT_THAT(changed.ip6tables, HasSubstr("auto_mangle_src_ipv6_zed"));
  ASSERT_THAT(changed.iptables, Not(HasSubstr("zoe")));
  EXPECT_THAT(Log(), Not(HasSubstr("were not as stored")));

  ExpectSameState(changed, Rebuilt());
}

// The last client of a mark block that leaves it (deleted, or disabled)
// takes the block's chain and M's jump to it along: a restart would build
// neither.
TEST_F(ClientChangesHostTest, TheLastClientOfABlockTakesItsChainAlong) {
  const struct {
    const char* name;
    void (*leave)();
  } cases[] = {
      {"deleted", [] { ASSERT_EQ(Said(ClientDelete("alice")), "success"); }},
      {"disabled", [] { Edit("alice", "10.8.0.2", "disable", "20"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Add(Member("alice", "10.8.0.2"));
    ASSERT_THAT(Shell("iptables -t mangle -S"), HasSubstr("-N ZVM0_office"));
    c.leave();
    const KernelState changed = KernelState::Read(kDevices);
    EXPECT_THAT(changed.iptables, Not(HasSubstr("ZVM0_office")));
    EXPECT_THAT(changed.ip6tables, Not(HasSubstr("ZVM0_office")));
    ExpectSameState(changed, Rebuilt());
    if (SNetworks.GetClient("alice")) {
      ASSERT_EQ(Said(ClientDelete("alice")), "success");
    }
  }
}

// The kernel lost one of a client's rules behind the panel's back: its
// removal is refused, and the network's chains are refilled instead.
TEST_F(ClientChangesHostTest, ChainsThatDriftedAreRefilledWhole) {
  Add(Member("alice", "10.8.0.2"));
  Add(Member("bob", "10.8.0.3"));
  Shell("iptables -t mangle -D ZVM0_office -s 10.8.0.2/32 -d 0.0.0.0/0 -j MARK --set-mark 1 "
        "-m comment --comment auto_mangle_src_alice");
  Edit("alice", "10.8.0.9", "enable", "20");

  EXPECT_THAT(Log(), HasSubstr("the mark rules of client alice were not as stored"));
  const KernelState changed = KernelState::Read(kDevices);
  EXPECT_THAT(changed.iptables, HasSubstr("-A ZVM0_office -s 10.8.0.9/32 -m comment --comment "
                                          "auto_mangle_src_alice -j MARK --set-xmark 0x1/0xffffffff"));
  ExpectSameState(changed, Rebuilt());
}

}  // namespace
}  // namespace corvatel
