// The VPN-subnet set and the IPv6 peering accepts against the real ipset
// and ip6tables of the sandbox host.
#include "corvatel/firewall/peering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
        "ip6tables -F; ip6tables -t mangle -F; ip6tables -t mangle -X; "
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

TEST_F(PeeringHostTest, CommitReplacesTheIPv6PeeringAccepts) {
  NetworkPeering peering{"p1", "office", "lab", true};
  ASSERT_EQ(Said(SPeerings.Add(peering)), "success");
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  std::string v6 = Shell("ip6tables -S FORWARD");
  EXPECT_THAT(v6, HasSubstr("-A FORWARD -i wg51820 -o wg51821 -m comment --comment peering_p1 "
                            "-j ACCEPT\n"));
  EXPECT_THAT(v6, HasSubstr("-A FORWARD -i wg51821 -o wg51820 -m comment --comment peering_p1 "
                            "-j ACCEPT\n"));
  EXPECT_EQ(std::count(v6.begin(), v6.end(), '\n'), 3) << v6;  // the policy line and two rules

  // Without IPv6 on one side there is nothing to accept.
  Network lab = *SNetworks.GetNetwork("lab");
  lab.IPv6 = false;
  SNetworks.SetNetwork(lab);
  EXPECT_EQ(Said(SPeerings.Commit()), "success");
  EXPECT_THAT(Shell("ip6tables -S FORWARD"), Not(HasSubstr("peering_")));
}

}  // namespace
}  // namespace corvatel
