// The names of a network's chains, the rules a refill writes into them and
// the listing of a network's rules.
#include "corvatel/firewall/network_firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/strings.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A chain name may hold 28 bytes, prefix included. A longer one keeps as much of the name as fits
// before "_" and the first four hex digits of the MD5 of the whole name. With "ZVN_" and 25
// letters the sum is 29, so 4 + 19 + 1 + 4 = 28 remains. The length that counts is prefix plus
// name, which is why the same 25 letters stay whole behind "ZV_".
TEST(ChainNameTest, LongNamesAreCutAndHashed) {
  struct Case {
    std::string prefix;
    std::string name;
    std::string chain;
  } cases[] = {
      {"ZV_", "office", "ZV_office"},
      // 25 bytes: whole in F, hashed behind the four-letter prefixes.
      {"ZV_", "abcdefghijklmnopqrstuvwxy", "ZV_abcdefghijklmnopqrstuvwxy"},
      {"ZVN_", "abcdefghijklmnopqrstuvwx", "ZVN_abcdefghijklmnopqrstuvwx"},
      {"ZVN_", "abcdefghijklmnopqrstuvwxy",
       "ZVN_abcdefghijklmnopqrs_" + GetMD5Hash("abcdefghijklmnopqrstuvwxy").substr(0, 4)},
      {"ZV_", "office_network_branch_north", "ZV_office_network_branc_eda4"},
      {"ZVN_", "office_network_branch_north", "ZVN_office_network_bran_eda4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChainName(c.prefix, c.name), c.chain) << c.prefix << c.name;
  }
  // Whatever the prefix, a cut name fills the limit exactly: a longer prefix takes its bytes from
  // the kept part of the name, not from the hash.
  for (const char* prefix : {"ZV_", "ZVN_", "ZVD_", "ZVM_"}) {
    EXPECT_EQ(ChainName(prefix, std::string(40, 'n')).size(), 28u) << prefix;
  }
}

// Marks count from 1, so a block is (mark - 1) / 256: 256 gives 255 / 256 = 0, 257 gives 1 and
// 16383 gives 63. Zero, marks above 16383 and text that is no number have no block, and callers
// must expect nullopt for them.
TEST(MarkBlockTest, BlocksOf256MarksWithAChainNameOfTheirOwn) {
  struct Case {
    const char* mark;
    std::optional<int> block;
  } cases[] = {
      {"1", 0}, {"256", 0}, {"257", 1}, {"300", 1}, {"16383", 63},
      {"0", std::nullopt}, {"16384", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkBlockOf(TrafficMark::FromText(c.mark)), c.block) << c.mark;

  EXPECT_EQ(MarkBlockChain("office", 0), "ZVM0_office");
  EXPECT_EQ(MarkBlockChain("office", 63), "ZVM63_office");
  // The block number belongs to the prefix and so shortens the kept name: "ZVM0_" is 5 bytes,
  // which leaves 28 - 5 - 5 = 18 for "office_network_bra". With a two-digit block one byte less
  // remains.
  EXPECT_EQ(MarkBlockChain("office_network_branch_north", 0), "ZVM0_office_network_bra_eda4");
  // The digits end at the first "_": no block chain is another block's, or
  // any network's M, even where names and block numbers run together.
  const std::vector<std::string> names = {"1_a", "a", "2_a", "12_a", std::string(40, 'n'), "M_x"};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // The M and F names go in first without a check of their own, so that the block chains below
    // are compared with them as well as with each other.
    seen.insert(ChainName(kMangleChainPrefix, name));
    seen.insert(ChainName(kFilterChainPrefix, name));
    for (int block : {0, 1, 2, 12, 21, 63}) {
      const std::string chain = MarkBlockChain(name, block);
      EXPECT_LE(chain.size(), 28u) << chain;
      // insert() reports in .second whether the name was new, so a chain already taken by an
      // earlier name or block fails here.
      EXPECT_TRUE(seen.insert(chain).second) << chain;
    }
  }
}

// Two different network names can still end in one chain name, when one is short enough to stay
// whole and spells out the other's cut and hashed form. The result is the other network that
// shares a chain, or nullopt. A network's own name among the others does not count, and names that
// differ only in case, or that are cut alike but hash differently, do not meet.
TEST(NetworkSharingChainsTest, NamesWhoseCutAndHashedChainsMeet) {
  const std::string north = "office_network_branch_north";
  struct Case {
    std::string name;
    std::set<std::string> others;
    std::optional<std::string> sharer;
  } cases[] = {
      // N, D and M of the long name are the short one's whole name.
      {"office_network_bran_eda4", {north}, north},
      {north, {"office_network_bran_eda4"}, "office_network_bran_eda4"},
      // F alone: "ZV_" keeps one byte more of the name.
      {"office_network_branc_eda4", {north}, north},
      // A block chain alone: "ZVM12_" keeps 17 bytes.
      {"office_network_br_" + GetMD5Hash(north).substr(0, 4), {north}, north},
      {north, {north}, std::nullopt},
      {"office_network_branch_south", {north, "office"}, std::nullopt},
      {"office", {"office_1", "Office"}, std::nullopt},
  };
  // A sharer matters because a refill writes a chain whole: two networks on one chain would
  // replace each other's rules.
  for (const auto& c : cases) EXPECT_EQ(NetworkSharingChains(c.name, c.others), c.sharer) << c.name;
}

// Builds one sample network and the egress it leaves through. The tests change a copy, turn it
// into a refill or a listing and compare the text or rows that come out. The helpers return fresh
// values, so a change made in one test or case does not reach the next.
class NetworkRulesTest : public testing::NetworksTest {
 protected:
  // office: 10.8.0.0/24 with WireGuard on, one route, a forward to alice and
  // one to a client that is gone, alice marked 5, bob disabled, carol
  // without a mark.
  static Network Office() {
    Network nw = MakeNetwork("office", "10.8.0.0/24");
    nw.WireGuard = Switched<NetworkWireGuard>(true);
    nw.WireGuard->InterfaceName = "wg51820";
    nw.WireGuard->ListenPort = Port::FromText("51820");
    nw.Routes = {{"192.168.50.0/24", ""}};
    // The fields are protocol, outer port, client and the client's port: 8080 on the egress
    // address leads to port 80 of alice, whose address is looked up among the clients. The second
    // forward names a client that does not exist and must yield no rule.
    nw.PortForwards["8080_tcp"] = {"tcp", 8080, "alice", 80};
    nw.PortForwards["9090_udp"] = {"udp", 9090, "ghost", 90};
    Client alice = MakeClient("alice", "office", "10.8.0.2");
    alice.Mangle = TrafficMark::FromText("5");
    // The address alone gives alice no IPv6 rules; the network's own IPv6 flag, which stays off
    // here, must be on as well.
    alice.IPv6 = HostAddress::FromText("fd00::2");
    Client bob = MakeClient("bob", "office", "10.8.0.3");
    bob.Mangle = TrafficMark::FromText("6");
    // Bob has a mark and an address, so his status is the one thing that keeps his mark rules out.
    bob.Status = ClientStatus::Disabled();
    Client carol = MakeClient("carol", "office", "10.8.0.4");
    nw.Clients = {{"alice", alice}, {"bob", bob}, {"carol", carol}};
    return nw;
  }

  // The first address is the source that SNAT writes and that log prefixes show; the second is the
  // destination on which port forwards are matched. The last two say whether the way out is a
  // WireGuard upstream and on which interface.
  static NetworkEgress Egress() { return {"203.0.113.7", "198.51.100.1", false, ""}; }

  static NetworkChainRefill Refill(const Network& nw, const NetworkEgress& egress = Egress(),
                                   const ConnectionLogging& logging = {}) {
    return BuildNetworkChainRefill(nw, egress, logging);
  }

  // A rule with nothing but a name. Tests fill in the fields their rule type needs, and the rest
  // keep their defaults.
  static NetworkFirewallRule Rule(std::string name) {
    NetworkFirewallRule r;
    r.Name = std::move(name);
    return r;
  }

  static NetworkFirewallRule MarkRule(std::string name, std::string from, std::string to, std::string mark) {
    NetworkFirewallRule r = Rule(std::move(name));
    r.Sip = std::move(from);
    r.Dip = std::move(to);
    r.SetMark = std::move(mark);
    return r;
  }
};

// The whole text is compared, so an extra rule, a missing one or a changed order fails. In
// iptables-restore input the ":" line creates a chain or empties an existing one, so the rules
// that follow replace its former content instead of adding to it.
TEST_F(NetworkRulesTest, RefillWritesEachChainWhole) {
  Network nw = Office();
  nw.IPv6 = true;
  NetworkChainRefill refill = Refill(nw);
  EXPECT_EQ(refill.Filter.RestoreText(),
            "*filter\n"
            ":ZV_office - [0:0]\n"
            "-A ZV_office -s 10.8.0.0/24 -d 192.168.50.0/24 -j ACCEPT -m comment --comment "
            "auto_route_192.168.50.0_24\n"
            "COMMIT\n");
  // One nat batch carries both the SNAT and the DNAT chain. The forward to the missing client
  // leaves no trace in it.
  EXPECT_EQ(refill.Nat.RestoreText(),
            "*nat\n"
            ":ZVN_office - [0:0]\n"
            ":ZVD_office - [0:0]\n"
            "-A ZVN_office -s 10.8.0.0/24 -j SNAT --to-source 203.0.113.7 -m comment "
            "--comment auto_nat_office\n"
            "-A ZVD_office -p tcp -d 198.51.100.1 --dport 8080 -j DNAT --to-destination "
            "10.8.0.2:80 -m comment --comment auto_dnat_alice_8080\n"
            "COMMIT\n");
  // Traffic to a client and traffic from it get different marks: 5 + 32768 = 32773 towards alice,
  // plain 5 from her. The block chain is declared and filled before M jumps to it; a jump to a
  // chain that does not exist would be refused.
  EXPECT_EQ(refill.Mangle.RestoreText(),
            "*mangle\n"
            ":ZVM_office - [0:0]\n"
            ":ZVM0_office - [0:0]\n"
            "-A ZVM0_office -d 10.8.0.2 -s 0.0.0.0/0 -j MARK --set-mark 32773 -m comment "
            "--comment auto_mangle_dst_alice\n"
            "-A ZVM0_office -s 10.8.0.2 -d 0.0.0.0/0 -j MARK --set-mark 5 -m comment "
            "--comment auto_mangle_src_alice\n"
            "-A ZVM_office -j ZVM0_office\n"
            "COMMIT\n");
  // IPv6 has marks of its own, 16384 above the IPv4 ones: 5 + 16384 = 16389 from alice and 5 +
  // 32768 + 16384 = 49157 towards her. The chain names are the same as in IPv4, since the two
  // families have separate tables.
  EXPECT_EQ(refill.Mangle6.RestoreText(),
            "*mangle\n"
            ":ZVM_office - [0:0]\n"
            ":ZVM0_office - [0:0]\n"
            "-A ZVM0_office -d fd00::2 -s ::/0 -j MARK --set-mark 49157 -m comment "
            "--comment auto_mangle_dst_ipv6_alice\n"
            "-A ZVM0_office -s fd00::2 -d ::/0 -j MARK --set-mark 16389 -m comment "
            "--comment auto_mangle_src_ipv6_alice\n"
            "-A ZVM_office -j ZVM0_office\n"
            "COMMIT\n");
}

// Clients in three blocks, one of them with IPv6, between a top and a
// custom rule: M reads top rule, one jump per block in block order, custom
// rule; each block chain holds its clients' rules and nothing else; a
// family gets chains only for the blocks that have rules in it.
TEST_F(NetworkRulesTest, MarkRulesStandInTheChainsOfTheirBlocks) {
  Network nw = Office();
  nw.IPv6 = true;
  // Marks 300, 1 and 16383 fall into blocks 1, 0 and 63. Dan and eve are added after alice but
  // stand on either side of her block, which shows that the jumps go by block number and not by
  // client.
  nw.Clients["alice"].Mangle = TrafficMark::FromText("300");
  Client dan = MakeClient("dan", "office", "10.8.0.5");
  dan.Mangle = TrafficMark::FromText("1");
  Client eve = MakeClient("eve", "office", "10.8.0.6");
  eve.Mangle = TrafficMark::FromText("16383");
  nw.Clients["dan"] = dan;
  nw.Clients["eve"] = eve;
  nw.Firewall.emplace();
  nw.Firewall->TopMangle = {MarkRule("topmark", "10.8.0.0/24", "0.0.0.0/0", "7")};
  nw.Firewall->CustomMangle = {MarkRule("lastmark", "0.0.0.0/0", "10.8.0.0/24", "9")};

  std::vector<std::string> mangle;
  for (const std::string& line : SplitString(Refill(nw).Mangle.RestoreText("mangle"), '\n')) {
    // Keeps the chain declarations and the rules of M itself; the rules inside the block chains
    // are looked for one by one further down.
    if (line.starts_with("-A ZVM_office ") || line.starts_with(":")) mangle.push_back(line);
  }
  EXPECT_THAT(mangle, ElementsAre(":ZVM_office - [0:0]", HasSubstr("--comment topmark"),
                                  ":ZVM0_office - [0:0]", ":ZVM1_office - [0:0]",
                                  ":ZVM63_office - [0:0]", "-A ZVM_office -j ZVM0_office",
                                  "-A ZVM_office -j ZVM1_office", "-A ZVM_office -j ZVM63_office",
                                  HasSubstr("--comment lastmark")));
  const std::string text = Refill(nw).Mangle.RestoreText();
  for (const char* rule : {"-A ZVM0_office -d 10.8.0.5 ", "-A ZVM0_office -s 10.8.0.5 ",
                           "-A ZVM1_office -d 10.8.0.2 ", "-A ZVM1_office -s 10.8.0.2 ",
                           "-A ZVM63_office -d 10.8.0.6 ", "-A ZVM63_office -s 10.8.0.6 "}) {
    EXPECT_THAT(text, HasSubstr(rule));
  }
  EXPECT_THAT(Refill(nw).Mangle6.RestoreText(),
              AllOf(HasSubstr("-A ZVM1_office -d fd00::2 "), HasSubstr("-A ZVM_office -j ZVM1_office\n"),
                    Not(HasSubstr("ZVM0_office")), Not(HasSubstr("ZVM63_office"))));

  // The block chains reported for a network must be the ones its refill writes, family by family,
  // or code that works from this list would miss a chain or name one that is not there.
  const MarkBlockChains chains = MarkBlockChainsOf(nw);
  EXPECT_THAT(chains.v4, ElementsAre("ZVM0_office", "ZVM1_office", "ZVM63_office"));
  EXPECT_THAT(chains.v6, ElementsAre("ZVM1_office"));
}

// Each case changes one thing in the sample network or its egress and looks at one batch of the
// refill for a rule that must appear or a text that must not.
TEST_F(NetworkRulesTest, AutomaticRulesFollowTheNetwork) {
  struct Case {
    const char* what;
    std::function<void(Network&, NetworkEgress&)> change;
    std::function<const RuleBatch&(const NetworkChainRefill&)> batch;
    std::string present;  // a rule that must be there ("" for none)
    std::string absent;   // a text that must not be there ("" for none)
  };
  // The return type is spelled out because a lambda would otherwise return a copy of the batch,
  // and the std::function would hand out a reference to a temporary. The reference points into the
  // refill, which therefore has to outlive its use.
  auto nat = [](const NetworkChainRefill& r) -> const RuleBatch& { return r.Nat; };
  auto filter = [](const NetworkChainRefill& r) -> const RuleBatch& { return r.Filter; };
  auto mangle6 = [](const NetworkChainRefill& r) -> const RuleBatch& { return r.Mangle6; };
  auto mangle = [](const NetworkChainRefill& r) -> const RuleBatch& { return r.Mangle; };
  const Case cases[] = {
      {"nat off", [](Network& nw, NetworkEgress&) { nw.DisableNat = true; }, nat, "", "auto_nat_"},
      {"WireGuard upstream",
       [](Network&, NetworkEgress& e) {
         e.WgUpstream = true;
         e.UpstreamInterface = "wgup0";
       },
       nat,
       "-A ZVN_office -s 10.8.0.0/24 -o wgup0 -j SNAT --to-source 203.0.113.7 -m comment "
       "--comment auto_nat_office",
       ""},
      {"host bits of the address", [](Network& nw, NetworkEgress&) { nw.Address = Cidr::FromText("10.8.0.9/24"); },
       nat, "-A ZVN_office -s 10.8.0.0/24 -j SNAT", ""},
      {"address that does not parse", [](Network& nw, NetworkEgress&) { nw.Address = Cidr::FromText("not-a-net"); },
       filter, "", "-A "},
      {"loopback as upstream address",
       [](Network&, NetworkEgress& e) { e.UpstreamIP = "127.0.0.1"; }, nat, "", "SNAT"},
      {"IPv6 route in the IPv4 chain",
       [](Network& nw, NetworkEgress&) {
         // Routes carry no family of their own; the address decides, and an IPv6 route has to stay
         // out of the IPv4 filter text, where iptables-restore would reject it.
         nw.Routes = {{"fd10::/64", ""}};
       },
       filter, "", "fd10::"},
      {"network without IPv6", [](Network&, NetworkEgress&) {}, mangle6, "", "-A "},
      {"IPv6 network, client without IPv6",
       [](Network& nw, NetworkEgress&) {
         nw.IPv6 = true;
         nw.Clients["alice"].IPv6 = HostAddress::FromText("");
       },
       mangle6, "", "-A "},
      {"mark beyond the classes",
       [](Network& nw, NetworkEgress&) { nw.Clients["alice"].Mangle = TrafficMark::FromText("16384"); }, mangle, "",
       "-A "},
      {"largest mark", [](Network& nw, NetworkEgress&) { nw.Clients["alice"].Mangle = TrafficMark::FromText("16383"); },
       mangle, "--set-mark 49151 -m comment --comment auto_mangle_dst_alice", ""},
  };
  for (const auto& c : cases) {
    Network nw = Office();
    NetworkEgress egress = Egress();
    c.change(nw, egress);
    NetworkChainRefill refill = Refill(nw, egress);
    std::string text = c.batch(refill).RestoreText();
    if (!c.present.empty()) {
      EXPECT_THAT(text, HasSubstr(c.present)) << c.what;
    }
    // The check for an empty text is needed: every string contains the empty one, so
    // Not(HasSubstr("")) would fail each time.
    if (!c.absent.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(c.absent))) << c.what;
    }
  }
}

