// Routing numbers, the default-route reader and the command sequences of
// policy and upstream routing, against a runner that records the commands.
// The kernel's side of it is checked in tests/host/firewall/routing_test.cpp.
#include "corvatel/firewall/routing.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/host/live_network.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRun;
using testing::RecordingRunner;
using Command = std::vector<std::string>;

Network WithSections(const std::string& name, std::optional<std::string> wgPort,
                     std::optional<int64_t> ovpnPort) {
  Network nw;
  nw.Name = NetworkName::FromText(name);
  nw.Address = Cidr::FromText("10.8.0.0/24");
  if (wgPort) {
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    nw.WireGuard->ListenPort = Port::FromText(*wgPort);
    nw.WireGuard->InterfaceName = "wg" + *wgPort;
  }
  if (ovpnPort) {
    nw.OpenVPN.emplace();
    nw.OpenVPN->Enabled = true;
    nw.OpenVPN->Port = *ovpnPort;
  }
  return nw;
}

// The WireGuard mark is the listen port plus 20000 (51820 gives 71820) and the OpenVPN mark is the
// port plus 100000 (1194 gives 101194). A missing or unusable port counts as 51820 or 1194, and
// the OpenVPN device name uses that same fallback, so mark and device stay in step.
TEST(RoutingNumbersTest, MarksAndDevicesFollowThePorts) {
  struct Case {
    const char* name;
    std::optional<std::string> wgPort;
    std::optional<int64_t> ovpnPort;
    int64_t w;
    int64_t o;
    const char* ovpnDevice;
  };
  const Case cases[] = {
      {"both set", "51820", 1194, 71820, 101194, "ovpn1194"},
      {"other ports", "51821", 1200, 71821, 101200, "ovpn1200"},
      {"empty listen port", "", 1194, 71820, 101194, "ovpn1194"},
      {"listen port not a number", "port", 1194, 71820, 101194, "ovpn1194"},
      {"listen port 0", "0", 1194, 71820, 101194, "ovpn1194"},
      {"OpenVPN port 0", "51820", 0, 71820, 101194, "ovpn1194"},
      {"OpenVPN port below 0", "51820", -5, 71820, 101194, "ovpn1194"},
      {"no sections", std::nullopt, std::nullopt, 71820, 101194, "ovpn1194"},
  };
  for (const Case& c : cases) {
    Network nw = WithSections("n", c.wgPort, c.ovpnPort);
    EXPECT_EQ(WgPolicyMark(nw), c.w) << c.name;
    EXPECT_EQ(OvpnPolicyMark(nw), c.o) << c.name;
    EXPECT_EQ(OvpnDevName(nw), c.ovpnDevice) << c.name;
  }
}

TEST(PreferredDefaultRouteTest, TakesGatewayAndDeviceFromTheRouteTheKernelUses) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<DefaultGateway> expected;
  };
  const Case cases[] = {
      {"one route", "default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.7 metric 100 \n",
       DefaultGateway{"192.0.2.1", "eth0"}},
      {"lower metric listed last",
       "default via 192.0.2.1 dev eth0 metric 200 \ndefault via 198.51.100.1 dev eth1 metric 50 \n",
       DefaultGateway{"198.51.100.1", "eth1"}},
      {"equal metrics: the first listed",
       "default via 192.0.2.1 dev eth0 \ndefault via 198.51.100.1 dev eth1 \n",
       DefaultGateway{"192.0.2.1", "eth0"}},
      {"device-only route has no gateway", "default dev wgup0 scope link \n",
       DefaultGateway{"", "wgup0"}},
      {"a device-only route never lends its device to another's gateway",
       "default via 192.0.2.1 dev eth0 metric 10 \ndefault dev wgup0 scope link metric 20 \n",
       DefaultGateway{"192.0.2.1", "eth0"}},
      {"multipath: the first nexthop",
       "default proto static metric 1024 pref medium\n"
       "\tnexthop via fe80::1 dev eth0 weight 1 \n\tnexthop via fe80::2 dev eth1 weight 1 \n",
       DefaultGateway{"fe80::1", "eth0"}},
      {"gateway of another family", "default via inet6 fe80::1 dev eth0 \n",
       DefaultGateway{"fe80::1", "eth0"}},
      {"other route types are not default routes", "unreachable default metric 1 \n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto route = PreferredDefaultRoute(c.output);
    // This has to stop the test, not just record a failure, because the lines below read both
    // optionals. Rows that expect no route pass here and are skipped.
    ASSERT_EQ(route.has_value(), c.expected.has_value()) << c.name;
    if (!route) continue;
    EXPECT_EQ(route->gateway, c.expected->gateway) << c.name;
    EXPECT_EQ(route->device, c.expected->device) << c.name;
  }
}

