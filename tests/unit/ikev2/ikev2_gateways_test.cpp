#include "corvatel/ikev2/ikev2_gateways.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvatel {
namespace {

using ::testing::ElementsAre;

Network IkeNetwork(const std::string& name, const std::string& address, const std::string& gateway, bool on) {
  Network nw;
  nw.Name = NetworkName::FromText(name);
  nw.Address = Cidr::FromText(address);
  nw.AddressIKEv2 = HostAddress::FromText(gateway);
  nw.IKEv2.emplace();
  nw.IKEv2->Enabled = on;
  return nw;
}

// Only the networks with IKEv2 on count; an empty gateway is the subnet's
// second last usable address; a gateway that is no dotted IPv4 address
// (an older record's "10.9.0.1/24") never reaches `ip`.
TEST(Ikev2GatewayAddresses, OneHostAddressPerIkev2Network) {
  const std::vector<Network> networks = {
      IkeNetwork("office", "10.8.0.0/24", "", true),       IkeNetwork("lab", "10.9.0.0/24", "10.9.0.1/24", true),
      IkeNetwork("home", "10.7.0.0/24", "10.7.0.9", true), IkeNetwork("off", "10.6.0.0/24", "10.6.0.1", false),
      IkeNetwork("twin", "10.7.0.0/24", "10.7.0.9", true),
  };
  EXPECT_THAT(Ikev2GatewayAddresses(networks), ElementsAre("10.7.0.9/32", "10.8.0.253/32"));
}

LiveIfaceInfo Entry(const std::string& name, std::vector<std::string> addresses) {
  LiveIfaceInfo entry;
  entry.Name = name;
  entry.Addresses = std::move(addresses);
  return entry;
}

TEST(PlanGatewayAddresses, AddsWhatIsMissingAndRemovesOnlyItsOwnLabel) {
  const std::vector<LiveIfaceInfo> live = {
      Entry("lo", {"127.0.0.1/8", "10.5.0.1/32", "::1/128"}),
      Entry("lo:corvatel", {"10.8.0.253/32", "10.1.0.253/32"}),
      Entry("lo:admin", {"10.2.0.253/32"}),
      Entry("eth0", {"10.3.0.253/32"}),
      Entry("eth0:corvatel", {"10.4.0.253/32"}),
  };
  struct Case {
    const char* label;
    std::vector<std::string> wanted;
    std::vector<std::string> add;
    std::vector<std::string> remove;
  };
  const Case cases[] = {
      {"in line", {"10.1.0.253/32", "10.8.0.253/32"}, {}, {}},
      {"one more", {"10.1.0.253/32", "10.8.0.253/32", "10.9.0.253/32"}, {"10.9.0.253/32"}, {}},
      {"one network gone", {"10.8.0.253/32"}, {}, {"10.1.0.253/32"}},
      {"service off", {}, {}, {"10.1.0.253/32", "10.8.0.253/32"}},
      // The host's own addresses of the loopback device stay, and are not
      // added twice; another link's address is no gateway on the host's
      // loopback device.
      {"held by the host",
       {"10.5.0.1/32", "10.2.0.253/32", "10.3.0.253/32", "10.4.0.253/32"},
       {"10.3.0.253/32", "10.4.0.253/32"},
       {"10.1.0.253/32", "10.8.0.253/32"}},
  };
  for (const Case& c : cases) {
    const GatewayAddressChanges changes = PlanGatewayAddresses(c.wanted, live);
    EXPECT_EQ(changes.add, c.add) << c.label;
    EXPECT_EQ(changes.remove, c.remove) << c.label;
  }
}

}  // namespace
}  // namespace corvatel
