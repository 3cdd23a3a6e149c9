// The peering list and its file, and the VPN-subnet set as the ipset tool
// is asked to hold it.
#include "corvatel/firewall/peering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/said.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// SPeerings outlives each test, so the fixture reads it again at both ends. "office" and "lab" are
// stored up front because a peering is refused unless both of its networks exist.
class PeeringTest : public testing::NetworksTest {
 protected:
  void SetUp() override {
    NetworksTest::SetUp();
    SPeerings.Read();
    Store(MakeNetwork("office", "10.8.0.0/24"));
    Store(MakeNetwork("lab", "10.9.0.0/24"));
  }
  void TearDown() override {
    // The file goes before the read, so that the read finds none and leaves the shared list empty.
    // In the other order this test's peerings would still be in memory when the next one starts.
    std::filesystem::remove(Data("peering/config"));
    SPeerings.Read();
    NetworksTest::TearDown();
  }

  static NetworkPeering Peering(std::string name, std::string a, std::string b) {
    return NetworkPeering{std::move(name), std::move(a), std::move(b), false};
  }

  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& peering : SPeerings.GetPeerings()) names.push_back(peering.Name);
    return names;
  }

  // Every `ipset` call: its arguments and what it read on standard input.
  std::vector<std::pair<std::vector<std::string>, std::string>> ipset_calls_;
  // Until this is called the test host has no ipset at all, which the set-view test relies on.
  // Each call is recorded and gets the same listing as its answer.
  void InstallIpset(std::string listing = "") {
    host_.Install("ipset",
                  [this, listing](const std::vector<std::string>& args, const std::string& in) {
                    ipset_calls_.emplace_back(args, in);
                    return listing;
                  });
  }
};

// The rows share one list, so their order counts: the second "p1" is a duplicate only because the
// row before it was accepted. Some rows break two rules to show which is checked first: the empty
// name also peers office with itself, yet the name is what gets reported.
TEST_F(PeeringTest, AddChecksInOrder) {
  struct Case {
    NetworkPeering peering;
    std::string message;
  } cases[] = {
      {Peering("", "office", "office"), "Name is required"},
      {Peering("a b", "office", "lab"),
       "Name must contain only letters, numbers, hyphens and underscores"},
      {Peering("p1", "office", ""), "Both networks must be specified"},
      {Peering("p1", "office", "office"), "Cannot peer a network with itself"},
      {Peering("p1", "office", "gone"), "One or both networks not found"},
      {Peering("p1", "office", "lab"), "success"},
      {Peering("p1", "lab", "office"), "Peering with this name already exists"},
      // A second peering of the same networks under another name is fine.
      {Peering("p2", "lab", "office"), "success"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Said(SPeerings.Add(c.peering)), c.message) << c.peering.Name;
  }
  EXPECT_THAT(Names(), ElementsAre("p1", "p2"));
  EXPECT_TRUE(SPeerings.ExistName("p2"));
  EXPECT_FALSE(SPeerings.ExistName("P2"));
}

TEST_F(PeeringTest, ChangesReachTheFileAndSurviveARead) {
  NetworkPeering both = Peering("both", "office", "lab");
  both.Bidirectional = true;
  ASSERT_EQ(Said(SPeerings.Add(Peering("one", "office", "lab"))), "success");
  ASSERT_EQ(Said(SPeerings.Add(both)), "success");
  ASSERT_EQ(Said(SPeerings.Add(Peering("three", "lab", "office"))), "success");
  EXPECT_EQ(Said(SPeerings.Delete("one")), "success");
  EXPECT_EQ(Said(SPeerings.Delete("one")), "Peering not found");

  // The list is rebuilt from the file here, so the checks below see what was saved, not what was
  // left in memory.
  SPeerings.Read();
  EXPECT_THAT(Names(), ElementsAre("both", "three"));
  EXPECT_TRUE(SPeerings.GetPeerings()[0].Bidirectional);
  EXPECT_EQ(Slurp(Data("peering/config")),
            R"({"peerings":[{"name":"both","network_a":"office","network_b":"lab",)"
            R"("bidirectional":true},{"name":"three","network_a":"lab","network_b":"office",)"
            R"("bidirectional":false}]})");
}