// A store of networks and upstreams in a temporary data folder, and a host
// whose `ip route show default` answers as the test says.
class RoutingTest : public ::testing::Test {
 protected:
  // The folders are set before the stores are read, so that both load from the temporary
  // directory. Both stores outlive the test, and reading an empty folder is what gives each test
  // empty ones.
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "DEBUG";
    SNetworks.Read();
    SWgUpstreams.Read();
    SetDefaultRoute("default via 192.0.2.1 dev eth0 proto static \n");
  }
  void TearDown() override {
    // With the data gone, the two reads empty the shared stores for the next test. This runs
    // before the fixture's members are destroyed, so the settings still point at the temporary
    // folder.
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  // Replaces the runner's whole answer, not just the one for this command: anything else succeeds
  // with empty output. A test that needs other listings calls SetAnswer itself, and calling this
  // afterwards takes those listings away again.
  void SetDefaultRoute(std::string output) {
    runner_.SetAnswer([output](const RecordedRun& run) {
      if (run.program == "ip" && run.args == Command{"route", "show", "default"}) {
        return RecordingRunner::Succeeded(output);
      }
      return RecordingRunner::Succeeded("");
    });
  }

  // Stores an upstream tunnel; it gets the link "wgup0" (then wgup1...).
  static void StoreTunnel(const std::string& name) {
    WgUpstream tunnel;
    tunnel.Name = name;
    // A failed assertion here only leaves this helper; the calling test is marked as failed but
    // goes on.
    ASSERT_EQ(Said(SWgUpstreams.Insert(tunnel)), "success");
  }

  std::vector<Command> Commands() {
    std::vector<Command> commands;
    for (const RecordedRun& run : runner_.Runs()) commands.push_back(run.Command());
    return commands;
  }
  // Gives the input of the first iptables-restore since the runner was last cleared, or an empty
  // string if there was none. The rules are passed on standard input, so the command list alone
  // does not show them.
  std::string RestoreInput() {
    for (const RecordedRun& run : runner_.Runs()) {
      if (run.program == "iptables-restore") return run.stdin_data;
    }
    return "";
  }
  // The log grows through the whole test; clearing the runner forgets the commands but not these
  // lines.
  std::string Log() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // The order of these members matters: they are destroyed from last to first, so the host lets go
  // of the runner before the runner goes away, and the folder outlasts the settings that point
  // into it.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  RecordingRunner runner_{{"ip", "iptables", "iptables-restore"}};
  testing::ScopedHostRunner scoped_{runner_};
};

// "lo" stands in for the WireGuard device: it is the one link every host has.
Network OnLoopback(const std::string& name) {
  // The mark stays 71820 although the device is "lo", because it is worked out from the listen
  // port and not from the device name. The OpenVPN section is needed as well: without an enabled
  // one the WireGuard side adds nothing.
  Network nw = WithSections(name, "51820", 1194);
  nw.WireGuard->InterfaceName = "lo";
  return nw;
}

