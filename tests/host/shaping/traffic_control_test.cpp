// Shaping against the real tc of the sandbox on veth links. This kernel has
// no `fw` classifier: the filters reach tests/sandbox/fakebin/tc, which
// records them, and are checked in its record.
#include "corvatel/shaping/traffic_control.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"
#include "host/fake_tools.h"
#include "host/links.h"
#include "support/recording_runner.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AddLink;
using testing::AddWireGuardLink;
using testing::AddUplink;
using testing::FakeCall;

using testing::Shell;

// Without statistics asked for, tc prints one line per class, so the text serves both for
// substring checks and, through Lines, for counting classes.
std::string Classes(const std::string& dev) { return Shell("tc class show dev " + dev); }

// Counts line feeds, so a last line without one would not be counted. The output of tc ends each
// class line with a feed: two classes give 2, empty text gives 0.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Builds the exact argument list the fake tc should have recorded. The handle is the packet mark
// in decimal, while the minor number in classId is hexadecimal: handle 16389 is 0x4005 and goes
// with class 1:4005.
FakeCall Filter(const std::string& op, const std::string& dev, const std::string& handle,
                const std::string& classId) {
  return {"tc", "filter", op, "dev", dev, "parent", "1:", "prio", "1", "handle",
          handle, "fw", "flowid", classId};
}

class TrafficControlHostTest : public ::testing::Test {
 protected:
  // The settings point at the temporary folder before the stores are read, so the networks and
  // upstreams come from there and not from the host's data.
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    // At this level the tests that expect an empty log rule out debug messages too, not just
    // errors.
    Config.LogLevel = "DEBUG";
    SNetworks.Read();
    SWgUpstreams.Read();
    AddUplink("eth0", "192.0.2.2/24", "192.0.2.1");
    AddWireGuardLink("wg51820");

