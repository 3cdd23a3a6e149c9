// Traffic marks, the planned classes of a client, the tc command lines and
// the choice of the shaped devices, against a runner that records the
// commands. Real classes on real devices: tests/host/shaping/traffic_control_test.cpp.
#include "corvatel/shaping/traffic_control.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/upstreams.h"
#include "support/recording_runner.h"
#include "support/sample_network.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedRun;
using testing::RecordingRunner;
using testing::WireGuardNetwork;

// MangleMark adds the client's number to the offset of one direction and family and gives the sum
// as decimal text. Numbers up to 16383 stay below the next offset: 5 becomes 16389 for IPv6 upload
// and 32773 for IPv4 download, and 16383 with the highest offset reaches 65535, the top of 16
// bits. Text that is not a number, or is empty, counts as 0, so "x1" leaves the bare offset 32768.
TEST(MangleMarkTest, AddsTheDirectionOffsetToTheClientMark) {
  struct Case {
    int64_t offset;
    const char* mangle;
    const char* mark;
  };
  const Case cases[] = {
      {kUploadIPv4MarkOffset, "5", "5"},         {kUploadIPv6MarkOffset, "5", "16389"},
      {kDownloadIPv4MarkOffset, "5", "32773"},   {kDownloadIPv6MarkOffset, "5", "49157"},
      {kDownloadIPv6MarkOffset, "16383", "65535"}, {kDownloadIPv4MarkOffset, "x1", "32768"},
      {kUploadIPv4MarkOffset, "", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MangleMark(c.offset, TrafficMark::FromText(c.mangle)), c.mark) << c.offset << " " << c.mangle;
  }
}

// The suffix puts the quiet flag into the compared text, so a command that gains or loses it fails
// the test just as a wrong word would.
std::vector<std::string> Lines(const std::vector<TcCommand>& commands) {
  std::vector<std::string> lines;
  for (const TcCommand& command : commands) {
    lines.push_back(command.line + (command.quiet ? " (quiet)" : ""));
  }
  return lines;
}

// tc reads the minor part of a class id as hexadecimal but takes a filter handle in decimal, so
// one mark has two spellings: 5 + 32768 = 32773 is handle 32773 and class 1:8005. If the two
// drifted apart, marked packets would be sent to a class that does not exist.
TEST(TcCommandTest, ClassIdIsTheMarkInHexAndTheFilterHandleTheMarkInDecimal) {
  struct Case {
    int64_t offset;
    const char* mangle;
    const char* classId;
    const char* handle;
  };
  const Case cases[] = {
      {kUploadIPv4MarkOffset, "5", "1:5", "5"},
      {kUploadIPv6MarkOffset, "5", "1:4005", "16389"},
      {kDownloadIPv4MarkOffset, "5", "1:8005", "32773"},
      {kDownloadIPv6MarkOffset, "5", "1:c005", "49157"},
      {kDownloadIPv6MarkOffset, "16383", "1:ffff", "65535"},
  };
  for (const Case& c : cases) {
    tcRule r{"eth0", c.offset, "10", TrafficMark::FromText(c.mangle)};
    const std::string id = c.classId;
    const std::string handle = c.handle;
    // The class comes before the filter whose flowid points to it.
    EXPECT_THAT(Lines(addRule(r)),
                ElementsAre("class add dev eth0 parent 1: classid " + id + " htb rate 10mbit",
                            "filter add dev eth0 parent 1: prio 1 handle " + handle +
                                " fw flowid " + id));
    // A new rate needs the class command alone: the filter depends on the mark, which stays the
    // same.
    EXPECT_THAT(Lines(changeRule(r)),
                ElementsAre("class change dev eth0 parent 1: classid " + id + " htb rate 10mbit"));
    // Removal runs in the opposite order to adding, because the kernel refuses to delete an HTB
    // class while a filter still refers to it. Both commands are quiet, since the rule may not be
    // there at all.
    EXPECT_THAT(Lines(deleteRule(r)),
                ElementsAre("filter del dev eth0 parent 1: prio 1 handle " + handle +
                                " fw flowid " + id + " (quiet)",
                            "class del dev eth0 parent 1: classid " + id + " (quiet)"));
  }
}