TEST_F(RoutingTest, WireGuardSideCleansUpThenMarksAndRoutesByItsTable) {
  Network nw = OnLoopback("office");
  SNetworks.SetNetwork(nw);
  EXPECT_EQ(Said(commitWireGuardPolicyRouting(nw)), "success");

  // Deleting first keeps a repeated commit from stacking a second copy of each rule. The mark on
  // the connection is copied back to later packets, and the fwmark rule then sends those to the
  // table of the same number. The new rules go in as one restore, and --noflush is what keeps
  // everybody else's mangle rules in place.
  EXPECT_THAT(Commands(),
              ElementsAre(
                  Command{"iptables", "-t", "mangle", "-D", "PREROUTING", "-i", "lo", "-j",
                          "CONNMARK", "--set-mark", "71820", "-m", "comment", "--comment",
                          "wg_connmark_office"},
                  Command{"iptables", "-t", "mangle", "-D", "PREROUTING", "-m", "connmark",
                          "--mark", "71820", "-j", "CONNMARK", "--restore-mark", "-m", "comment",
                          "--comment", "wg_restore_office"},
                  Command{"iptables", "-t", "mangle", "-D", "OUTPUT", "-m", "connmark", "--mark",
                          "71820", "-j", "CONNMARK", "--restore-mark", "-m", "comment",
                          "--comment", "wg_output_office"},
                  Command{"ip", "rule", "del", "fwmark", "71820", "table", "71820"},
                  Command{"ip", "route", "flush", "table", "71820"},
                  Command{"ip", "route", "show", "default"},
                  Command{"iptables-restore", "--noflush"},
                  Command{"ip", "rule", "add", "fwmark", "71820", "table", "71820", "priority", "10000"},
                  Command{"ip", "route", "add", "10.8.0.0/24", "dev", "lo", "table", "71820"},
                  Command{"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "eth0",
                          "table", "71820"}));
  EXPECT_EQ(RestoreInput(),
            "*mangle\n"
            "-A PREROUTING -i lo -j CONNMARK --set-mark 71820 -m comment --comment "
            "wg_connmark_office\n"
            "-A PREROUTING -m connmark --mark 71820 -j CONNMARK --restore-mark -m comment "
            "--comment wg_restore_office\n"
            "-A OUTPUT -m connmark --mark 71820 -j CONNMARK --restore-mark -m comment "
            "--comment wg_output_office\n"
            "COMMIT\n");
  EXPECT_THAT(Log(), HasSubstr("INFO: WireGuard policy routing set up: dev=lo mark=71820 "
                               "(0x1188c) table=71820 gw=192.0.2.1"));
}

// The tunnel's link (wgup0) is not on the machine that runs these tests:
// the table gets its closed default and waits for the connect, which the
// HTTP tests run with a real link.
TEST_F(RoutingTest, WireGuardUpstreamClosesThePolicyTableUntilItsLinkIsUp) {
  // On a machine that did have this link the commit would take the other branch, and the
  // expectations below would not apply.
  ASSERT_FALSE(InterfaceExists("wgup0"));
  StoreTunnel("tunnel");
  Network nw = OnLoopback("office");
  nw.Upstream = "tunnel";
  SNetworks.SetNetwork(nw);
  EXPECT_EQ(Said(commitWireGuardPolicyRouting(nw)), "success");
  // The metric is the largest a route can have (2^32 - 1), so a real default route added later
  // wins without this one being removed. Until then the traffic is rejected; with an empty table
  // the lookup would carry on to the main table and leave by the ordinary gateway.
  EXPECT_THAT(Commands(), Contains(Command{"ip", "route", "add", "unreachable", "default", "metric",
                                           "4294967295", "table", "71820"}));
  // A route on a link that does not exist would be refused by the kernel, so no command may name
  // it.
  for (const Command& command : Commands()) EXPECT_THAT(command, Not(Contains("wgup0")));
  EXPECT_THAT(Log(), HasSubstr("INFO: WireGuard policy routing: link wgup0 is down, table 71820 stays "
                               "closed until it connects"));
  EXPECT_THAT(Log(), HasSubstr("WireGuard policy routing (WG upstream): dev=lo mark=71820 "
                               "(0x1188c) table=71820 upstream=wgup0"));
}