// Two rules log what crosses the network's border: out needs a source inside and a destination
// outside, in the reverse. Traffic between two clients of the network matches neither. The log
// levels, 4 for out and 5 for in, tell the directions apart, as the prefix is the same.
TEST_F(NetworkRulesTest, ForwardedConnectionsAreLoggedOnlyOnWireGuardNetworks) {
  ConnectionLogging logging{true, true, {"ESTABLISHED", "NEW"}};
  std::string text = Refill(Office(), Egress(), logging).Filter.RestoreText();
  EXPECT_THAT(text, HasSubstr("-A ZV_office -s 10.8.0.0/24 ! -d 10.8.0.0/24 -m conntrack "
                              "--ctstate ESTABLISHED,NEW -j LOG --log-level 4 --log-prefix "
                              "\"P=203.0.113.7,N=office \" -m comment --comment "
                              "auto_log_out_office\n"));
  EXPECT_THAT(text, HasSubstr("-A ZV_office ! -s 10.8.0.0/24 -d 10.8.0.0/24 -m conntrack "
                              "--ctstate ESTABLISHED,NEW -j LOG --log-level 5 --log-prefix "
                              "\"P=203.0.113.7,N=office \" -m comment --comment "
                              "auto_log_in_office\n"));

  Network openvpn_only = Office();
  // The WireGuard settings stay in place and only the switch goes off, so the rules must depend on
  // the switch and not on the settings being there.
  openvpn_only.WireGuard->Enabled = false;
  EXPECT_THAT(Refill(openvpn_only, Egress(), logging).Filter.RestoreText(), Not(HasSubstr("LOG")));

  // iptables takes at most 29 characters of prefix.
  Network long_name = Office();
  long_name.Name = NetworkName::FromText("office_with_a_long_name");
  EXPECT_THAT(Refill(long_name, Egress(), logging).Filter.RestoreText(), Not(HasSubstr("LOG")));
}