// Rule values are pasted into a line of tc words, so a blank in a device name would turn into
// extra arguments. CheckTcRule answers with a reason, and addRule and deleteRule then give no
// commands at all, so a bad rule is dropped whole and not half applied. Each case spoils one value
// and keeps the others valid.
TEST(TcCommandTest, RuleWithAValueThatCannotReachTcIsRefused) {
  struct Case {
    const char* name;
    tcRule rule;
  };
  const Case cases[] = {
      {"device with a blank", {"eth0 root", 0, "10", TrafficMark::FromText("5")}},
      {"device with a shell character", {"eth0;reboot", 0, "10", TrafficMark::FromText("5")}},
      {"empty device", {"", 0, "10", TrafficMark::FromText("5")}},
      {"rate 0", {"eth0", 0, "0", TrafficMark::FromText("5")}},
      {"rate above 10000", {"eth0", 0, "10001", TrafficMark::FromText("5")}},
      {"rate with a unit", {"eth0", 0, "10mbit", TrafficMark::FromText("5")}},
      {"mark 0", {"eth0", 0, "10", TrafficMark::FromText("0")}},
      {"mark above 16383", {"eth0", 0, "10", TrafficMark::FromText("16384")}},
      {"mark not a number", {"eth0", 0, "10", TrafficMark::FromText("five")}},
      {"offset of no direction", {"eth0", 7, "10", TrafficMark::FromText("5")}},
  };
  for (const Case& c : cases) {
    EXPECT_NE(CheckTcRule(c.rule), "") << c.name;
    EXPECT_THAT(addRule(c.rule), IsEmpty()) << c.name;
    EXPECT_THAT(deleteRule(c.rule), IsEmpty()) << c.name;
  }
  // The upper limits are inclusive: rate 10000 and mark 16383 pass where 10001 and 16384 are
  // refused. A dot in the device name, as VLAN devices have, is accepted too.
  EXPECT_EQ(CheckTcRule({"eth0.10", kDownloadIPv6MarkOffset, "10000", TrafficMark::FromText("16383")}), "");
}

// An enabled client with mark 5 and no network. That is enough for the free buildRules, which is
// handed the devices; tests that go through TC must also set NetworkName, as the devices are
// looked up from it.
Client Limited(const std::string& up, const std::string& down) {
  Client client;
  client.Name = ClientName::FromText("alice");
  client.Mangle = TrafficMark::FromText("5");
  client.Status = ClientStatus::Enabled();
  client.BUpload = Bandwidth::FromText(up);
  client.BDownload = Bandwidth::FromText(down);
  return client;
}

// Writes each rule as "device mark rate" with the offset already added, so "eth0 16389 10" can be
// told from "eth0 5 10" as IPv6 upload. The order of the rules is kept and is therefore part of
// what is compared.
std::vector<std::string> Plan(const std::vector<tcRule>& rules) {
  std::vector<std::string> plan;
  for (const tcRule& r : rules) {
    plan.push_back(r.dev + " " + MangleMark(r.offset, r.mangle) + " " + r.rate);
  }
  return plan;
}