// Each row lets the commit run its cleanup and then stop, which still counts as success: the
// reason goes to the log and not to the caller. The first row shows that the WireGuard side wants
// its marks only while OpenVPN is enabled too. Its empty logLine matches any log, so that row asks
// nothing of it.
TEST_F(RoutingTest, SideStopsWithItsReasonBeforeAddingAnything) {
  struct Case {
    const char* name;
    std::function<void(Network&)> change;
    const char* defaultRoute;
    const char* logLine;
  };
  const Case cases[] = {
      {"OpenVPN disabled: cleanup only", [](Network& nw) { nw.OpenVPN->Enabled = false; },
       "default via 192.0.2.1 dev eth0\n", ""},
      {"missing device", [](Network& nw) { nw.WireGuard->InterfaceName = "wg51820"; },
       "default via 192.0.2.1 dev eth0\n",
       "INFO: WireGuard policy routing: interface wg51820 not found, skipping"},
      {"no subnet", [](Network& nw) { nw.Address = Cidr::FromText(""); }, "default via 192.0.2.1 dev eth0\n",
       "ERROR: WireGuard policy routing: cannot determine subnet for office"},
      {"device-only default route", [](Network&) {}, "default dev eth0 scope link\n",
       "ERROR: WireGuard policy routing: cannot determine default gateway for office"},
      {"no default route", [](Network&) {}, "",
       "ERROR: WireGuard policy routing: cannot determine default gateway for office"},
  };
  for (const Case& c : cases) {
    // The commands of the row before must be dropped, or its flush would satisfy the check for
    // this row.
    runner_.Clear();
    SetDefaultRoute(c.defaultRoute);
    Network nw = OnLoopback("office");
    c.change(nw);
    SNetworks.SetNetwork(nw);
    EXPECT_EQ(Said(commitWireGuardPolicyRouting(nw)), "success");
    for (const Command& command : Commands()) {
      // This compares whole arguments, so it catches "ip rule add" and "ip route add". The marking
      // rules never appear as arguments, which is why iptables-restore is ruled out separately.
      EXPECT_THAT(command, Not(Contains("add"))) << c.name;
      EXPECT_NE(command.front(), "iptables-restore") << c.name;
    }
    // The old table is emptied even when nothing replaces it, so a network that can no longer be
    // routed keeps no outdated routes.
    EXPECT_THAT(Commands(), Contains(Command{"ip", "route", "flush", "table", "71820"})) << c.name;
    EXPECT_THAT(Log(), HasSubstr(c.logLine)) << c.name;
  }
}

TEST_F(RoutingTest, DisabledSideDoesNothingButItsForceCleanupStillRemoves) {
  Network nw = OnLoopback("office");
  nw.WireGuard->Enabled = false;
  SNetworks.SetNetwork(nw);
  EXPECT_EQ(Said(commitWireGuardPolicyRouting(nw)), "success");
  // The ordinary cleanup looks at Enabled just as the commit does, so once a side has been
  // switched off only the forced one can take its rules away.
  cleanupWireGuardPolicyRouting(nw);
  EXPECT_THAT(Commands(), ElementsAre());

  forceCleanupWireGuardPolicyRouting(nw);
  EXPECT_THAT(Commands(), Contains(Command{"ip", "rule", "del", "fwmark", "71820", "table",
                                           "71820"}));
  runner_.Clear();
  // Without the section there is no WireGuard side to remove, and even the forced cleanup issues
  // no command.
  nw.WireGuard.reset();
  forceCleanupWireGuardPolicyRouting(nw);
  EXPECT_THAT(Commands(), ElementsAre());
}

// As above, the tunnel's link is down here: the table is closed before the
// rule sends the subnet to it.
TEST_F(RoutingTest, UpstreamRoutingSendsTheSubnetThroughTheTunnel) {
  ASSERT_FALSE(InterfaceExists("wgup0"));
  StoreTunnel("tunnel");
  Network nw = WithSections("Default", "51820", std::nullopt);
  nw.Address = Cidr::FromText("10.9.0.0/24");
  nw.Upstream = "tunnel";
  SNetworks.SetNetwork(nw);
  EXPECT_EQ(Said(commitUpstreamRouting(nw)), "success");
  // The old rule is deleted by its table alone, so it goes even if the network's subnet has
  // changed since. The new one has priority 20000, behind the 10000 of the fwmark rule, so marked
  // packets are looked up in their policy table before the source address is considered.
  EXPECT_THAT(Commands(),
              ElementsAre(Command{"ip", "rule", "del", "table", "39329"},
                          Command{"ip", "route", "flush", "table", "39329"},
                          Command{"ip", "route", "add", "unreachable", "default", "metric", "4294967295",
                                  "table", "39329"},
                          Command{"ip", "rule", "add", "from", "10.9.0.0/24", "table", "39329",
                                  "priority", "20000"}));
  EXPECT_THAT(Log(), HasSubstr("INFO: Upstream routing: link wgup0 is down, table 39329 stays closed until "
                               "it connects"));
  EXPECT_THAT(Log(), HasSubstr("INFO: Upstream routing set up: network=Default upstream=tunnel "
                               "dev=wgup0 table=39329"));

  runner_.Clear();
  // An address is not the name of a stored tunnel, so there is nothing to route through. The
  // commit must still remove the rule and table from the time when the network used one.
  nw.Upstream = "192.0.2.7";
  SNetworks.SetNetwork(nw);
  EXPECT_EQ(Said(commitUpstreamRouting(nw)), "success");
  EXPECT_THAT(Commands(), ElementsAre(Command{"ip", "rule", "del", "table", "39329"},
                                      Command{"ip", "route", "flush", "table", "39329"}));
}

