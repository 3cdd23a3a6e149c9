// The readings of the probes' listings: every name is matched whole, never
// as part of a longer one, and the halves of a routing rule in one rule.
#include "corvatel/integrity/integrity_probes.h"

#include <gtest/gtest.h>

namespace corvatel {
namespace {

// The two rules differ on purpose: one has its comment bare and at the end of the line, the other
// quoted and before the jump. Both forms have to be found.
constexpr std::string_view kMangle =
    "-N ZVM_office\n"
    "-A ZVM_office -d 10.8.0.3/32 -j MARK --set-xmark 0x8002/0xffffffff -m comment --comment "
    "auto_mangle_dst_ab\n"
    "-A ZVM_office -s 10.8.0.3/32 -m comment --comment \"auto_mangle_src_ab\" -j MARK "
    "--set-xmark 0x2/0xffffffff\n";

// The longer chain name comes first, and the jump to ZV_office has matches before it and a comment
// after it, so neither the first hit nor the end of the line can be relied on.
constexpr std::string_view kForward =
    "-P FORWARD ACCEPT\n"
    "-A FORWARD -j ZV_office2\n"
    "-A FORWARD -s 10.9.0.0/24 -j ZV_office -m comment --comment x\n";

TEST(IntegrityListings, CommentsAndJumpsAreMatchedWhole) {
  struct Case {
    const char* name;
    std::string_view listing;
    std::string_view chain;
    std::string_view comment;
    bool found;
  };
  const Case comments[] = {
      {"own rule", kMangle, "ZVM_office", "auto_mangle_dst_ab", true},
      {"quoted comment", kMangle, "ZVM_office", "auto_mangle_src_ab", true},
      {"client a in client ab's rule", kMangle, "ZVM_office", "auto_mangle_dst_a", false},
      {"other chain", kMangle, "ZVM_other", "auto_mangle_dst_ab", false},
  };
  for (const Case& c : comments) {
    EXPECT_EQ(ListingHasComment(c.listing, c.chain, c.comment), c.found) << c.name;
  }
  EXPECT_TRUE(ListingHasJump(kForward, "FORWARD", "ZV_office2"));
  EXPECT_TRUE(ListingHasJump(kForward, "FORWARD", "ZV_office"));
  // ZV_offic is the beginning of both chain names in the listing and must match neither.
  EXPECT_FALSE(ListingHasJump(kForward, "FORWARD", "ZV_offic"));
  EXPECT_FALSE(ListingHasJump("-A FORWARD -j ZV_office2_x\n", "FORWARD", "ZV_office2"));
}

TEST(IntegrityListings, RoutingRulesNeedBothHalvesInOneRule) {
  // The last rule names table 11194 but has no mark. Looking for mark and table separately in the
  // whole listing would pair it with the fwmark rule above.
  constexpr std::string_view kRules =
      "0:\tfrom all lookup local\n"
      "31000:\tfrom 10.8.0.0/24 lookup 31000\n"
      "32765:\tfrom all fwmark 0x1188c lookup 71820\n"
      "32766:\tfrom all lookup main\n"
      "32767:\tfrom all lookup 11194\n";
  EXPECT_TRUE(RuleListingHas(kRules, "fwmark", "0x1188c", "71820"));
  EXPECT_FALSE(RuleListingHas(kRules, "fwmark", "0x1188c", "11194"))
      << "the table is looked up by another rule";
  // These three each cut the last character or digits off a real value: 0x1188 from 0x1188c, /2
  // from /24, and 3100 from 31000.
  EXPECT_FALSE(RuleListingHas(kRules, "fwmark", "0x1188", "71820"));
  EXPECT_TRUE(RuleListingHas(kRules, "from", "10.8.0.0/24", "31000"));
  EXPECT_FALSE(RuleListingHas(kRules, "from", "10.8.0.0/2", "31000"));
  EXPECT_FALSE(RuleListingHas(kRules, "from", "10.8.0.0/24", "3100"));
}

TEST(IntegrityListings, TrafficControlClassesAndRoots) {
  constexpr std::string_view kClasses =
      "class htb 1:50 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b \n"
      "class htb 1:8050 root prio 0 rate 20Mbit ceil 20Mbit burst 1600b cburst 1600b \n";
  EXPECT_TRUE(ClassListingHas(kClasses, "1:50"));
  EXPECT_FALSE(ClassListingHas(kClasses, "1:5")) << "1:5 is not 1:50";
  EXPECT_FALSE(ClassListingHas(kClasses, "1:805"));
  // Both halves are needed: the noqueue line below is a root but not htb, and the last one is htb
  // but hangs under a parent class.
  EXPECT_TRUE(QdiscListingHasHtbRoot("qdisc htb 1: root refcnt 2 r2q 10 default 0 direct_packets_stat 0\n"));
  EXPECT_FALSE(QdiscListingHasHtbRoot("qdisc noqueue 0: root refcnt 2\n"));
  EXPECT_FALSE(QdiscListingHasHtbRoot("qdisc htb 2: parent 1:5 r2q 10\n"));
}

TEST(IntegrityListings, DefaultRoutesAndPolicies) {
  EXPECT_TRUE(RouteListingHasDefault("10.8.0.0/24 dev wg0 scope link\ndefault dev wgup0 scope link\n"));
  // Here "default" is the name of a device. The word counts just as the destination at the start
  // of a line.
  EXPECT_FALSE(RouteListingHasDefault("10.8.0.0/24 dev default scope link\n"));
  EXPECT_FALSE(RouteListingHasDefault(""));

  constexpr std::string_view kInput = "Chain INPUT (policy DROP)\ntarget prot opt source destination\n";
  EXPECT_TRUE(PolicyLineIs(kInput, "DROP"));
  EXPECT_FALSE(PolicyLineIs(kInput, "drop")) << "iptables prints policies in capitals";
  EXPECT_FALSE(PolicyLineIs(kInput, "DRO"));
  EXPECT_FALSE(PolicyLineIs("Chain INPUT (policy ACCEPT)\n(policy DROP)\n", "DROP"))
      << "only the header line counts";
  // In this form packet counters follow the policy inside the brackets, so the name may be ended
  // by a blank as well as by the closing bracket.
  EXPECT_TRUE(PolicyLineIs("Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n", "ACCEPT"));
}

}  // namespace
}  // namespace corvatel