// A queue shapes what leaves a device, so upload is limited where it leaves the host and download
// on the device that leads to the client. Every device gets an IPv4 rule followed by an IPv6 rule,
// and all uploads come before the downloads. A rate of 0 or an empty one plans nothing for that
// direction.
TEST(BuildRulesTest, PlansUploadOnTheWayOutAndDownloadOnTheWayIn) {
  ClientInterfaces wg{.wgIf = "wg0", .gwIfs = {"eth0"}};
  ClientInterfaces both{.wgIf = "wg0", .ovpnIf = "ovpn1194", .gwIfs = {"eth0"}, .ikev2 = true};
  // IKEv2 brings no device of its own here, so its download is shaped on the gateways. Upload and
  // download then share eth0 and eth1, and it is the different marks, 5 against 32773, that keep
  // their classes apart.
  ClientInterfaces ikev2Only{.gwIfs = {"eth0", "eth1"}, .ikev2 = true};
  ClientInterfaces tunnel{.wgIf = "wg0", .gwIfs = {"eth0"}, .upstreamIf = "wgup0"};
  // An upload device alone is not enough: without WireGuard, OpenVPN or IKEv2 the plan stays empty
  // even with an upload rate of 10.
  ClientInterfaces none{.gwIfs = {"eth0"}, .upstreamIf = "wgup0"};
  struct Case {
    const char* name;
    Client client;
    ClientInterfaces ifs;
    std::vector<std::string> plan;
  };
  const Case cases[] = {
      {"upload on the gateway, download on WireGuard",
       Limited("10", "20"),
       wg,
       {"eth0 5 10", "eth0 16389 10", "wg0 32773 20", "wg0 49157 20"}},
      {"upload 0 plans no upload", Limited("0", "20"), wg, {"wg0 32773 20", "wg0 49157 20"}},
      {"empty download plans no download", Limited("10", ""), wg, {"eth0 5 10", "eth0 16389 10"}},
      {"both 0 plan nothing", Limited("0", "0"), wg, {}},
      {"download on WireGuard, OpenVPN, then each gateway with IKEv2",
       Limited("0", "20"),
       both,
       {"wg0 32773 20", "wg0 49157 20", "ovpn1194 32773 20", "ovpn1194 49157 20", "eth0 32773 20",
        "eth0 49157 20"}},
      {"IKEv2 alone shapes download on the gateways",
       Limited("10", "20"),
       ikev2Only,
       {"eth0 5 10", "eth0 16389 10", "eth1 5 10", "eth1 16389 10", "eth0 32773 20",
        "eth0 49157 20", "eth1 32773 20", "eth1 49157 20"}},
      {"a tunnel takes the upload instead of the gateway",
       Limited("10", "0"),
       tunnel,
       {"wgup0 5 10", "wgup0 16389 10"}},
      {"no protocol on: nothing, not even upload", Limited("10", "20"), none, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plan(buildRules(c.client, c.ifs)), c.plan) << c.name;
  }
}

// A store and a host whose `ip` and `tc` answer as the test says.
class TrafficControlTest : public ::testing::Test {
 protected:
  // The folders are set before the stores are read, so that SNetworks and SWgUpstreams, which are
  // shared by all tests, load from this test's own folder. The DEBUG level is needed because
  // command failures are logged at that level. The routes are merely prepared here: TC learns of
  // eth0 when a test calls GetIpInterfaces.
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "DEBUG";
    SNetworks.Read();
    SWgUpstreams.Read();
    SetRoutes("default via 192.0.2.1 dev eth0 \n", "");
  }
  // TC and the stores outlive the fixture, so what the test left in them is replaced: first the
  // devices, by a read that finds no routes, then the stores, read again once the data folder is
  // gone. This runs while runner_ is still installed.
  void TearDown() override {
    SetRoutes("", "");
    TC.GetIpInterfaces();
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  void SetRoutes(std::string v4, std::string v6) {
    // The lambda keeps copies of both texts because it is called long after this function has
    // returned. Programs other than ip succeed without output, so tc runs count as successful
    // unless a test sets another answer.
    runner_.SetAnswer([v4, v6](const RecordedRun& run) {
      if (run.program != "ip") return RecordingRunner::Succeeded("");
      return RecordingRunner::Succeeded(run.args.front() == "-6" ? v6 : v4);
    });
  }

  // What the tc runs were given, one line per command.
  std::vector<std::string> TcInput() {
    std::vector<std::string> lines;
    for (const RecordedRun& run : runner_.Runs()) {
      if (run.program != "tc") continue;
      // The commands travel on standard input, and -force makes tc go on after a failing line;
      // without it one existing class would stop the rest of the batch. Checking it here covers
      // each test that reads the input.
      EXPECT_THAT(run.args, ElementsAre("-force", "-batch", "-"));
      for (const std::string& line : SplitLines(run.stdin_data)) lines.push_back(line);
    }
    return lines;
  }
  // A line counts once its newline is found: "a\nb\n" gives a and b, while "a\nb" gives a alone. A
  // batch whose last command lacks its newline would thus show up as a missing command.
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  std::string Log() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // Declared first and so destroyed last, after the settings that point into it.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  // The list names the programs the runner can find; one left out is reported as not installed.
  RecordingRunner runner_{{"ip", "tc"}};
  // Must follow runner_, which it refers to, so that it is destroyed before it.
  testing::ScopedHostRunner scoped_{runner_};
};

