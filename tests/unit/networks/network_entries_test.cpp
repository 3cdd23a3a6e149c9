// The entries of a network changed one by one: port-forward keys from a
// delete path, and the choice, normalisation and removal of a network's own
// rules.
#include "corvatel/networks/network_entries.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_codec.h"

namespace corvatel {
namespace {

// The port text is read as a number and written back, so 0080 and +443 give 80_tcp and 443_udp,
// the keys of the plain ports. The sign of -1 stays, as no range is applied here, and the protocol
// keeps its case: TCP gives 80_TCP. Text that is not a number to its last character gives no key.
TEST(NetworkEntriesPortForwardTest, DeletePathNamesTheKeyOfThePlainPort) {
  struct Case {
    std::string port, protocol;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"80", "tcp", "80_tcp"},   {"0080", "tcp", "80_tcp"}, {"+443", "udp", "443_udp"},
      {"-1", "tcp", "-1_tcp"},   {"80", "TCP", "80_TCP"},   {"abc", "tcp", std::nullopt},
      {"", "tcp", std::nullopt}, {"8 0", "tcp", std::nullopt}, {"80x", "tcp", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(PortForwardKeyFromPath(test.port, test.protocol), test.key) << test.port << "/" << test.protocol;
  }
}

TEST(NetworkEntriesRuleTest, NewRulesAreNormalisedAsStored) {
  struct Case {
    const char* label;
    NetworkFirewallRule sent;
    NetworkFirewallRule stored;
  };
  auto rule = [](std::string action, std::string protocol, std::string sip, std::string dip, std::string sport,
                 std::string dport) {
    NetworkFirewallRule r;
    r.Name = "r1";
    r.Action = std::move(action);
    r.Protocol = std::move(protocol);
    r.Sip = std::move(sip);
    r.Dip = std::move(dip);
    r.Sport = std::move(sport);
    r.Dport = std::move(dport);
    return r;
  };
  const Case cases[] = {
      {"defaults", rule(" accept ", "", "", "", "", ""),
       rule("ACCEPT", "ANY", "0.0.0.0/0", "0.0.0.0/0", "0", "0")},
      {"blank values", rule("drop", " tcp\t", "   ", " ", " ", "\t"),
       rule("DROP", "TCP", "0.0.0.0/0", "0.0.0.0/0", "0", "0")},
      {"text kept as sent", rule("Log", "udp", " 10.0.0.1 ", "10.1.0.0/16", "022", "53"),
       rule("LOG", "UDP", " 10.0.0.1 ", "10.1.0.0/16", "022", "53")},
      {"blank protocol", rule("ACCEPT", "  ", "", "", "", ""),
       rule("ACCEPT", "ANY", "0.0.0.0/0", "0.0.0.0/0", "0", "0")},
  };
  for (const Case& test : cases) {
    NetworkFirewallRule normalised = test.sent;
    NormaliseNewRule(normalised);
    // Comparing the encoded records covers each field the encoding writes, not just the ones the
    // rows set.
    EXPECT_EQ(EncodeRecord(normalised), EncodeRecord(test.stored)) << test.label;
  }
}

// The results are compared with the addresses of the firewall's own lists, so a change made
// through the pointer reaches the firewall and not a copy.
TEST(NetworkEntriesRuleTest, EachTypeHasItsTopAndCustomList) {
  NetworkFirewall firewall;
  EXPECT_EQ(NetworkRuleList(firewall, "filter", true), &firewall.TopFilter);
  EXPECT_EQ(NetworkRuleList(firewall, "filter", false), &firewall.CustomFilter);
  EXPECT_EQ(NetworkRuleList(firewall, "nat", true), &firewall.TopNat);
  EXPECT_EQ(NetworkRuleList(firewall, "nat", false), &firewall.CustomNat);
  EXPECT_EQ(NetworkRuleList(firewall, "dnat", true), &firewall.TopDNat);
  EXPECT_EQ(NetworkRuleList(firewall, "dnat", false), &firewall.CustomDNat);
  EXPECT_EQ(NetworkRuleList(firewall, "mangle", true), &firewall.TopMangle);
  EXPECT_EQ(NetworkRuleList(firewall, "mangle", false), &firewall.CustomMangle);
  // Type names match by exact case, and an unknown one gives a null pointer that a caller must
  // check before use.
  for (const char* other : {"", "Filter", "reload", "snat"}) {
    EXPECT_EQ(NetworkRuleList(firewall, other, true), nullptr) << other;
    EXPECT_FALSE(IsNetworkRuleType(other)) << other;
  }
}

std::vector<std::string> Names(const std::vector<NetworkFirewallRule>& rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules) names.push_back(rule.Name);
  return names;
}

// One call removes the matches from a single list: the top one if it holds any, otherwise the
// custom one. With web twice in TopNat and once in CustomNat, three calls return 2, 1 and 0.
TEST(NetworkEntriesRuleTest, DeleteEmptiesTheTopListBeforeTheCustomOne) {
  auto named = [](const std::string& name) {
    NetworkFirewallRule rule;
    rule.Name = name;
    return rule;
  };
  NetworkFirewall firewall;
  firewall.TopNat = {named("web"), named("a"), named("web")};
  firewall.CustomNat = {named("web"), named("b")};
  // A rule of the same name under another type, which removals from nat must leave alone.
  firewall.TopFilter = {named("web")};

  EXPECT_EQ(RemoveNetworkRules(firewall, "nat", "web"), 2u);
  EXPECT_EQ(Names(firewall.TopNat), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(firewall.CustomNat), (std::vector<std::string>{"web", "b"}));

  EXPECT_EQ(RemoveNetworkRules(firewall, "nat", "web"), 1u);
  EXPECT_EQ(Names(firewall.CustomNat), std::vector<std::string>{"b"});

  EXPECT_EQ(RemoveNetworkRules(firewall, "nat", "web"), 0u);
  EXPECT_EQ(RemoveNetworkRules(firewall, "reload", "web"), 0u);
  EXPECT_EQ(Names(firewall.TopFilter), std::vector<std::string>{"web"});
}

}  // namespace
}  // namespace corvatel
