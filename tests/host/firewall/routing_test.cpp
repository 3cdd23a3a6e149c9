// Policy and upstream routing against the real iptables and ip of the
// sandbox: veth links stand in for the WireGuard, OpenVPN, upstream and
// uplink devices, and every check reads the kernel's state back.
#include "corvatel/firewall/routing.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"
#include "host/links.h"
#include "support/sample_network.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/shell.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::AddLink;
using testing::AddWireGuardLink;
using testing::AddUplink;
using testing::Shell;
using testing::WireGuardNetwork;

std::string Mangle() { return Shell("iptables-save -t mangle | grep -- '^-A'"); }
std::string Rules() { return Shell("ip rule show"); }
std::string Table(const std::string& number) { return Shell("ip route show table " + number); }

class RoutingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "INFO";
    SNetworks.Read();
    SWgUpstreams.Read();
    AddUplink("eth0", "192.0.2.2/24", "192.0.2.1");
    AddWireGuardLink("wg51820");
    AddLink("ovpn1194");
    AddWireGuardLink("wgup0");
    // The OpenVPN server gives its device an address in the subnet that the
    // WireGuard device already routes.
    Shell("ip address add 10.8.0.1/24 dev wg51820; ip address add 10.8.0.254/24 dev ovpn1194");
  }
  void TearDown() override {
    // Removing the links takes every route through them along.
    Shell("for l in eth0 wg51820 ovpn1194 wgup0; do ip link del $l; done 2>/dev/null");
    Shell("iptables -t mangle -F");
    Shell("ip rule show | cut -d: -f1 | grep -vx -e 0 -e 32766 -e 32767 |"
          " xargs -r -n1 ip rule del pref");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  static Network Office(const std::string& name = "office") {
    Network nw = WireGuardNetwork(name, "wg51820");
    nw.WireGuard->ListenPort = Port::FromText("51820");
    nw.OpenVPN.emplace();
    nw.OpenVPN->Enabled = true;
    nw.OpenVPN->Port = 1194;
    return nw;
  }

  // What the network firewall commit runs after refilling the chains.
  static void Commit(const Network& nw) {
    SNetworks.SetNetwork(nw);
    EXPECT_EQ(Said(commitWireGuardPolicyRouting(nw)), "success");
    EXPECT_EQ(Said(commitOpenVPNPolicyRouting(nw)), "success");
    EXPECT_EQ(Said(commitUpstreamRouting(nw)), "success");
  }

  static void StoreTunnel() {
    WgUpstream tunnel;
    tunnel.Name = "tunnel";
    ASSERT_EQ(Said(SWgUpstreams.Insert(tunnel)), "success");
    ASSERT_EQ(SWgUpstreams.Get("tunnel")->InterfaceName, "wgup0");
  }

  std::string Log() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(RoutingHostTest, EachSideMarksItsConnectionsAndRoutesThemByItsOwnTable) {
  Commit(Office());

  EXPECT_EQ(Mangle(),
            "-A PREROUTING -i wg51820 -m comment --comment wg_connmark_office -j CONNMARK "
            "--set-xmark 0x1188c/0xffffffff\n"
            "-A PREROUTING -m connmark --mark 0x1188c -m comment --comment wg_restore_office -j "
            "CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n"
            "-A PREROUTING -i ovpn1194 -m comment --comment ovpn_connmark_office -j CONNMARK "
            "--set-xmark 0x18b4a/0xffffffff\n"
            "-A PREROUTING -m connmark --mark 0x18b4a -m comment --comment ovpn_restore_office -j "
            "CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n"
            "-A OUTPUT -m connmark --mark 0x1188c -m comment --comment wg_output_office -j "
            "CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n"
            "-A OUTPUT -m connmark --mark 0x18b4a -m comment --comment ovpn_output_office -j "
            "CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n");
  EXPECT_THAT(Rules(), HasSubstr("10000:\tfrom all fwmark 0x1188c lookup 71820"));
  EXPECT_THAT(Rules(), HasSubstr("10000:\tfrom all fwmark 0x18b4a lookup 101194"));
  EXPECT_THAT(Table("71820"), HasSubstr("default via 192.0.2.1 dev eth0"));
  EXPECT_THAT(Table("71820"), HasSubstr("10.8.0.0/24 dev wg51820"));
  EXPECT_THAT(Table("101194"), HasSubstr("default via 192.0.2.1 dev eth0"));
  EXPECT_THAT(Table("101194"), HasSubstr("10.8.0.0/24 dev ovpn1194"));
  // The main table reaches the subnet through the WireGuard device alone.
  std::string main = Shell("ip route show 10.8.0.0/24");
  EXPECT_THAT(main, HasSubstr("dev wg51820"));
  EXPECT_THAT(main, Not(HasSubstr("ovpn1194")));
  EXPECT_THAT(Rules(), Not(HasSubstr("from 10.8.0.0/24")));

  // A second commit leaves one set of everything, each rule at the
  // priority the panel chose.
  const std::string mangle = Mangle(), rules = Rules();
  Commit(Office());
  EXPECT_EQ(Mangle(), mangle);
  EXPECT_EQ(Rules(), rules);

  forceCleanupWireGuardPolicyRouting(Office());
  forceCleanupOpenVPNPolicyRouting(Office());
  EXPECT_EQ(Mangle(), "");
  EXPECT_THAT(Rules(), Not(HasSubstr("fwmark")));
  EXPECT_EQ(Table("71820") + Table("101194"), "");
}

TEST_F(RoutingHostTest, TablesFollowTheNetworksUpstream) {
  StoreTunnel();
  Network nw = Office("Default");
  nw.Upstream = "tunnel";
  Commit(nw);
  EXPECT_THAT(Table("71820"), HasSubstr("default dev wgup0"));
  EXPECT_THAT(Table("101194"), HasSubstr("default dev wgup0"));
  // Table 39329 is numbered above the main table's rule (32766); its rule
  // still comes before it, so the subnet's traffic leaves through the
  // tunnel rather than the plain uplink.
  EXPECT_THAT(Rules(), HasSubstr("20000:\tfrom 10.8.0.0/24 lookup 39329"));
  EXPECT_EQ(Table("39329"), "default dev wgup0 scope link \nunreachable default metric 4294967295 \n");
  Shell("sysctl -qw net.ipv4.ip_forward=1");
  EXPECT_THAT(Shell("ip route get 198.51.100.7 from 10.8.0.5 iif wg51820"), HasSubstr("dev wgup0"));

  nw.Upstream = "192.0.2.2";
  Commit(nw);
  EXPECT_THAT(Table("71820"), HasSubstr("default via 192.0.2.1 dev eth0"));
  EXPECT_THAT(Table("101194"), HasSubstr("default via 192.0.2.1 dev eth0"));
  EXPECT_THAT(Rules(), Not(HasSubstr("lookup 39329")));
  EXPECT_EQ(Table("39329"), "");
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

TEST_F(RoutingHostTest, DisablingOpenVPNLeavesItsObjectsUntilTheForceCleanup) {
  Commit(Office());
  Network nw = Office();
  nw.OpenVPN->Enabled = false;
  Commit(nw);
  EXPECT_THAT(Mangle(), Not(HasSubstr("wg_")));
  EXPECT_THAT(Rules(), Not(HasSubstr("lookup 71820")));
  EXPECT_THAT(Rules(), HasSubstr("lookup 101194"));
  EXPECT_THAT(Table("101194"), HasSubstr("10.8.0.0/24 dev ovpn1194"));

  forceCleanupOpenVPNPolicyRouting(nw);
  EXPECT_EQ(Mangle(), "");
  EXPECT_THAT(Rules(), Not(HasSubstr("fwmark")));
}

TEST_F(RoutingHostTest, CleanupOfManyNetworksRemovesWhatEachOwnCleanupWould) {
  StoreTunnel();
  Network branch = WireGuardNetwork("branch", "wg51820", "10.9.0.0/24");
  branch.WireGuard->ListenPort = Port::FromText("51821");
  branch.Upstream = "tunnel";
  const std::string branchTable = std::to_string(UpstreamRoutingTable("branch"));
  Commit(Office());
  Commit(branch);
  ASSERT_THAT(Rules(), HasSubstr("lookup " + branchTable));
  // A rule under office's comment with words its cleanup does not name (a
  // mark changed behind the panel's back) stays, as it would with each
  // removal run alone, and keeps no other rule from leaving.
  Shell("iptables -t mangle -D OUTPUT -m connmark --mark 71820 -j CONNMARK --restore-mark"
        " -m comment --comment wg_output_office");
  Shell("iptables -t mangle -A OUTPUT -m connmark --mark 5 -j CONNMARK --restore-mark"
        " -m comment --comment wg_output_office");

  cleanupNetworksRouting(SNetworks.GetNetworks());
  EXPECT_EQ(Mangle(),
            "-A OUTPUT -m connmark --mark 0x5 -m comment --comment wg_output_office -j CONNMARK "
            "--restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n");
  EXPECT_THAT(Rules(), Not(HasSubstr("fwmark")));
  EXPECT_THAT(Rules(), Not(HasSubstr("lookup " + branchTable)));
  EXPECT_EQ(Table("71820") + Table("101194") + Table(branchTable), "");
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));

  // With nothing left to remove it finds nothing and says nothing.
  cleanupNetworksRouting(SNetworks.GetNetworks());
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

// "Aa" and "BB" fold to one upstream table number.
TEST_F(RoutingHostTest, OneNetworksCleanupNeverRemovesAnothersTable) {
  StoreTunnel();
  const std::string table = std::to_string(UpstreamRoutingTable("Aa"));
  ASSERT_EQ(table, std::to_string(UpstreamRoutingTable("BB")));
  Network first = Office("Aa");
  first.OpenVPN->Enabled = false;
  first.Upstream = "tunnel";
  Network second = Office("BB");
  second.Address = Cidr::FromText("10.9.0.0/24");
  second.WireGuard->InterfaceName = "wg51821";
  second.OpenVPN->Enabled = false;
  SNetworks.SetNetwork(second);
  Commit(first);

  // The other network's commit and the cleanup of its deletion.
  Commit(second);
  cleanupUpstreamRouting(second);
  EXPECT_THAT(Rules(), HasSubstr("from 10.8.0.0/24 lookup " + table));
  EXPECT_EQ(Table(table), "default dev wgup0 scope link \nunreachable default metric 4294967295 \n");
}

}  // namespace
}  // namespace corvatel