TEST_F(PeeringTest, ReadEmptiesTheListFirst) {
  ASSERT_EQ(Said(SPeerings.Add(Peering("p1", "office", "lab"))), "success");

  // "p1" is still in memory at this point, so an empty list afterwards shows that a read clears
  // and does not merge.
  std::filesystem::remove(Data("peering/config"));
  SPeerings.Read();
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_EQ(Slurp(Data("peering/config")), R"({"peerings":[]})");

  WriteText(Data("peering/config"), "{not json");
  SPeerings.Read();
  EXPECT_THAT(Names(), IsEmpty());
  // Until it is mended, nothing is written over it.
  const Outcome refused = SPeerings.Add(Peering("p2", "office", "lab"));
  // The new peering is valid in itself; it is refused because saving it would replace the
  // unreadable text with a list holding "p2" alone.
  EXPECT_EQ(refused.kind(), Outcome::Kind::kConflict);
  EXPECT_THAT(refused.message(), HasSubstr("peering/config: is not valid JSON"));
  EXPECT_EQ(Slurp(Data("peering/config")), "{not json");

  // A name that could not stand in a rule comment never enters the list.
  WriteText(Data("peering/config"),
            R"({"peerings":[{"name":"x\" -j ACCEPT","network_a":"office","network_b":"lab"},)"
            R"({"name":"ok","network_a":"office","network_b":"lab"}]})");
  SPeerings.Read();
  EXPECT_THAT(Names(), ElementsAre("ok"));
}

TEST_F(PeeringTest, SetIsRefilledWithEverySubnetAndSwappedIn) {
  InstallIpset();
  Store(MakeNetwork("broken", "no-address"));
  Network office = MakeNetwork("office", "10.8.0.0/24");
  office.IPv6 = true;
  // The host part is set on purpose: the set holds subnets, so fd08::1/64 must be added as
  // fd08::/64.
  office.AddressIPv6 = Cidr::FromText("fd08::1/64");
  Store(office);
  EXPECT_EQ(Said(createVpnNetsIpset()), "success");
  ASSERT_EQ(ipset_calls_.size(), 1u);
  EXPECT_EQ(ipset_calls_[0].first, std::vector<std::string>{"restore"});
  // The side set is filled first and then swapped, so rules that match on the live set never see
  // it empty or half full. The flush clears what an interrupted run may have left, since "create
  // -exist" keeps old members. A swap needs both sets to exist, hence the create of the live one
  // just before it. IPv6 has its own pair because a hash:net set holds one address family.
  // "broken" has no usable address and adds no line.
  EXPECT_EQ(ipset_calls_[0].second,
            "create zov_vpn_nets_next hash:net -exist\n"
            "flush zov_vpn_nets_next\n"
            "add zov_vpn_nets_next 10.9.0.0/24 -exist\n"
            "add zov_vpn_nets_next 10.8.0.0/24 -exist\n"
            "create zov_vpn_nets hash:net -exist\n"
            "swap zov_vpn_nets_next zov_vpn_nets\n"
            "destroy zov_vpn_nets_next\n"
            "create zov_vpn_nets6_next hash:net family inet6 -exist\n"
            "flush zov_vpn_nets6_next\n"
            "add zov_vpn_nets6_next fd08::/64 -exist\n"
            "create zov_vpn_nets6 hash:net family inet6 -exist\n"
            "swap zov_vpn_nets6_next zov_vpn_nets6\n"
            "destroy zov_vpn_nets6_next\n");
  EXPECT_THAT(LogText(), HasSubstr("INFO: ipset zov_vpn_nets updated: 2 subnets\n"));
  EXPECT_THAT(LogText(), HasSubstr("INFO: ipset zov_vpn_nets6 updated: 1 subnets\n"));
}

TEST_F(PeeringTest, SetViewWithAndWithoutTheTool) {
  IpsetInfo none = GetIpsetInfo();
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Name, "zov_vpn_nets");
  EXPECT_THAT(none.Members, IsEmpty());
  EXPECT_EQ(EncodeRecord(none),
            R"({"available":false,"name":"zov_vpn_nets","members":[],"size":0,"output":""})");

  InstallIpset(
      "Name: zov_vpn_nets\nType: hash:net\nHeader: family inet hashsize 1024\n"
      "Members:\n10.8.0.0/24\n\n10.9.0.0/24\n");
  IpsetInfo info = GetIpsetInfo();
  EXPECT_TRUE(info.Available);
  EXPECT_THAT(info.Members, ElementsAre("10.8.0.0/24", "10.9.0.0/24"));
  // The blank line in the listing is not a member, so the size is 2. The output itself is kept
  // whole except for its final newline.
  EXPECT_EQ(info.Size, 2);
  EXPECT_EQ(info.Output.substr(0, 18), "Name: zov_vpn_nets");
  EXPECT_EQ(info.Output.back(), '4');
}

}  // namespace
}  // namespace corvatel