TEST_F(RoutingTest, ManyNetworksLoseTheirRoutingInAFixedNumberOfCommands) {
  StoreTunnel("tunnel");
  Network office = OnLoopback("office");
  Network branch = WithSections("branch", "51821", std::nullopt);
  branch.Address = Cidr::FromText("10.9.0.0/24");
  branch.Upstream = "tunnel";
  SNetworks.SetNetwork(office);
  SNetworks.SetNetwork(branch);
  // The host holds two of office's rules; a comment that only begins with
  // one of office's is another rule's.
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.program != "iptables") return RecordingRunner::Succeeded("");
    if (run.args == Command{"-t", "mangle", "-S", "PREROUTING"}) {
      return RecordingRunner::Succeeded(
          "-P PREROUTING ACCEPT\n"
          "-A PREROUTING -i lo -m comment --comment wg_connmark_office -j CONNMARK --set-xmark "
          "0x1188c/0xffffffff\n"
          "-A PREROUTING -i lo -m comment --comment wg_restore_office2 -j CONNMARK --set-xmark "
          "0x1188c/0xffffffff\n");
    }
    if (run.args == Command{"-t", "mangle", "-S", "OUTPUT"}) {
      return RecordingRunner::Succeeded(
          "-P OUTPUT ACCEPT\n"
          "-A OUTPUT -m connmark --mark 0x18b4a -m comment --comment ovpn_output_office -j "
          "CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff\n");
    }
    return RecordingRunner::Succeeded("");
  });
  cleanupNetworksRouting(SNetworks.GetNetworks());

  // Each chain is listed once, however many networks there are. Only rules that were found are
  // deleted, because a single failing -D makes iptables-restore reject the whole table. The ip
  // batch needs no such listing: with -force it carries on after a line that fails.
  EXPECT_THAT(Commands(), ElementsAre(Command{"iptables", "-t", "mangle", "-S", "PREROUTING"},
                                      Command{"iptables", "-t", "mangle", "-S", "OUTPUT"},
                                      Command{"iptables-restore", "--noflush"},
                                      Command{"ip", "-force", "-batch", "-"}));
  // The deletes are spelled the way the rules were added, with decimal marks, and not as the
  // listing prints them.
  EXPECT_EQ(RestoreInput(),
            "*mangle\n"
            "-D PREROUTING -i lo -j CONNMARK --set-mark 71820 -m comment --comment "
            "wg_connmark_office\n"
            "-D OUTPUT -m connmark --mark 101194 -j CONNMARK --restore-mark -m comment "
            "--comment ovpn_output_office\n"
            "COMMIT\n");
  const std::string branchTable = std::to_string(UpstreamRoutingTable("branch"));
  const std::string officeTable = std::to_string(UpstreamRoutingTable("office"));
  // The batch covers whatever a network could have set up, so office's upstream table is included
  // although it has no upstream. Branch has no OpenVPN section and therefore no line for such a
  // mark. It also comes first although office was stored before it.
  EXPECT_EQ(runner_.Runs().back().stdin_data,
            "rule del fwmark 71821 table 71821\nroute flush table 71821\n"
            "rule del table " + branchTable + "\nroute flush table " + branchTable + "\n"
            "rule del fwmark 71820 table 71820\nroute flush table 71820\n"
            "rule del fwmark 101194 table 101194\nroute flush table 101194\n"
            "rule del table " + officeTable + "\nroute flush table " + officeTable + "\n");

  // Nothing of theirs on the host: no restore at all.
  runner_.Clear();
  // This also replaces the listings above, so both chains now come back empty. The batch still
  // runs, since nothing has looked at which ip rules exist.
  SetDefaultRoute("");
  cleanupNetworksRouting(SNetworks.GetNetworks());
  EXPECT_THAT(Commands(), ElementsAre(Command{"iptables", "-t", "mangle", "-S", "PREROUTING"},
                                      Command{"iptables", "-t", "mangle", "-S", "OUTPUT"},
                                      Command{"ip", "-force", "-batch", "-"}));
}