// The lowest metric wins, not the first line: 100 on eth1 beats 200 on eth0. The IPv4 device comes
// before the IPv6 one, and a device serving both is listed once. A device-only route has no
// gateway address, so the name has to be found by the word dev and not by its position.
TEST_F(TrafficControlTest, GatewayDeviceIsTheDefaultRouteTheKernelUses) {
  struct Case {
    const char* name;
    const char* v4;
    const char* v6;
    std::vector<std::string> devices;
  };
  const Case cases[] = {
      {"one route per family", "default via 192.0.2.1 dev eth0 \n",
       "default via fe80::1 dev eth1 metric 1024 pref medium\n", {"eth0", "eth1"}},
      {"several routes: the lowest metric",
       "default via 192.0.2.1 dev eth0 metric 200 \ndefault via 198.51.100.1 dev eth1 metric 100 \n",
       "", {"eth1"}},
      {"device-only route", "default dev wgup0 scope link \n", "", {"wgup0"}},
      {"the same device in both families counts once", "default via 192.0.2.1 dev eth0 \n",
       "default via fe80::1 dev eth0 metric 1024\n", {"eth0"}},
      {"IPv6 alone", "", "default via fe80::1 dev eth1 metric 1024\n", {"eth1"}},
      {"no default route", "", "", {}},
  };
  for (const Case& c : cases) {
    SetRoutes(c.v4, c.v6);
    // The cases share one TC, so each read must replace the earlier devices. The last case relies
    // on it: an answer without routes empties the list that held eth1.
    TC.GetIpInterfaces();
    EXPECT_EQ(TC.GatewayDevices(), c.devices) << c.name;
  }
}

// An ip that cannot be run differs from an ip that reports no routes: the latter empties the
// devices, the former keeps the eth0 read before and logs an error.
TEST_F(TrafficControlTest, MissingIpLeavesTheDevicesAsTheyWere) {
  TC.GetIpInterfaces();
  RecordingRunner without_ip{{"tc"}};
  SetHostRunner(&without_ip);
  TC.GetIpInterfaces();
  // runner_ must be back before the test ends, as TearDown runs ip again and without_ip is gone by
  // then.
  SetHostRunner(&runner_);
  EXPECT_EQ(TC.IPv4Interface(), "eth0");
  EXPECT_THAT(Log(), HasSubstr("ERROR: Package not found: ip"));
}

// Networks a and b share one tunnel. Its device is listed at a's turn, after a's own links and
// before wg51821, and b does not add it again. A second root on the same device would be refused
// by the kernel.
TEST_F(TrafficControlTest, ShapedDevicesAreGatewaysThenEachNetworksLinksAndTunnelsOnce) {
  WgUpstream tunnel;
  tunnel.Name = "tunnel";
  // The device name wgup0 is not set here; it comes from the store. The networks refer to the
  // tunnel by its Name.
  ASSERT_EQ(Said(SWgUpstreams.Insert(tunnel)), "success");
  Network a = WireGuardNetwork("a", "wg51820");
  a.OpenVPN.emplace();
  a.OpenVPN->Enabled = true;
  a.OpenVPN->Port = 1194;
  a.Upstream = "tunnel";
  Network b = WireGuardNetwork("b", "wg51821");
  b.Upstream = "tunnel";
  Network c = WireGuardNetwork("c", "wg51822");
  // The interface name stays set, so wg51822 would turn up in the commands if the name were used
  // without looking at Enabled.
  c.WireGuard->Enabled = false;
  c.OpenVPN.emplace();
  c.OpenVPN->Enabled = true;  // port 0: no device
  for (const Network& nw : {a, b, c}) SNetworks.SetNetwork(nw);
  TC.GetIpInterfaces();
  EXPECT_EQ(Said(TC.AddAllInterface()), "success");
  EXPECT_EQ(Said(TC.DeleteAllInterface()), "success");
  EXPECT_THAT(TcInput(), ElementsAre("qdisc add dev eth0 root handle 1: htb default 0",
                                     "qdisc add dev wg51820 root handle 1: htb default 0",
                                     "qdisc add dev ovpn1194 root handle 1: htb default 0",
                                     "qdisc add dev wgup0 root handle 1: htb default 0",
                                     "qdisc add dev wg51821 root handle 1: htb default 0",
                                     "qdisc del dev eth0 root", "qdisc del dev wg51820 root",
                                     "qdisc del dev ovpn1194 root", "qdisc del dev wgup0 root",
                                     "qdisc del dev wg51821 root"));
}

