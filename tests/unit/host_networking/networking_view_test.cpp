/*
 * Checks how configured interfaces and live links merge into one list of rows, how a row without a
 * live link encodes to JSON, and how netplan text becomes interface records. The merge test builds
 * both inputs in memory and compares whole rows as strings, so order, type, flags and status are
 * checked together. The netplan test feeds one document at two indent widths and expects equal
 * records from both.
 */
#include "corvatel/host_networking/networking_view.h"

#include <gtest/gtest.h>

#include "corvatel/host_networking/netplan_view.h"

namespace corvatel {
namespace {

// Only the name and link type vary between links, so differences among unconfigured rows can come
// from nothing else.
LiveIfaceInfo Live(std::string name, std::string link_type = "ether") {
  LiveIfaceInfo info;
  info.Name = std::move(name);
  info.Status = "UP";
  info.MAC = "02:00:00:00:00:01";
  info.MTU = 1500;
  info.Addresses = {"192.0.2.10/24"};
  info.Type = std::move(link_type);
  return info;
}

// eth1.20, eth1:5 and vmbr0 differ only in name, so the name alone makes them vlan, alias and
// bridge. wg51820, ovpn1194 and lo:corvatel must give no row, while gre1 keeps one despite sharing
// the link type "none" with the first two.
TEST(MergeNetworkingView, ConfiguredRowsFirstThenUnconfiguredLiveOnes) {
  NetIface eth0;
  eth0.Name = "eth0";
  eth0.Type = "eth";
  NetIface br1;
  br1.Name = "br1";
  br1.Type = "bridge";
  NetIface tun0;
  tun0.Name = "tun0";
  tun0.Type = "other";
  std::vector<NetIfaceView> rows =
      MergeNetworkingView({eth0, br1, tun0}, {Live("eth0"), Live("wg51820", "none"), Live("ovpn1194", "none"),
                                              Live("tun0", "none"), Live("eth1.20"), Live("eth1:5"), Live("vmbr0"),
                                              Live("gre1", "none"), Live("lo:corvatel", "loopback")});
  std::vector<std::string> seen;
  for (const NetIfaceView& row : rows) {
    // A flag adds its word only when set, so the exact comparison also proves the unset ones:
    // "eth0 eth managed UP" means not deletable.
    seen.push_back(row.Iface.Name + " " + row.Iface.Type + (row.Managed ? " managed" : "") +
                   (row.Deletable ? " deletable" : "") + " " + row.LiveStatus);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"eth0 eth managed UP", "br1 bridge managed deletable NOT_FOUND",
                                            "tun0 other managed UP", "eth1.20 vlan deletable UP",
                                            "eth1:5 alias deletable UP", "vmbr0 bridge UP", "gre1 other UP"}));
  // rows[1] is br1, which has no live link: its live MTU encodes as 0 and its live addresses as
  // null.
  Json missing = EncodeNetIfaceView(rows[1]);
  EXPECT_EQ(missing["live_mtu"], 0);
  EXPECT_TRUE(missing["live_addresses"].is_null());
  EXPECT_TRUE(missing["routes"].is_null());
  EXPECT_FALSE(missing.contains("up")) << "empty hook lists are left out";
}

TEST(ParseNetplanText, ReadsTwoAndFourBlankIndentationAlike) {
  for (const std::string& indent : {std::string("  "), std::string("    ")}) {
    auto level = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += indent;
      return text;
    };
    // The nameservers' own "addresses" key must not leak into the interface's addresses. br0 lists
    // eth1 in both a flow list and a block list, yet the expected ports are "eth1 eth2", with no
    // repeat.
    const std::string text = "network:\n" + level(1) + "version: 2\n" + level(1) + "ethernets:\n" + level(2) +
                             "eth0:\n" + level(3) + "addresses:\n" + level(4) + "- 192.0.2.5/24\n" + level(4) +
                             "- 2001:db8::5/64\n" + level(3) + "nameservers:\n" + level(4) + "addresses:\n" +
                             level(5) + "- 9.9.9.9\n" + level(3) + "routes:\n" + level(4) + "- to: default\n" +
                             level(5) + "via: 192.0.2.1\n" + level(1) + "bridges:\n" + level(2) + "br0:\n" +
                             level(3) + "interfaces: [eth1]\n" + level(3) + "interfaces:\n" + level(4) + "- eth1\n" +
                             level(4) + "- eth2\n" + level(3) + "parameters:\n" + level(4) + "stp: yes\n" +
                             level(1) + "vlans:\n" + level(2) + "vlan10:\n" + level(3) + "id: 10\n" + level(3) +
                             "link: eth0\n";
    std::vector<NetIface> ifaces = ParseNetplanText(text);
    // Stops the test here on a wrong count, since the checks below index up to ifaces[2].
    ASSERT_EQ(ifaces.size(), 3u) << "indent " << indent.size();
    EXPECT_EQ(ifaces[0].Name, "eth0");
    EXPECT_EQ(ifaces[0].Method, "static");
    EXPECT_EQ(ifaces[0].Address, "192.0.2.5/24");
    EXPECT_EQ(ifaces[0].Address6, "2001:db8::5/64");
    ASSERT_EQ(ifaces[0].Routes.size(), 1u);
    EXPECT_EQ(ifaces[0].Routes[0].Destination, "default");
    EXPECT_EQ(ifaces[0].Routes[0].Gateway, "192.0.2.1");
    EXPECT_EQ(ifaces[1].Type, "bridge");
    EXPECT_EQ(ifaces[1].BridgePorts, "eth1 eth2");
    EXPECT_EQ(ifaces[1].BridgeSTP, "on");
    EXPECT_EQ(ifaces[2].Type, "vlan");
    EXPECT_EQ(ifaces[2].VlanID, 10);
    EXPECT_EQ(ifaces[2].VlanRawDev, "eth0");
  }
}

}  // namespace
}  // namespace corvatel
