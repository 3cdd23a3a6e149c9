/*
 * Runs interface and route changes against an interfaces file in a test folder, with a recording
 * runner in place of real commands. A test calls an add, edit or delete function, checks the
 * Outcome, and reads the file back as records or as raw text. The fixture redirects the paths and
 * the runner, and clears the pre-edit backup before and after a test because that state lives
 * outside the fixture. Route tests also check which ip commands ran.
 */
#include "corvatel/host_networking/iface_editing.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/network_apply.h"
#include "support/recording_runner.h"
#include "unit/host_networking/host_network_folder.h"

namespace corvatel {
namespace {

using testing::HostNetworkFolder;
using testing::RecordingRunner;
using testing::ScopedHostRunner;

constexpr const char* kFile =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "\taddress 192.0.2.10/24\n"
    "\tgateway 192.0.2.1\n"
    "\tup ip route add 10.0.0.1 via 192.0.2.1\n"
    "\tup ip route add 10.0.0.10 via 192.0.2.1\n"
    "\n"
    "auto br0\n"
    "iface br0 inet manual\n"
    "\tbridge-ports eth1\n";

class IfaceEditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Write("interfaces", kFile);
    // The lambda reads live_routes_ when the command runs, so a test can still set the routes
    // after SetUp. Other ip commands get empty output.
    runner_.Install("ip", [this](const std::vector<std::string>& args, const std::string&) {
      return args == std::vector<std::string>{"-j", "route", "show"} ? live_routes_ : std::string();
    });
    ClearPreEditBackup();
  }
  void TearDown() override { ClearPreEditBackup(); }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    if (auto ifaces = ParseInterfacesFile()) {
      for (const NetIface& iface : *ifaces) names.push_back(iface.Name);
    }
    return names;
  }

  HostNetworkFolder host_;
  RecordingRunner runner_{{}};
  // Has to come after runner_, which it is built from. Members are destroyed in reverse order, so
  // the runner outlives it.
  ScopedHostRunner scoped_{runner_};
  std::string live_routes_ = "[]";
};

// The given name office gives way to eth0.100, built from the raw device and the ID. The duplicate
// check must use the built name, or the second add would pass.
TEST_F(IfaceEditingTest, VlanIsNamedAfterItsRawDeviceAndIdOnce) {
  NetIface vlan;
  vlan.Name = "office";
  vlan.Type = "vlan";
  vlan.Method = "manual";
  vlan.VlanRawDev = "eth0";
  vlan.VlanID = 100;
  EXPECT_TRUE(AddNetIface(vlan, false).IsDone());
  EXPECT_EQ(Names(), (std::vector<std::string>{"lo", "eth0", "br0", "eth0.100"}));

  Outcome again = AddNetIface(vlan, false);
  EXPECT_EQ(again.message(), "Interface eth0.100 already exists");
  EXPECT_EQ(again.kind(), Outcome::Kind::kRefused);
}

TEST_F(IfaceEditingTest, RefusedChangesLeaveTheFileAlone) {
  NetIface eth9;
  eth9.Method = "dhcp";
  EXPECT_EQ(EditNetIface("eth9", eth9, true).message(), "Interface not found: eth9");
  EXPECT_EQ(DeleteNetIface("eth0").message(), "Cannot delete physical interface: eth0");
  EXPECT_EQ(DeleteNetIface("dummy0").message(), "Interface not found in config: dummy0");
  // The hook list is new for br0 and the last argument is false, so the edit is refused on the
  // field up. The comparison at the end covers all four refusals.
  NetIface hooked;
  hooked.Method = "manual";
  hooked.BridgePorts = "eth1";
  hooked.Up = {"touch /root/owned"};
  EXPECT_EQ(EditNetIface("br0", hooked, false).field(), "up");
  EXPECT_EQ(host_.Read("interfaces"), kFile);
}