TEST_F(TrafficControlTest, ClientClassesComeFromItsNetwork) {
  SNetworks.SetNetwork(WireGuardNetwork("office", "wg51820"));
  TC.GetIpInterfaces();
  Client client = Limited("10", "20");
  client.NetworkName = NetworkName::FromText("office");
  EXPECT_EQ(Plan(TC.buildRules(client)),
            (std::vector<std::string>{"eth0 5 10", "eth0 16389 10", "wg51820 32773 20",
                                      "wg51820 49157 20"}));
  // With an unknown network even the gateways are left out, so no upload is planned for the client
  // either.
  client.NetworkName = NetworkName::FromText("elsewhere");
  EXPECT_THAT(TC.buildRules(client), IsEmpty());
  EXPECT_THAT(TC.collectClientInterfaces(client).gwIfs, IsEmpty());
}

TEST_F(TrafficControlTest, AddAllSpeedLimitIsOneRunAndPassesOverDisabledClients) {
  Network nw = WireGuardNetwork("office", "wg51820");
  Client on = Limited("0", "20");
  on.Name = ClientName::FromText("alice");
  on.NetworkName = NetworkName::FromText("office");
  Client off = Limited("0", "30");
  off.Name = ClientName::FromText("bob");
  off.Mangle = TrafficMark::FromText("6");
  off.Status = ClientStatus::Disabled();
  off.NetworkName = NetworkName::FromText("office");
  nw.Clients = {{on.Name.Text(), on}, {off.Name.Text(), off}};
  SNetworks.SetNetwork(nw);
  TC.GetIpInterfaces();
  // Drops the ip runs made by GetIpInterfaces, so that the count of 1 below is about tc alone.
  runner_.Clear();
  EXPECT_EQ(Said(TC.AddAllSpeedLimit()), "success");
  EXPECT_THAT(TcInput(),
              ElementsAre("class add dev wg51820 parent 1: classid 1:8005 htb rate 20mbit",
                          "filter add dev wg51820 parent 1: prio 1 handle 32773 fw flowid 1:8005",
                          "class add dev wg51820 parent 1: classid 1:c005 htb rate 20mbit",
                          "filter add dev wg51820 parent 1: prio 1 handle 49157 fw flowid 1:c005"));
  EXPECT_EQ(runner_.Runs().size(), 1u);
  // The last status names bob, who is disabled: a client is announced before it is passed over.
  EXPECT_EQ(PanelStatus.Status(), "Loading (Traffic control Adding a speed limit...bob)");
}