    Network office;
    office.Name = NetworkName::FromText("office");
    office.Address = Cidr::FromText("10.8.0.0/24");
    office.WireGuard.emplace();
    office.WireGuard->Enabled = true;
    office.WireGuard->InterfaceName = "wg51820";
    // Each client has its own mark, so a class made by mistake for bob or carol would show up
    // under minor 6 or 7 and raise the line count.
    office.Clients = {{"alice", Member("alice", "5", "enable", "10", "20")},
                      {"bob", Member("bob", "6", "disable", "10", "20")},
                      {"carol", Member("carol", "7", "enable", "0", "0")}};
    SNetworks.SetNetwork(office);
    // Comes last, so that tool calls made while the fixture was built do not appear in the record
    // a test compares.
    testing::ClearFakeCalls();
  }
  // The links go first, then TC looks up the gateways again and so does not keep devices of this
  // test. The stores are read once more after the data folder is gone. The shell hides errors
  // because eth1 exists in one test only.
  void TearDown() override {
    Shell("for l in eth0 eth1 wg51820; do ip link del $l; done 2>/dev/null");
    TC.GetIpInterfaces();
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  // The upload limit shapes the gateway device and the download limit the network's own link. The
  // network name has to match the one stored in SetUp, which ties the client to wg51820.
  static Client Member(const std::string& name, const std::string& mark, const std::string& status,
                       const std::string& up, const std::string& down) {
    Client client;
    client.Name = ClientName::FromText(name);
    client.Mangle = TrafficMark::FromText(mark);
    client.Status = ClientStatus::FromText(status);
    client.BUpload = Bandwidth::FromText(up);
    client.BDownload = Bandwidth::FromText(down);
    client.NetworkName = NetworkName::FromText("office");
    return client;
  }

  // The traffic-control row of the load-and-commit.
  static void Load() {
    // The order matters: the gateway devices must be known first, old roots are cleared before new
    // ones are made, and classes can only be added below an existing root 1:.
    TC.GetIpInterfaces();
    EXPECT_EQ(Said(TC.DeleteAllInterface()), "success");
    EXPECT_EQ(Said(TC.AddAllInterface()), "success");
    EXPECT_EQ(Said(TC.AddAllSpeedLimit()), "success");
  }

  std::string Log() {
    // A log that was never written reads as empty text, so comparing with "" passes both for a
    // missing and for an empty file.
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

TEST_F(TrafficControlHostTest, LoadPutsEachEnabledClientsClassesOnTheDevicesItsTrafficPasses) {
  Load();
  EXPECT_EQ(TC.GatewayDevices(), std::vector<std::string>{"eth0"});
  EXPECT_THAT(Shell("tc qdisc show dev eth0"), HasSubstr("qdisc htb 1: root"));
  EXPECT_THAT(Shell("tc qdisc show dev wg51820"), HasSubstr("qdisc htb 1: root"));
  // Mark 5 gives four minors: 5 and 0x4000 + 5 for upload over IPv4 and IPv6 on the gateway,
  // 0x8000 + 5 and 0xc000 + 5 for download on the network's link.
  std::string up = Classes("eth0");
  EXPECT_THAT(up, HasSubstr("class htb 1:5 root prio 0 rate 10Mbit ceil 10Mbit"));
  EXPECT_THAT(up, HasSubstr("class htb 1:4005 root prio 0 rate 10Mbit ceil 10Mbit"));
  std::string down = Classes("wg51820");
  EXPECT_THAT(down, HasSubstr("class htb 1:8005 root prio 0 rate 20Mbit ceil 20Mbit"));
  EXPECT_THAT(down, HasSubstr("class htb 1:c005 root prio 0 rate 20Mbit ceil 20Mbit"));
  // bob is disabled, carol has no limits: alice's classes are all there is.
  EXPECT_EQ(Lines(up), 2);
  EXPECT_EQ(Lines(down), 2);
  // ElementsAre also checks the order: upload before download, and IPv4 before IPv6 within each.
  // The handles are the class minors in decimal, for example 0x8005 = 32773.
  EXPECT_THAT(testing::ReadFakeCalls(),
              ElementsAre(Filter("add", "eth0", "5", "1:5"), Filter("add", "eth0", "16389", "1:4005"),
                          Filter("add", "wg51820", "32773", "1:8005"),
                          Filter("add", "wg51820", "49157", "1:c005")));

  // A second load starts from empty roots and ends where the first did.
  Load();
  EXPECT_EQ(Classes("eth0"), up);
  EXPECT_EQ(Classes("wg51820"), down);
  EXPECT_EQ(Log(), "");
}

TEST_F(TrafficControlHostTest, ClientChangesReachItsClasses) {
  Load();
  // Drops the four filters added by the load. The record compared below then holds deletions only,
  // which also shows that changing a limit leaves the filters alone.
  testing::ClearFakeCalls();
  // Only the download differs from the stored client, 30 instead of 20, so the class on wg51820
  // must change while the one on eth0 stays at 10Mbit.
  Client alice = Member("alice", "5", "enable", "10", "30");
  EXPECT_EQ(Said(TC.CommitChangeSpeedLimit(alice)), "success");
  EXPECT_THAT(Classes("wg51820"), HasSubstr("class htb 1:8005 root prio 0 rate 30Mbit"));
  EXPECT_THAT(Classes("eth0"), HasSubstr("class htb 1:5 root prio 0 rate 10Mbit"));
  EXPECT_EQ(Said(TC.CommitDeleteSpeedLimit(alice)), "success");
  EXPECT_EQ(Classes("eth0") + Classes("wg51820"), "");
  EXPECT_THAT(testing::ReadFakeCalls(),
              ElementsAre(Filter("del", "eth0", "5", "1:5"), Filter("del", "eth0", "16389", "1:4005"),
                          Filter("del", "wg51820", "32773", "1:8005"), Filter("del", "wg51820", "49157", "1:c005")));
  // Removing what is gone already is silent.
  EXPECT_EQ(Said(TC.CommitDeleteSpeedLimit(alice)), "success");
  EXPECT_EQ(Said(TC.CommitDeleteInterface("wg51820")), "success");
  EXPECT_EQ(Said(TC.CommitDeleteInterface("wg51820")), "success");
  // A link without a root of its own can still list the kernel's default qdisc, so the check is
  // that htb is gone, not that the output is empty.
  EXPECT_THAT(Shell("tc qdisc show dev wg51820"), Not(HasSubstr("htb")));
  EXPECT_EQ(Log(), "");
}

TEST_F(TrafficControlHostTest, SeveralDefaultRoutesShapeTheOneTheKernelUses) {
  AddLink("eth1");
  // The default route from SetUp is removed first, so that just the two IPv4 routes with explicit
  // metrics compete. The IPv6 default goes through the other device on purpose.
  Shell("ip address add 198.51.100.2/24 dev eth1; ip route del default;"
        " ip route add default via 192.0.2.1 dev eth0 metric 200;"
        " ip route add default via 198.51.100.1 dev eth1 metric 100;"
        " ip -6 route add default dev eth0 metric 1024");
  Load();
  // The lower metric wins, 100 on eth1 against 200 on eth0. IPv6 is decided separately, which
  // makes both links gateway devices.
  EXPECT_EQ(TC.IPv4Interface(), "eth1");
  EXPECT_EQ(TC.IPv6Interface(), "eth0");
  // The space after 1:5 keeps a longer minor such as 1:50 from matching.
  EXPECT_THAT(Classes("eth1"), HasSubstr("class htb 1:5 "));
  EXPECT_THAT(Classes("eth0"), HasSubstr("class htb 1:5 "));

  // With eth1's route and the IPv6 default gone, the eth0 route of metric 200 is what remains. The
  // new lookup has to drop eth1 and list eth0 once.
  Shell("ip route del default via 198.51.100.1 dev eth1; ip -6 route del default dev eth0");
  TC.GetIpInterfaces();
  EXPECT_EQ(TC.GatewayDevices(), std::vector<std::string>{"eth0"});
}

// The host's own runner, counting the runs that ask who holds a link.
class OwnerLookCounter : public SystemProcessRunner {
 public:
  Result<ProcessResult> Run(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options) override {
    // The length is tested first, so shorter argument lists are never indexed past their end.
    // Every command is still passed on and takes real effect.
    if (args.size() >= 4 && args[0] == "-d" && args[1] == "-j" && args[2] == "link" && args[3] == "show") ++looks;
    return SystemProcessRunner::Run(path, args, options);
  }
  // Atomic, so the count stays right even if commands are run from several threads.
  std::atomic<int> looks{0};
};

// A network's apply gives many clients their classes in one run: the owner
// of the network's link is asked once, not once per client.
TEST_F(TrafficControlHostTest, ManyClientsClassesAskTheLinksOwnerOnce) {
  // Runs before the counter is installed, so the lookups of the load itself are not counted.
  Load();
  std::vector<Client> clients;
  std::vector<std::pair<Client, Client>> changes;
  for (int i = 0; i < 40; ++i) {
    // The marks run from 100 to 139, clear of those used by the stored clients.
    Client client = Member("c" + std::to_string(i), std::to_string(100 + i), "enable", "10", "20");
    clients.push_back(client);
    // Old and new client are the same, so the replacement ends with the same classes and only the
    // number of lookups is of interest.
    changes.emplace_back(client, client);
  }
  OwnerLookCounter counter;
  // Declared after the counter and therefore destroyed before it, so the installed runner never
  // outlives the object it refers to.
  testing::ScopedHostRunner scoped(counter);
  EXPECT_EQ(Said(TC.CommitAddSpeedLimits(clients)), "success");
  EXPECT_EQ(counter.looks.load(), 1);
  counter.looks = 0;
  EXPECT_EQ(Said(TC.CommitReplaceSpeedLimits(changes)), "success");
  EXPECT_EQ(counter.looks.load(), 1);
  // Checks the last client of the batch: mark 139 is 0x8b, and its IPv4 download class is 0x8000 +
  // 0x8b = 0x808b.
  EXPECT_THAT(Classes("wg51820"), HasSubstr("class htb 1:808b root prio 0 rate 20Mbit"));
}

}  // namespace
}  // namespace corvatel
