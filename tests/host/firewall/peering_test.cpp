// The VPN-subnet sets and the IPv6 wall between the networks against the
// real ipset and ip6tables of the sandbox host.
#include "corvatel/firewall/peering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"
#include "support/shell.h"

namespace corvatel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using testing::Shell;

class PeeringHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path() / "log");
    Config.WebPort = "8098";
    SNetworks.SetNetwork(WireGuardNetwork("office", "10.8.0.0/24", "wg51820"));
    SNetworks.SetNetwork(WireGuardNetwork("lab", "10.9.0.0/24", "wg51821"));
    SPeerings.Read();
  }

  void TearDown() override {
    for (const auto& [name, nw] : SNetworks.GetNetworks()) SNetworks.DeleteNetwork(name);
    std::filesystem::remove(dir_ / "data/peering/config");
    SPeerings.Read();
    Shell(
        "for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done; "
        "for t in filter mangle; do ip6tables -t $t -F; ip6tables -t $t -X; done; "
        "ipset destroy 2>/dev/null");
  }

  static Network WireGuardNetwork(const std::string& name, const std::string& address,
                                  const std::string& link) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText(address);
    nw.IPv6 = true;
    nw.WireGuard = NetworkWireGuard{};
    nw.WireGuard->InterfaceName = link;
    return nw;
  }

  std::string Log() {
    auto text = ReadWholeFile(dir_ / "log/corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(PeeringHostTest, SetFollowsTheNetworksWhileARuleUsesIt) {
  EXPECT_EQ(Said(createVpnNetsIpset()), "success");
  EXPECT_THAT(GetIpsetInfo().Members, UnorderedElementsAre("10.8.0.0/24", "10.9.0.0/24"));

  // The isolation rule holds the set; a refill must go through all the same.
  Shell(
      "iptables -A FORWARD -m set --match-set zov_vpn_nets src -m set --match-set "
      "zov_vpn_nets dst -j DROP");
  SNetworks.DeleteNetwork("lab");
  EXPECT_EQ(Said(createVpnNetsIpset()), "success");
  IpsetInfo info = GetIpsetInfo();
  EXPECT_TRUE(info.Available);
  EXPECT_THAT(info.Members, ElementsAre("10.8.0.0/24"));
  EXPECT_EQ(info.Size, 1);
  EXPECT_THAT(Shell("ipset list -n"), Not(HasSubstr("zov_vpn_nets_next")));
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));

  Shell("iptables -F FORWARD");
  destroyVpnNetsIpset();
  EXPECT_THAT(GetIpsetInfo().Output, HasSubstr("does not exist"));
}

// The IPv6 wall stands in the panel's own chain, behind one jump at the head
// of FORWARD: the host's rule there stays, and the IPv6 peering accepts an
// older panel put into FORWARD itself are taken out. The accepts stand
// ahead of the drop; a second commit gives the same chain.
TEST_F(PeeringHostTest, CommitWritesTheIPv6WallIntoItsOwnChainAndLeavesTheHostsForwardRules) {
  Shell("ip6tables -A FORWARD -s 2001:db8:77::/64 -j DROP"
        " && ip6tables -A FORWARD -i wg1 -o wg2 -m comment --comment peering_old -j ACCEPT");
  Network office = *SNetworks.GetNetwork("office");
  office.AddressIPv6 = Cidr::FromText("fd08::1/64");
  office.ClientToClient = true;
  SNetworks.SetNetwork(office);
  Network lab = *SNetworks.GetNetwork("lab");
  lab.AddressIPv6 = Cidr::FromText("fd09::1/64");
  SNetworks.SetNetwork(lab);
  ASSERT_EQ(Said(SPeerings.Add(NetworkPeering{"p1", "office", "lab", true})), "success");
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  EXPECT_EQ(Shell("ip6tables -S FORWARD"),
            "-P FORWARD ACCEPT\n-A FORWARD -j ZV6_ISOLATION\n-A FORWARD -s 2001:db8:77::/64 -j DROP\n");
  EXPECT_EQ(Shell("ip6tables -S ZV6_ISOLATION"),
            "-N ZV6_ISOLATION\n"
            "-A ZV6_ISOLATION -i wg51820 -o wg51821 -m comment --comment peering_p1 -j ACCEPT\n"
            "-A ZV6_ISOLATION -i wg51821 -o wg51820 -m comment --comment peering_p1 -j ACCEPT\n"
            "-A ZV6_ISOLATION -s fd08::/64 -d fd09::/64 -m comment --comment auto_peering_ipv6_p1_AtoB -j ACCEPT\n"
            "-A ZV6_ISOLATION -s fd09::/64 -d fd08::/64 -m comment --comment auto_peering_ipv6_p1_BtoA -j ACCEPT\n"
            "-A ZV6_ISOLATION -s fd08::/64 -d fd08::/64 -m comment --comment auto_intra_ipv6_office -j ACCEPT\n"
            "-A ZV6_ISOLATION -m set --match-set zov_vpn_nets6 src -m set --match-set zov_vpn_nets6 dst "
            "-m comment --comment auto_isolation_ipv6_ipset -j DROP\n");
  EXPECT_THAT(Shell("ipset list zov_vpn_nets6"), AllOf(HasSubstr("\nfd08::/64\n"), HasSubstr("\nfd09::/64\n")));

  // A network without IPv6 has no prefix and no accept; the drop stays.
  lab.IPv6 = false;
  lab.AddressIPv6 = Cidr::FromText("");
  SNetworks.SetNetwork(lab);
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  EXPECT_EQ(Shell("ip6tables -S ZV6_ISOLATION"),
            "-N ZV6_ISOLATION\n"
            "-A ZV6_ISOLATION -s fd08::/64 -d fd08::/64 -m comment --comment auto_intra_ipv6_office -j ACCEPT\n"
            "-A ZV6_ISOLATION -m set --match-set zov_vpn_nets6 src -m set --match-set zov_vpn_nets6 dst "
            "-m comment --comment auto_isolation_ipv6_ipset -j DROP\n");
  EXPECT_THAT(Shell("ipset list zov_vpn_nets6"), Not(HasSubstr("fd09::")));
}

}  // namespace
}  // namespace corvatel
