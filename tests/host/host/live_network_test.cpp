// The live interface and route readers, and the egress choices built on
// them, against the real `ip` of the sandbox host: a veth pair with
// addresses, an address label and a default route.
#include "corvatel/host/live_network.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "corvatel/host/public_addresses.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Builds real links, addresses and routes with `ip`, then compares what the interface, route and
// upstream readers report with that setup. The fixture creates the pair cvt0/cvt1 before a test
// and deletes it afterwards, so tests may reuse the same names. Within a test the order is
// addresses, links up, then the default route, because the kernel refuses a route over a link that
// is down. The JSON tests at the end use no fixture: they hand text or a record straight to the
// parsers and the encoder.
class LiveNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetLogDir(log_dir_.path());
    Ip({"link", "add", "cvt0", "type", "veth", "peer", "name", "cvt1"});
  }
  void TearDown() override {
    // Deleting one end removes the pair and every route through it.
    Ip({"link", "del", "cvt0"});
  }

  // An ASSERT in a helper leaves just the helper: after a failed command the test is marked
  // failed, but its body runs on, so later mismatches may be mere consequences of the first "ip
  // failed" message.
  void Ip(const std::vector<std::string>& args) {
    auto ip = runner_.LookPath("ip");
    ASSERT_TRUE(ip.ok());
    auto run = runner_.Run(*ip, args);
    ASSERT_TRUE(run.ok() && run->Success()) << "ip failed: " << (run.ok() ? run->output : "");
  }
  // A veth end has a carrier only while its peer is up too, so both are raised even when a test
  // looks at one.
  void UpBoth() {
    Ip({"link", "set", "cvt0", "up"});
    Ip({"link", "set", "cvt1", "up"});
  }

  // The result points into `entries` and is valid while that vector lives unchanged; nullptr means
  // no entry has the name.
  static const LiveIfaceInfo* Find(const std::vector<LiveIfaceInfo>& entries,
                                   const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const LiveIfaceInfo& e) { return e.Name == name; });
    return it == entries.end() ? nullptr : &*it;
  }

  SystemProcessRunner runner_;
  testing::TempDir log_dir_;
  // Declared after log_dir_, hence destroyed before the directory it was pointed at.
  testing::ScopedSettings settings_;
};

TEST_F(LiveNetworkTest, AnAddressLabelBecomesAnEntryOfItsOwnAfterItsLink) {
  Ip({"address", "add", "192.0.2.10/24", "dev", "cvt0", "label", "cvt0"});
  Ip({"address", "add", "192.0.2.20/24", "dev", "cvt0", "label", "cvt0:1"});
  // With nodad the address skips duplicate address detection and is usable at once instead of
  // tentative.
  Ip({"address", "add", "fd00::10/64", "dev", "cvt0", "nodad"});
  UpBoth();

  auto entries = GetLiveInterfaces();
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  const LiveIfaceInfo* lo = Find(*entries, "lo");
  const LiveIfaceInfo* link = Find(*entries, "cvt0");
  const LiveIfaceInfo* alias = Find(*entries, "cvt0:1");
  ASSERT_TRUE(lo && link && alias);
  // Both pointers lie in one vector, so link + 1 is the very next entry: cvt0:1 must follow cvt0
  // directly.
  EXPECT_EQ(alias, link + 1);
  EXPECT_THAT(lo->Addresses, Contains("127.0.0.1/8"));
  EXPECT_EQ(lo->Type, "loopback");

  EXPECT_THAT(link->Addresses, Contains("192.0.2.10/24"));
  EXPECT_THAT(link->Addresses, Contains("fd00::10/64"));
  // The labelled address moves to the alias entry; it is not listed under both names.
  EXPECT_THAT(link->Addresses, Not(Contains("192.0.2.20/24")));
  EXPECT_THAT(alias->Addresses, ElementsAre("192.0.2.20/24"));
  EXPECT_EQ(link->Type, "ether");
  EXPECT_EQ(link->MTU, 1500);
  EXPECT_THAT(link->Flags, Contains("UP"));
  // Six pairs of hex digits and five colons: 12 + 5 = 17.
  EXPECT_EQ(link->MAC.size(), 17u);
  // A label has no link of its own, so these fields must equal those of cvt0.
  EXPECT_EQ(alias->Status, link->Status);
  EXPECT_EQ(alias->MAC, link->MAC);
  EXPECT_EQ(alias->MTU, link->MTU);
  EXPECT_EQ(alias->Flags, link->Flags);
  EXPECT_EQ(alias->Type, link->Type);
}