// Both an empty mark and one just above 16383 are refused, on adding as on deleting. The answer is
// still success, and the log is where the client is named.
TEST_F(TrafficControlTest, ClientWithoutAValidMarkGetsNoClassesAndOneLine) {
  SNetworks.SetNetwork(WireGuardNetwork("office", "wg51820"));
  TC.GetIpInterfaces();
  runner_.Clear();
  Client client = Limited("10", "20");
  client.NetworkName = NetworkName::FromText("office");
  client.Mangle = TrafficMark::FromText("");
  EXPECT_EQ(Said(TC.CommitAddSpeedLimit(client)), "success");
  client.Mangle = TrafficMark::FromText("16384");
  EXPECT_EQ(Said(TC.CommitDeleteSpeedLimit(client)), "success");
  EXPECT_THAT(TcInput(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("ERROR: tc: client alice has no valid traffic mark, speed limit "
                               "not set"));
}

TEST_F(TrafficControlTest, FailuresAreLoggedPerCommandLikeSingleRuns) {
  // The whole batch has one exit status, so the failing commands must be read from the output. tc
  // ends the words of each failure with "Command failed -:N", where N counts input lines from 1,
  // and N leads back to the command and its quiet flag.
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.program != "tc") return RecordingRunner::Succeeded("");
    return RecordingRunner::Failed(1,
                                   "RTNETLINK answers: File exists\nCommand failed -:1\n"
                                   "Error: Specified qdisc kind is unknown.\n"
                                   "Command failed -:2\n"
                                   "RTNETLINK answers: Operation not permitted\n"
                                   "Command failed -:3\n");
  });
  // Only the failure worth a line is answered: the class exists already,
  // and the quiet removal's failure is expected.
  EXPECT_EQ(Said(tcExec({{"class add dev eth0 parent 1: classid 1:5 htb rate 1mbit"},
                         {"qdisc add dev eth0 root handle 1: htb default 0"},
                         {"qdisc del dev eth0 root", /*quiet=*/true}})),
            "tc qdisc add dev eth0 root handle 1: htb default 0: Error: Specified qdisc kind is unknown.");
  std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("classid 1:5")));
  // The failure is told as if the command had been run by itself, with the program's path and
  // without a trace of the batch.
  EXPECT_THAT(log, HasSubstr("DEBUG: tc: /fake/bin/tc qdisc add dev eth0 root handle 1: htb "
                             "default 0 => Error: Specified qdisc kind is unknown.\n"));
  EXPECT_THAT(log, Not(HasSubstr("qdisc del")));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// HTB warns of a fast class's quantum before the next command's words; a
// run whose only failures are a class or root that exists already (this tc
// says "Exclusivity flag on" for a root) and a device that is not there
// succeeded.
TEST_F(TrafficControlTest, WarningsAndMissingDevicesAreNoFailure) {
  runner_.SetAnswer([](const RecordedRun& run) {
    if (run.program != "tc") return RecordingRunner::Succeeded("");
    // A block of output can open with a warning, so its first line is not necessarily the cause.
    // In the first block the cause is "File exists", in the second the missing device, each after
    // a quantum warning.
    return RecordingRunner::Failed(1,
                                   "Warning: sch_htb: quantum of class 18003 is big. Consider r2q change.\n"
                                   "RTNETLINK answers: File exists\nCommand failed -:1\n"
                                   "Warning: sch_htb: quantum of class 1C003 is big. Consider r2q change.\n"
                                   "Cannot find device \"wg51820\"\nCommand failed -:2\n"
                                   "Error: Exclusivity flag on, cannot modify.\nCommand failed -:3\n");
  });
  EXPECT_EQ(Said(tcExec({{"class add dev eth0 parent 1: classid 1:8003 htb rate 9000mbit"},
                         {"class change dev wg51820 parent 1: classid 1:c003 htb rate 9000mbit"},
                         {"qdisc add dev eth0 root handle 1: htb default 0"}})),
            "success");
  EXPECT_THAT(Log(), Not(HasSubstr("ERROR")));
}

TEST_F(TrafficControlTest, MissingTcIsLoggedAndNothingRuns) {
  RecordingRunner without_tc{{"ip"}};
  SetHostRunner(&without_tc);
  EXPECT_EQ(Said(TC.CommitAddInterface("eth0")), "Package not found: tc");
  // An empty device name leaves nothing to do, and that is settled before tc is looked for: the
  // answer is success although tc is still missing.
  EXPECT_EQ(Said(TC.CommitAddInterface("")), "success");
  SetHostRunner(&runner_);
  EXPECT_THAT(without_tc.Runs(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("ERROR: Package not found: tc"));
}

}  // namespace
}  // namespace corvatel