TEST_F(IfaceEditingTest, EditKeepsTheNameAndTheOtherInterfaces) {
  NetIface bridge;
  // The name passed to the call wins over the one in the record, so br0 keeps its name and its
  // place. Type is not set here and is read back as bridge.
  bridge.Name = "renamed";
  bridge.Method = "static";
  bridge.Address = "10.9.0.1/24";
  bridge.BridgePorts = "eth1 eth2";
  ASSERT_TRUE(EditNetIface("br0", bridge, false).IsDone());
  auto ifaces = ParseInterfacesFile();
  ASSERT_TRUE(ifaces);
  EXPECT_EQ(Names(), (std::vector<std::string>{"lo", "eth0", "br0"}));
  EXPECT_EQ((*ifaces)[2].Type, "bridge");
  EXPECT_EQ((*ifaces)[2].Address, "10.9.0.1/24");
  EXPECT_EQ((*ifaces)[1].Up.size(), 2u);
}

TEST_F(IfaceEditingTest, FirstEditTakesThePreEditBackupOfTheFileBeforeIt) {
  NetIface bridge;
  bridge.Method = "manual";
  bridge.BridgePorts = "eth3";
  ASSERT_TRUE(EditNetIface("br0", bridge, false).IsDone());
  const std::string backup = GetPreEditBackup();
  ASSERT_FALSE(backup.empty());
  // A second edit must keep the first backup. A fresh one would hold the file with eth3 in it, and
  // the text from before the first change would be lost.
  bridge.BridgePorts = "eth4";
  ASSERT_TRUE(EditNetIface("br0", bridge, false).IsDone());
  EXPECT_EQ(GetPreEditBackup(), backup);
  EXPECT_EQ(host_.Read(std::filesystem::path(backup).filename().string()), kFile);
}

TEST_F(IfaceEditingTest, DeletingARouteDropsOnlyLinesOfThatExactDestination) {
  ASSERT_TRUE(DeleteStaticRoute("10.0.0.1", "", "").IsDone());
  auto ifaces = ParseInterfacesFile();
  ASSERT_TRUE(ifaces);
  EXPECT_EQ((*ifaces)[1].Up, std::vector<std::string>{"ip route add 10.0.0.10 via 192.0.2.1"});
  ASSERT_EQ((*ifaces)[1].Routes.size(), 1u);
  EXPECT_EQ((*ifaces)[1].Routes[0].Destination, "10.0.0.10");
}

TEST_F(IfaceEditingTest, KernelRoutesAndBadDestinationsAreRefusedBeforeAnyCommand) {
  live_routes_ = R"([{"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel"}])";
  EXPECT_EQ(DeleteStaticRoute("192.0.2.0/24", "", "").message(), "Cannot delete interface route (managed by kernel)");
  Outcome bad = AddStaticRoute("10.0.0.0/8;reboot", "192.0.2.1", "", 0);
  EXPECT_EQ(bad.message(), "Invalid destination (use CIDR like 10.0.0.0/24)|destination");
  EXPECT_EQ(bad.field(), "destination");
  EXPECT_EQ(AddStaticRoute("default", "192.0.2.1", "", 0).message(), "Cannot add default route this way|destination");
  // Listing the live routes is an ip command too, but its first argument is -j. Adding or deleting
  // a route starts with route, so that word tells the two apart.
  for (const auto& run : runner_.Runs()) EXPECT_NE(run.args.at(0), "route") << "no route command ran";
}

TEST_F(IfaceEditingTest, AddedRouteIsPersistedOnItsDeviceOrTheInterfaceWithAGateway) {
  // Without a device the route goes to eth0, which has the gateway. With br0 named it goes there,
  // although br0 has no gateway.
  ASSERT_TRUE(AddStaticRoute("10.20.0.0/16", "192.0.2.1", "", 0).IsDone());
  ASSERT_TRUE(AddStaticRoute("10.30.0.0/16", "", "br0", 7).IsDone());
  auto ifaces = ParseInterfacesFile();
  ASSERT_TRUE(ifaces);
  EXPECT_EQ((*ifaces)[1].Routes.back().Destination, "10.20.0.0/16");
  EXPECT_EQ((*ifaces)[2].Up, std::vector<std::string>{"ip route add 10.30.0.0/16 dev br0 metric 7"});
}

