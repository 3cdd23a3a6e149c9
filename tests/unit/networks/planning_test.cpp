/*
 * Checks the address arithmetic behind a network: default gateways taken from a subnet, the
 * OpenVPN client pool, the list of free client addresses, and the clash checks against networks
 * already stored. The first tests work on parsed text alone and need no fixture. Those built on
 * NetworksTest put networks and clients in place with Store and then question a Network, so what
 * was stored beforehand decides the answer. Where a table of cases is used, the row's text or name
 * is printed on failure to show which one broke.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "corvatel/networks/networks.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel {
namespace {

using testing::NetworksTest;

TEST(GatewayDefaults, ChangeOnlyTheLastByte) {
  struct Case {
    const char* cidr;
    const char* wireguard;
    const char* openvpn;
    const char* ikev2;
  } cases[] = {
      {"10.0.0.0/24", "10.0.0.1", "10.0.0.254", "10.0.0.253"},
      {"10.1.0.0/16", "10.1.0.1", "10.1.255.254", "10.1.255.253"},
      {"10.0.0.7/24", "10.0.0.1", "10.0.0.254", "10.0.0.253"},
      {"10.0.0.255/32", "10.0.0.0", "10.0.0.254", "10.0.0.253"},  // no carry
      {"10.0.0.0/32", "10.0.0.1", "10.0.0.255", "10.0.0.254"},    // wraps below 0
      {"10.0.0.300/24", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubnetFirstUsableIP(Cidr::FromText(c.cidr)), c.wireguard) << c.cidr;
    EXPECT_EQ(SubnetLastUsableIP(Cidr::FromText(c.cidr)), c.openvpn) << c.cidr;
    EXPECT_EQ(SubnetSecondLastUsableIP(Cidr::FromText(c.cidr)), c.ikev2) << c.cidr;
  }
}

// The text has to split into exactly two parts at the slash. With no slash, or with two, the
// result falls back to 24 instead of reporting an error.
TEST(SubnetPrefixLen, IsTheTextAfterTheOnlySlash) {
  EXPECT_EQ(SubnetPrefixLen("10.0.0.0/16"), "16");
  EXPECT_EQ(SubnetPrefixLen("10.0.0.0"), "24");
  EXPECT_EQ(SubnetPrefixLen("10.0.0.0/16/8"), "24");
}

TEST(IPInSubnet, NeedsAPlainAddressInsideTheSubnet) {
  EXPECT_TRUE(IPInSubnet(HostAddress::FromText("10.0.0.1"), Cidr::FromText("10.0.0.0/24")));
  EXPECT_FALSE(IPInSubnet(HostAddress::FromText("10.0.1.1"), Cidr::FromText("10.0.0.0/24")));
  EXPECT_FALSE(IPInSubnet(HostAddress::FromText("10.0.0.1/24"), Cidr::FromText("10.0.0.0/24")));
  EXPECT_FALSE(IPInSubnet(HostAddress::FromText("10.0.0.1"), Cidr::FromText("10.0.0.0/33")));
}

TEST(OpenVPNPoolRange, StepsAroundTheGateways) {
  Network nw;
  nw.Address = Cidr::FromText("10.0.0.0/24");
  nw.AddressWireGuard = HostAddress::FromText("10.0.0.1");
  nw.AddressOpenVPN = HostAddress::FromText("10.0.0.254");
  nw.AddressIKEv2 = HostAddress::FromText("10.0.0.253");
  EXPECT_EQ(OpenVPNPoolRange(nw),
            std::make_pair(std::string("10.0.0.2"), std::string("10.0.0.252")));

  // The start now passes .2 and .3 and lands on .4. Address .1 is not offered even though no
  // gateway holds it any more, while .253 has become free and is the new end.
  nw.AddressWireGuard = HostAddress::FromText("10.0.0.2");
  nw.AddressIKEv2 = HostAddress::FromText("10.0.0.3");
  EXPECT_EQ(OpenVPNPoolRange(nw),
            std::make_pair(std::string("10.0.0.4"), std::string("10.0.0.253")));

  // A subnet that does not parse yields a pair of empty strings, so callers have to check for
  // empty text before using the range.
  nw.Address = Cidr::FromText("nonsense");
  EXPECT_EQ(OpenVPNPoolRange(nw), std::make_pair(std::string(), std::string()));
}

TEST(ValidateProtocolIPs, MessagesAndNormalisedGateways) {
  struct Case {
    const char* name;
    const char* address;
    const char* wireguard;
    const char* openvpn;
    const char* ikev2;
    const char* message;
    const char* stored_wireguard;
    const char* stored_openvpn;
  } cases[] = {
      {"defaults", "10.0.0.0/24", "", "", "", "", "10.0.0.1", "10.0.0.254"},
      {"length cut off", "10.0.0.0/24", "10.0.0.1/24", "", "", "", "10.0.0.1", "10.0.0.254"},
      {"outside replaced silently", "10.0.0.0/24", "", "10.9.9.9", "", "", "10.0.0.1",
       "10.0.0.254"},
      {"/30 defaults collide", "10.0.0.0/30", "", "", "",
       "WireGuard and IKEv2 addresses must be different", "10.0.0.1", "10.0.0.2"},
      {"/32 defaults outside", "10.0.0.5/32", "", "", "",
       "WireGuard Address is not within the subnet", "10.0.0.6", "10.0.0.4"},
      {"same as OpenVPN", "10.0.0.0/24", "10.0.0.9", "10.0.0.9", "",
       "WireGuard and OpenVPN addresses must be different", "10.0.0.9", "10.0.0.9"},
      {"OpenVPN same as IKEv2", "10.0.0.0/24", "", "10.0.0.9", "10.0.0.9",
       "OpenVPN and IKEv2 addresses must be different", "10.0.0.1", "10.0.0.9"},
      {"network address", "10.0.0.0/24", "10.0.0.0", "", "",
       "WireGuard Address cannot be the network address", "10.0.0.0", "10.0.0.254"},
      {"broadcast address", "10.0.0.0/24", "", "", "10.0.0.255",
       "IKEv2 Address cannot be the broadcast address", "10.0.0.1", "10.0.0.254"},
      {"IPv6 subnet", "fd00::/64", "", "", "", "Wrong WireGuard Address format", "fd00::1",
       "fd00::ffff:ffff:ffff:fffe"},
  };
  for (const auto& c : cases) {
    // A new Network for each row, because validation writes into the object and would carry
    // gateways over to the next row.
    Network nw;
    nw.Address = Cidr::FromText(c.address);
    nw.AddressWireGuard = HostAddress::FromText(c.wireguard);
    nw.AddressOpenVPN = HostAddress::FromText(c.openvpn);
    nw.AddressIKEv2 = HostAddress::FromText(c.ikev2);
    // This call has to come before the two below, which read the gateways it rewrote. They are
    // compared on failing rows as well, since the rewritten values stay in place when an error is
    // returned.
    EXPECT_EQ(nw.validateProtocolIPs().message(), c.message) << c.name;
    EXPECT_EQ(nw.AddressWireGuard.Text(), c.stored_wireguard) << c.name;
    EXPECT_EQ(nw.AddressOpenVPN.Text(), c.stored_openvpn) << c.name;
  }
}

TEST_F(NetworksTest, AvailableAddressesOfASlash24) {
  Network nw = MakeNetwork("a", "10.0.0.0/24");
  Store(nw);

  auto free = nw.GetAvailableIPs();

  // ASSERT rather than EXPECT: it ends the test on a wrong size, so front and back are not called
  // on an empty vector.
  ASSERT_EQ(free.size(), 251u);
  EXPECT_EQ(free.front(), "10.0.0.2");
  EXPECT_EQ(free.back(), "10.0.0.252");
}

// The range is .0 to .7. Without .0 and .7, and without the gateways .1, .5 and .6, three
// addresses remain.
TEST_F(NetworksTest, AvailableAddressesOfASlash29) {
  Network nw = MakeNetwork("a", "10.0.0.0/29");
  Store(nw);
  EXPECT_EQ(nw.GetAvailableIPs(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
}

// Occupied addresses are collected across networks, not just from the one asked. From the usual
// 251, the client at .2, the other network's client at .7 and its gateway at .9 are taken away,
// leaving 248.
TEST_F(NetworksTest, AvailableAddressesSkipWhatAnyNetworkHolds) {
  Network mine = MakeNetwork("mine", "10.0.0.0/24");
  Store(mine);
  Network other = MakeNetwork("other", "10.1.0.0/24");
  other.AddressOpenVPN = HostAddress::FromText("10.0.0.9");  // a gateway given inside another subnet
  Store(other);
  Store(MakeClient("theirs", "other", "10.0.0.7"));
  Store(MakeClient("ours", "mine", "10.0.0.2"));

  auto free = mine.GetAvailableIPs();

  EXPECT_EQ(free.front(), "10.0.0.3");
  EXPECT_EQ(std::count(free.begin(), free.end(), "10.0.0.7"), 0);
  EXPECT_EQ(std::count(free.begin(), free.end(), "10.0.0.9"), 0);
  EXPECT_EQ(free.size(), 248u);
}

TEST_F(NetworksTest, AvailableAddressesOfAHugePrefixStayBounded) {
  Network eight = MakeNetwork("eight", "10.0.0.0/8");
  Store(eight);
  auto free = eight.GetAvailableIPs();
  // 65,536 addresses walked; 10.0.0.1 is the gateway, 10.0.0.0 dropped, and
  // the last one kept: the walk never reached the broadcast address.
  ASSERT_EQ(free.size(), kMaxAddressWalk - 2);
  EXPECT_EQ(free.front(), "10.0.0.2");
  EXPECT_EQ(free.back(), "10.0.255.255");

  // This network has no gateways set and is not stored, so one address fewer than the walk limit
  // comes back.
  Network v6;
  v6.Address = Cidr::FromText("fd00::/64");
  EXPECT_EQ(v6.GetAvailableIPs().size(), kMaxAddressWalk - 1);
}

// IPv4 subnets clash when either contains the other. The stored network of the same name is left
// out, so a network can be saved again with its own subnet. A subnet that does not parse counts as
// existing, so bad text is not reported as free.
TEST_F(NetworksTest, SubnetOverlapIsCheckedAgainstEveryOtherNetwork) {
  Store(MakeNetwork("wide", "10.0.0.0/16"));
  struct Case {
    const char* name;
    const char* network;
    const char* address;
    bool exists;
  } cases[] = {
      {"inside another", "n", "10.0.5.0/24", true},
      {"around another", "n", "10.0.0.0/8", true},
      {"beside", "n", "10.1.0.0/24", false},
      {"its own stored self", "wide", "10.0.0.0/16", false},
      {"does not parse", "n", "10.0.0.0/40", true},
  };
  for (const auto& c : cases) {
    Network nw;
    nw.Name = NetworkName::FromText(c.network);
    nw.Address = Cidr::FromText(c.address);
    EXPECT_EQ(nw.ExistAddress(SNetworks), c.exists) << c.name;
  }
}

// Unlike IPv4, containment is no clash here. Prefixes are compared after masking and with their
// length: 2001:db8::1/48 and 2001:0db8:0::5/48 both reduce to 2001:db8::/48, whereas a /64 within
// it is accepted.
TEST_F(NetworksTest, OnlyIdenticalIPv6PrefixesClash) {
  Network stored = MakeNetwork("v6", "10.0.0.0/24");
  stored.IPv6 = true;
  stored.AddressIPv6 = Cidr::FromText("2001:db8::1/48");
  Store(stored);
  struct Case {
    const char* name;
    const char* network;
    const char* prefix;
    bool exists;
  } cases[] = {
      {"same prefix, other spelling", "n", "2001:0db8:0::5/48", true},
      {"a /64 inside", "n", "2001:db8::/64", false},
      {"its own stored self", "v6", "2001:db8::/48", false},
  };
  for (const auto& c : cases) {
    Network nw;
    nw.Name = NetworkName::FromText(c.network);
    nw.AddressIPv6 = Cidr::FromText(c.prefix);
    EXPECT_EQ(nw.ExistAddressIPv6(SNetworks), c.exists) << c.name;
  }
}

TEST_F(NetworksTest, NameInterfaceAndListenPortChecks) {
  Network stored = MakeNetwork("office", "10.0.0.0/24");
  stored.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51820"), "", "", "", 0, 0};
  Store(stored);

  Network other;
  other.Name = NetworkName::FromText("office");
  EXPECT_TRUE(other.ExistName());
  EXPECT_FALSE(other.ExistInterface()) << "no WireGuard section";
  other.Name = NetworkName::FromText("lab");
  // Same interface name as the stored network but a different port, which shows that the two
  // checks are independent of each other.
  other.WireGuard = NetworkWireGuard{true, "wg51820", Port::FromText("51821"), "", "", "", 0, 0};
  EXPECT_FALSE(other.ExistName());
  EXPECT_TRUE(other.ExistInterface());
  EXPECT_FALSE(other.ExistListenPort());
  other.WireGuard->ListenPort = Port::FromText("51820");
  EXPECT_TRUE(other.ExistListenPort());
  other.WireGuard->ListenPort = Port::FromText("051820");
  EXPECT_FALSE(other.ExistListenPort()) << "listen ports are compared as written";
}

}  // namespace
}  // namespace corvatel