// "Aa" and "BB" fold to the same hash, so to the same upstream table.
TEST_F(RoutingTest, NamesSharingATableNeverTearDownEachOther) {
  // The rest means something only while the two names share a table, so a change to the hash stops
  // the test here.
  ASSERT_EQ(UpstreamRoutingTable("Aa"), UpstreamRoutingTable("BB"));
  const std::string table = std::to_string(UpstreamRoutingTable("Aa"));
  StoreTunnel("tunnel");
  Network first = WithSections("Aa", "51820", std::nullopt);
  first.Upstream = "tunnel";
  Network second = WithSections("BB", "51821", std::nullopt);
  second.Address = Cidr::FromText("10.9.0.0/24");
  SNetworks.SetNetwork(first);
  SNetworks.SetNetwork(second);
  // BB has no upstream routing: its cleanup must leave Aa's rule and table.
  EXPECT_EQ(Said(commitUpstreamRouting(second)), "success");
  // The table number depends on the name alone, so without a look at the other stored networks
  // this would flush the table that "Aa" is using.
  cleanupUpstreamRouting(second);
  EXPECT_THAT(Commands(), ElementsAre());

  // With both on tunnels neither may route by the shared table.
  second.Upstream = "tunnel";
  SNetworks.SetNetwork(second);
  EXPECT_EQ(Said(commitUpstreamRouting(second)), "success");
  // Not even the usual cleanup may run here, because it would delete the rule and routes of the
  // other network.
  EXPECT_THAT(Commands(), ElementsAre());
  EXPECT_THAT(Log(), HasSubstr("ERROR: Upstream routing: table " + table +
                               " of BB is also claimed by Aa, skipping"));
}

TEST_F(RoutingTest, OpenVPNMarksStayApartFromWireGuardAndClientMarks) {
  // OpenVPN port 61820 once gave 71820, the W of listen port 51820; the
  // OpenVPN side's numbers now lie above every W and every client mark.
  Network own = OnLoopback("office");
  own.OpenVPN->Port = 61820;
  EXPECT_EQ(OvpnPolicyMark(own), 161820);
  // The result names the other claimant of a number, and nullopt means there is none. This network
  // is not in the store yet, so the question here is whether its own two sides collide.
  EXPECT_EQ(RoutingNumberRival(own, RoutingSide::kWireGuard, 71820, SNetworks), std::nullopt);

  Network first = OnLoopback("first");
  Network second = WithSections("second", "51900", 61820);
  second.Address = Cidr::FromText("10.9.0.0/24");
  SNetworks.SetNetwork(first);
  SNetworks.SetNetwork(second);
  // Now the possible rival is another stored network: "second" has OpenVPN port 61820, whose mark
  // of 161820 is well away from 71820.
  EXPECT_EQ(RoutingNumberRival(first, RoutingSide::kWireGuard, 71820, SNetworks), std::nullopt);
  // Even port 1 gives 100001, while the highest WireGuard mark is 65535 + 20000 = 85535, so the
  // two ranges cannot meet.
  for (int64_t port : {1, 1194, 6383, 65535}) {
    Network nw = WithSections("n", "51820", port);
    EXPECT_GT(OvpnPolicyMark(nw), 0xffff) << port;
  }
}

}  // namespace
}  // namespace corvatel