TEST_F(IfaceEditingTest, RouteThatCannotBePersistedIsTakenOutAgain) {
  // No interface has a gateway now and the call names no device, so the route has no place in the
  // file. It is added live first, then deleted with the same arguments, so that no route stays
  // live that the file lacks.
  host_.Write("interfaces", "iface eth0 inet manual\n");
  Outcome change = AddStaticRoute("10.20.0.0/16", "192.0.2.1", "", 0);
  EXPECT_EQ(change.kind(), Outcome::Kind::kRefused) << "a host without a gateway interface is no server fault";
  EXPECT_EQ(change.message(), "Route not added: no suitable interface found for route");
  std::vector<std::vector<std::string>> commands;
  for (const auto& run : runner_.Runs()) commands.push_back(run.args);
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"route", "add", "10.20.0.0/16", "via", "192.0.2.1"},
                                                              {"route", "del", "10.20.0.0/16", "via", "192.0.2.1"}}));
}

TEST_F(IfaceEditingTest, AnInterfaceTheRecordsCannotHoldIsRefusedAndTheOthersStillChange) {
  // With two address lines in one stanza, rewriting eth2 from its single Address would lose the
  // second. An edit of br0 still works and carries both lines over.
  const std::string file = std::string(kFile) + "\niface eth2 inet static\n\taddress 10.2.0.1/24\n\taddress 10.2.1.1/24\n";
  host_.Write("interfaces", file);
  NetIface eth2;
  eth2.Method = "static";
  eth2.Address = "10.2.0.1/24";
  Outcome refused = EditNetIface("eth2", eth2, true);
  EXPECT_EQ(refused.kind(), Outcome::Kind::kRefused);
  EXPECT_EQ(refused.message(),
            "Interface eth2 cannot be changed here: its stanzas hold settings the panel cannot write back unchanged");
  EXPECT_EQ(host_.Read("interfaces"), file);

  NetIface bridge;
  bridge.Method = "manual";
  bridge.BridgePorts = "eth3";
  ASSERT_TRUE(EditNetIface("br0", bridge, false).IsDone());
  EXPECT_NE(host_.Read("interfaces").find("iface eth2 inet static\n\taddress 10.2.0.1/24\n\taddress 10.2.1.1/24\n"),
            std::string::npos);
}

TEST_F(IfaceEditingTest, ConcurrentChangesDoNotLoseEachOther) {
  std::vector<std::thread> threads;
  // The threads add eth0:0 to eth0:7. An add has to read the file, change it and write it back as
  // one step: if two overlapped, the later write would drop the other's alias and fewer than 11
  // names would remain.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      NetIface alias;
      alias.Name = "eth0:" + std::to_string(i);
      alias.Method = "static";
      alias.Address = "198.51.100." + std::to_string(i + 1) + "/24";
      EXPECT_TRUE(AddNetIface(alias, false).IsDone());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Names().size(), 3u + 8u);
}

TEST_F(IfaceEditingTest, NetplanHostIsReadOnly) {
  host_.Write("os-release", "NAME=\"Ubuntu\"\n");
  host_.Write("netplan/50-cloud.yaml", "network:\n  version: 2\n");
  runner_.Install("netplan", [](const auto&, const auto&) { return std::string(); });
  NetIface alias;
  alias.Name = "eth0:1";
  alias.Method = "manual";
  EXPECT_EQ(AddNetIface(alias, true).message(), kNetplanReadOnly);
  EXPECT_EQ(DeleteNetIface("br0").message(), kNetplanReadOnly);
  EXPECT_EQ(AddStaticRoute("10.20.0.0/16", "192.0.2.1", "", 0).message(), kNetplanReadOnly);
  EXPECT_EQ(host_.Read("interfaces"), kFile);
}

}  // namespace
}  // namespace corvatel