TEST_F(LiveNetworkTest, RoutesComeInIpsOrderWithDefaultByName) {
  Ip({"address", "add", "192.0.2.10/24", "dev", "cvt0"});
  UpBoth();
  Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "cvt0", "metric", "5", "proto",
      "static"});

  auto routes = GetLiveRoutes();
  ASSERT_TRUE(routes.ok()) << routes.error().message;
  auto row = [](const NetRoute& r) {
    return std::vector<std::string>{r.Destination, r.Gateway, r.Device,
                                    std::to_string(r.Metric), r.Protocol};
  };
  std::vector<std::vector<std::string>> rows;
  for (const NetRoute& r : *routes) rows.push_back(row(r));
  ASSERT_FALSE(rows.empty());
  EXPECT_THAT(rows.front(), ElementsAre("default", "192.0.2.1", "cvt0", "5", "static"));
  EXPECT_THAT(rows, Contains(ElementsAre("192.0.2.0/24", "", "cvt0", "0", "kernel")));
}

TEST_F(LiveNetworkTest, ThePrimaryAddressIsTheLowestPublicOneOnTheDefaultRouteLink) {
  Ip({"address", "add", "203.0.113.9/24", "dev", "cvt0"});
  Ip({"address", "add", "198.51.100.20/24", "dev", "cvt0", "label", "cvt0:pub"});
  // Numerically the lowest address on cvt0, but private: it must not appear among the upstreams.
  Ip({"address", "add", "10.1.1.1/24", "dev", "cvt0"});
  Ip({"address", "add", "198.51.100.5/24", "dev", "cvt1"});
  UpBoth();
  Ip({"route", "add", "default", "dev", "cvt0"});

  std::vector<std::vector<std::string>> rows;
  for (const Upstream& u : GetSystemUpstreams()) {
    rows.push_back({u.IP, u.Interface, u.Primary ? "primary" : "-"});
  }
  EXPECT_THAT(rows, ElementsAre(ElementsAre("198.51.100.20", "cvt0:pub", "primary"),
                                ElementsAre("203.0.113.9", "cvt0", "primary"),
                                ElementsAre("198.51.100.5", "cvt1", "-")));
  EXPECT_EQ(GetPrimaryUpstreamIP({}), "198.51.100.20");
}

// While the uplink has no address the kernel has no default route: the
// address of another link (a LAN's) is never taken as the public one.
TEST_F(LiveNetworkTest, WithoutADefaultRouteNoLinksAddressIsThePrimaryOne) {
  Ip({"address", "add", "192.168.50.1/24", "dev", "cvt1"});
  UpBoth();
  EXPECT_EQ(GetPrimaryUpstreamIP({}), "");
  // A host behind a router: the default route's link with a private address.
  Ip({"route", "add", "default", "via", "192.168.50.254", "dev", "cvt1"});
  // With no public address on the default route's link, its private one is the answer; the added
  // route alone changed the result from empty.
  EXPECT_EQ(GetPrimaryUpstreamIP({}), "192.168.50.1");
}

TEST(LiveNetworkJsonTest, AnEntryWithoutAddressesHasNullAddresses) {
  LiveIfaceInfo entry;
  entry.Name = "cvt1";
  // No addresses encode as null, not as an empty array.
  EXPECT_TRUE(JsonCodec<LiveIfaceInfo>::Encode(entry)["addresses"].is_null());
  entry.Addresses = {"192.0.2.1/24"};
  EXPECT_EQ(JsonCodec<LiveIfaceInfo>::Encode(entry)["addresses"][0], "192.0.2.1/24");
}

TEST(LiveNetworkJsonTest, OutputThatIsNotTheExpectedJsonIsAnError) {
  EXPECT_FALSE(ParseLiveInterfaces("not json").ok());
  // A single object where a list of links is expected.
  EXPECT_FALSE(ParseLiveInterfaces(R"({"ifname":"eth0"})").ok());
  // The mtu is a string here: a wrong type fails the whole parse and is not converted.
  EXPECT_FALSE(ParseLiveInterfaces(R"([{"ifname":"eth0","mtu":"1500"}])").ok());
  EXPECT_FALSE(ParseLiveRoutes(R"([{"dst":["default"]}])").ok());
  // Missing keys, unlike wrongly typed ones, are accepted and leave the defaults.
  auto sparse = ParseLiveRoutes(R"([{"dst":"default"}])");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->front().Device, "");
  EXPECT_EQ(sparse->front().Metric, 0);
}

}  // namespace
}  // namespace corvatel