// Top rules come before the automatic ones and custom rules after them, in every table tried here.
// A listed rule that fails its check is logged and skipped, while the rest of the batch is still
// written.
TEST_F(NetworkRulesTest, ListedRulesSurroundTheAutomaticOnes) {
  Network nw = Office();
  nw.Firewall = NetworkFirewall{};
  NetworkFirewallRule ssh = Rule("top_ssh");
  ssh.Action = "ACCEPT";
  ssh.Protocol = "TCP";
  ssh.Sip = ssh.Dip = "0.0.0.0/0";
  // A port of "0" means no port: the expected rule below has --dport 22 and no --sport.
  ssh.Sport = "0";
  ssh.Dport = "22";
  NetworkFirewallRule drop = ssh;
  drop.Name = "custom_drop";
  drop.Action = "DROP";
  nw.Firewall->TopFilter = {ssh};
  nw.Firewall->CustomFilter = {drop};
  NetworkFirewallRule snat = Rule("top_snat");
  snat.Sip = "10.8.0.0/25";
  snat.ToSource = "203.0.113.9";
  nw.Firewall->TopNat = {snat};
  NetworkFirewallRule any = Rule("custom_any");
  any.Protocol = "ANY";
  any.Dip = "0.0.0.0/0";
  any.Dport = "2222";
  any.ToIp = "10.8.0.2";
  any.ToPort = "22";
  // Differs from the refused rule in its protocol, which when empty becomes tcp for a forward, and
  // in its port, where "0443" is written as the number 443.
  NetworkFirewallRule web = any;
  web.Name = "custom_web";
  web.Protocol = "";
  web.Dport = "0443";
  nw.Firewall->CustomDNat = {any, web};
  NetworkFirewallRule v6mark = Rule("custom_v6");
  v6mark.Sip = "0.0.0.0/0";
  v6mark.Dip = "fd00::5";
  v6mark.SetMark = "7";
  nw.Firewall->CustomMangle = {v6mark};

  NetworkChainRefill refill = Refill(nw);
  std::string filter = refill.Filter.RestoreText();
  auto top = filter.find("--comment top_ssh");
  auto route = filter.find("auto_route_");
  auto custom = filter.find("--comment custom_drop");
  // find() gives npos, the largest value, for a text that is missing. Once custom is known to be
  // found, the two comparisons below also prove that the other two texts are there.
  ASSERT_NE(custom, std::string::npos) << filter;
  EXPECT_LT(top, route);
  EXPECT_LT(route, custom);
  EXPECT_THAT(filter, HasSubstr("-A ZV_office -p TCP --dport 22 -s 0.0.0.0/0 -d 0.0.0.0/0 -j "
                                "ACCEPT -m comment --comment top_ssh\n"));

  std::string nat = refill.Nat.RestoreText();
  EXPECT_LT(nat.find("--comment top_snat"), nat.find("--comment auto_nat_office"));
  EXPECT_THAT(nat, HasSubstr("-A ZVD_office -p tcp -d 0.0.0.0/0 --dport 443 -j DNAT "
                             "--to-destination 10.8.0.2:22 -m comment --comment custom_web\n"));
  EXPECT_THAT(nat, Not(HasSubstr("custom_any")));
  EXPECT_THAT(LogText(), HasSubstr("Network office: rule custom_any left out: Protocol must be "
                                   "TCP or UDP"));

  // A listed mark is written as it stands, 7 and not 7 + 16384, and goes into M itself instead of
  // a block chain.
  EXPECT_THAT(refill.Mangle6.RestoreText(),
              HasSubstr("-A ZVM_office -d fd00::5 -s ::/0 -j MARK --set-mark 7 -m comment "
                        "--comment custom_v6\n"));
  EXPECT_THAT(refill.Mangle.RestoreText(), Not(HasSubstr("custom_v6")));
}

// One rule is filled in so that it passes as nat, dnat and mangle alike, and each failing case
// then spoils a single field or uses another type. That ties each message to one check. An empty
// message stands for a rule that is accepted.
TEST_F(NetworkRulesTest, ListedRulesAreCheckedBeforeTheyAreWritten) {
  auto with = [&](std::function<void(NetworkFirewallRule&)> change) {
    NetworkFirewallRule r = Rule("r1");
    r.Protocol = "TCP";
    r.Sip = "10.8.0.0/24";
    r.Dip = "0.0.0.0/0";
    r.Dport = "80";
    r.ToSource = "203.0.113.9";
    r.ToIp = "10.8.0.2";
    r.ToPort = "8080";
    r.SetMark = "9";
    change(r);
    return r;
  };
  auto same = [](NetworkFirewallRule&) {};
  struct Case {
    std::string type;
    NetworkFirewallRule rule;
    std::string message;
  } cases[] = {
      {"nat", with(same), ""},
      {"dnat", with(same), ""},
      {"mangle", with(same), ""},
      {"raw", with(same), "Invalid rule type"},
      {"nat", with([](auto& r) { r.Name = "a b"; }),
       "Wrong rule name. Must be letters and numbers only"},
      {"nat", with([](auto& r) { r.ToSource = ""; }), "To source must be an IPv4 address"},
      {"nat", with([](auto& r) { r.Sip = "10.8.0.0/24 -j ACCEPT"; }),
       "Source IP must be in CIDR format"},
      {"dnat", with([](auto& r) { r.Protocol = "ANY"; }), "Protocol must be TCP or UDP"},
      {"dnat", with([](auto& r) { r.Dport = "70000"; }), "Destination port must be a port number"},
      {"dnat", with([](auto& r) { r.ToIp = "fd00::2"; }), "To IP must be an IPv4 address"},
      {"mangle", with([](auto& r) { r.Sip = "fd00::/64"; }), ""},
      {"mangle", with([](auto& r) {
         r.Sip = "fd00::/64";
         r.Dip = "10.8.0.2";
       }),
       "Source and destination must be of one IP family"},
      {"mangle", with([](auto& r) { r.SetMark = "x"; }), "Mark must be a number"},
      {"filter", with([](auto& r) { r.Action = "REJECT"; }), "Action must be ACCEPT, DROP or LOG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateNetworkFirewallRule(c.type, c.rule).message(), c.message) << c.type << " " << c.message;
  }
}

// The listing shows one row per rule in the order a packet meets them, without rows for the jumps
// to block chains. It also has the connection mark rows of the WireGuard and OpenVPN interfaces,
// which a refill of the network's chains does not write. Auto separates the rows derived from the
// network from those listed in its firewall settings.
TEST_F(NetworkRulesTest, ListingShowsTheRulesInChainOrder) {
  Network nw = Office();
  nw.Firewall = NetworkFirewall{};
  nw.Firewall->TopMangle = {Rule("mine")};
  nw.OpenVPN = Switched<NetworkOpenVPN>(true);
  nw.OpenVPN->Port = 1195;
  auto names = [](const std::vector<NetworkFirewallRule>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.Name);
    return out;
  };

  auto mangle = GetNetworkFirewallRules(nw, "mangle", Egress(), {});
  EXPECT_THAT(names(mangle), ElementsAre("mine", "auto_mangle_dst_alice", "auto_mangle_src_alice",
                                         "auto_wg_connmark", "auto_wg_restore_fwd",
                                         "auto_wg_restore_local", "auto_ovpn_connmark",
                                         "auto_ovpn_restore_fwd", "auto_ovpn_restore_local"));
  EXPECT_FALSE(mangle[0].Auto);
  EXPECT_TRUE(mangle[1].Auto);
  EXPECT_EQ(mangle[1].SetMark, "32773");
  EXPECT_EQ(mangle[1].Dip, "10.8.0.2");
  // Some fields of these rows are text for display, such as "in: wg51820" or "101195 (restore)".
  // They are not a CIDR range or a number, so a row cannot simply be turned back into a rule.
  EXPECT_EQ(mangle[3].Sip, "in: wg51820");
  EXPECT_EQ(mangle[3].SetMark, "71820");
  EXPECT_EQ(mangle[6].Sip, "in: ovpn1195");
  EXPECT_EQ(mangle[7].SetMark, "101195 (restore)");
  EXPECT_EQ(mangle[8].Chain, "OUTPUT");

  auto dnat = GetNetworkFirewallRules(nw, "dnat", Egress(), {});
  // The size is asserted first because the lines below index the row. It is 1 and not 2, since the
  // forward to the missing client is not listed either.
  ASSERT_EQ(dnat.size(), 1u);
  EXPECT_EQ(dnat[0].Name, "auto_dnat_alice_8080");
  EXPECT_EQ(dnat[0].Dip, "198.51.100.1");
  EXPECT_EQ(dnat[0].ToIp, "10.8.0.2");
  EXPECT_EQ(dnat[0].ToPort, "80");

  // Without any firewall settings the automatic rules are still listed. Switching NAT off empties
  // the nat listing but leaves the route in filter, and an unknown type gives an empty list rather
  // than an error.
  nw.Firewall.reset();
  nw.DisableNat = true;
  EXPECT_THAT(names(GetNetworkFirewallRules(nw, "filter", Egress(), {})),
              ElementsAre("auto_route_192.168.50.0_24"));
  EXPECT_THAT(GetNetworkFirewallRules(nw, "nat", Egress(), {}), IsEmpty());
  EXPECT_THAT(GetNetworkFirewallRules(nw, "raw", Egress(), {}), IsEmpty());
}

}  // namespace
}  // namespace corvatel
