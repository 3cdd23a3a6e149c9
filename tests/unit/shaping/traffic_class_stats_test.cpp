// Reading the shaping state back: tc's rate texts, its class listings in
// text and JSON form, and which devices each read-out asks tc about, against
// a runner that answers with recorded listings. Real classes on real
// devices: tests/host/shaping/traffic_class_stats_test.cpp.
#include "corvatel/shaping/traffic_class_stats.h"

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "config/config.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/upstreams.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "web/controllers_api/openapi/openapi.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::RecordedRun;
using testing::RecordingRunner;

// Bits are divided by 8 and the fraction is cut off, so 1.5Kbit is 1500 bits and gives 187 bytes,
// not 188.
TEST(TcRateTest, ReadsTcRateTextsAsBytesPerSecond) {
  struct Case {
    const char* text;
    int64_t bytes;
  };
  // The prefixes count in thousands. Units ending in "bps" are bytes already, so 3Kbps stays 3000,
  // and a bare number counts as bits, so 12 gives 1. Text that is no plain positive number gives
  // 0. The last case is 1.25e22 bytes, more than int64_t holds, and stops at the largest value
  // instead of wrapping round.
  const Case cases[] = {
      {"10Mbit", 1250000},
      {"1.5Kbit", 187},
      {"800bps", 800},
      {"12", 1},
      {"abc", 0},
      {"", 0},
      {" 20Mbit ", 2500000},
      {"1500Kbit", 187500},
      {"8bit", 1},
      {"1Gbit", 125000000},
      {"2Tbit", 250000000000},
      {"3Kbps", 3000},
      {"3Mbps", 3000000},
      {"3Gbps", 3000000000},
      {"10 Mbit", 1250000},
      {"10Kibit", 1},  // a unit of no known kind counts as bits
      {".5Kbit", 62},
      {"1.2.3Mbit", 0},
      {"-10Mbit", 0},
      {"99999999999Tbit", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTcRateUnit(c.text), c.bytes) << c.text;
}

// One class as one line, for comparing whole listings.
std::string Row(const TcClassInfo& c) {
  // Pairs are bytes before packets: "backlog 2048/4" is 2048 bytes in 4 packets.
  return c.Dev + " " + c.Handle + " parent " + c.Parent + " rate " + std::to_string(c.Rate) +
         " ceil " + std::to_string(c.Ceil) + " sent " + std::to_string(c.Bytes) + "/" +
         std::to_string(c.Packets) + " dropped " + std::to_string(c.Drops) + " over " +
         std::to_string(c.Overlimits) + " backlog " + std::to_string(c.Backlog) + "/" +
         std::to_string(c.Qlen);
}

std::vector<std::string> Rows(const std::vector<TcClassInfo>& classes) {
  std::vector<std::string> rows;
  for (const TcClassInfo& c : classes) rows.push_back(Row(c));
  return rows;
}

// `tc -s class show dev eth0` of a client with mark 5 whose upload class has
// carried traffic and holds four packets, as iproute2 prints it (blanks at
// line ends included).
constexpr char kClientListing[] =
    "class htb 1:4005 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b \n"
    " Sent 0 bytes 0 pkt (dropped 0, overlimits 0 requeues 0) \n"
    " backlog 0b 0p requeues 0\n"
    " lended: 0 borrowed: 0 giants: 0\n"
    " tokens: 20000 ctokens: 20000\n"
    "\n"
    "class htb 1:5 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b \n"
    " Sent 123456789012 bytes 98765432 pkt (dropped 17, overlimits 4242 requeues 3) \n"
    " backlog 2Kb 4p requeues 3\n"
    " lended: 98765432 borrowed: 0 giants: 0\n"
    " tokens: -937500000 ctokens: -937500000\n"
    "\n";

// The text form is parsed line by line: a class line starts a record, and the Sent and backlog
// lines after it fill in that record's counters.
TEST(TcClassTextTest, ReadsEachHtbClassWithItsCounters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
  };
  // Backlog units count in 1024s while rates count in 1000s: 2Kb is 2048 bytes and 3Mb is 3145728,
  // but 10Mbit is 1250000 bytes. Values are found by the word before them, since an inner class
  // has no prio and its rate stands elsewhere in the line. One unreadable value does not spoil its
  // neighbours: "dropped x" gives 0 while the overlimits beside it still read as 2.
  const Case cases[] = {
      {"a client's two classes, in the order listed",
       kClientListing,
       {"eth0 1:4005 parent root rate 1250000 ceil 1250000 sent 0/0 dropped 0 over 0 backlog 0/0",
        "eth0 1:5 parent root rate 1250000 ceil 1250000 sent 123456789012/98765432 dropped 17 "
        "over 4242 backlog 2048/4"}},
      {"a class under another class",
       "class htb 1:8005 parent 1: prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b\n",
       {"eth0 1:8005 parent 1: rate 1250000 ceil 1250000 sent 0/0 dropped 0 over 0 backlog 0/0"}},
      {"an inner class has no prio; its child names it as parent",
       "class htb 1:1 root rate 1Gbit ceil 1Gbit burst 1375b cburst 1375b \n"
       " Sent 3000 bytes 2 pkt (dropped 0, overlimits 0 requeues 0) \n"
       " backlog 0b 0p requeues 0\n"
       "class htb 1:10 parent 1:1 prio 0 rate 1500Kbit ceil 2Mbit burst 1599b cburst 1600b \n"
       " Sent 1514 bytes 1 pkt (dropped 0, overlimits 0 requeues 0) \n"
       " backlog 1514b 1p requeues 0\n",
       {"eth0 1:1 parent root rate 125000000 ceil 125000000 sent 3000/2 dropped 0 over 0 backlog 0/0",
        "eth0 1:10 parent 1:1 rate 187500 ceil 250000 sent 1514/1 dropped 0 over 0 backlog 1514/1"}},
      {"backlogs of whole KiB and MiB",
       "class htb 1:5 root prio 0 rate 8bit ceil 8bit burst 50b cburst 50b\n"
       " backlog 3Mb 2048p requeues 0\n",
       {"eth0 1:5 parent root rate 1 ceil 1 sent 0/0 dropped 0 over 0 backlog 3145728/2048"}},
      {"a device without classes", "", {}},
      {"fields that do not read as numbers are 0",
       "class htb 1:5 root rate fast ceil\n"
       " Sent many bytes some pkt (dropped x, overlimits 2)\n"
       " backlog ?b\n",
       {"eth0 1:5 parent root rate 0 ceil 0 sent 0/0 dropped 0 over 2 backlog 0/0"}},
      {"a Sent line of three fields gives nothing",
       "class htb 1:5 root rate 1Mbit ceil 1Mbit\n Sent 10 bytes\n",
       {"eth0 1:5 parent root rate 125000 ceil 125000 sent 0/0 dropped 0 over 0 backlog 0/0"}},
      {"another kind's class neither counts nor lends its counters",
       "class htb 1:5 root leaf 8001: prio 0 rate 1Mbit ceil 1Mbit burst 1600b cburst 1600b \n"
       " Sent 100 bytes 1 pkt (dropped 0, overlimits 0 requeues 0) \n"
       " backlog 0b 0p requeues 0\n"
       "class fq_codel 8001:2a parent 8001: \n"
       " Sent 999 bytes 9 pkt (dropped 9, overlimits 9 requeues 0) \n"
       " backlog 900b 9p requeues 0\n",
       {"eth0 1:5 parent root rate 125000 ceil 125000 sent 100/1 dropped 0 over 0 backlog 0/0"}},
      {"text before the first class is no class",
       "Some message\n Sent 5 bytes 5 pkt (dropped 5, overlimits 5)\n", {}},
  };
  for (const Case& c : cases) {
    // Compares the whole list in order, so an extra class fails the case as much as a wrong
    // counter.
    EXPECT_THAT(Rows(parseTcClassText("eth0", c.text)), ElementsAreArray(c.rows)) << c.name;
  }
}

TEST(TcClassListingTest, TakesTheJsonListWhenTcPrintsOneAndTheTextOtherwise) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> rows;
  };
  // Rates in the JSON form are numbers in bytes per second and are taken as they are, so 1250000
  // is not divided again. A class without "stats" has zero counters. The list whose rate is a text
  // does not decode as classes, goes to the text reader, and gives nothing because no line in it
  // starts a class.
  const Case cases[] = {
      {"JSON classes with their counters",
       R"( [{"class":"htb","handle":"1:5","root":true,"leaf":"8001:","prio":0,"rate":1250000,
            "ceil":2500000,"burst":1600,"cburst":1600,
            "stats":{"bytes":5000,"packets":4,"drops":1,"overlimits":2,"requeues":0,"backlog":1514,
                     "qlen":1}},
           {"class":"htb","handle":"1:10","parent":"1:5","prio":0,"rate":125000,"ceil":125000}] )",
       {"wg0 1:5 parent root rate 1250000 ceil 2500000 sent 5000/4 dropped 1 over 2 backlog 1514/1",
        "wg0 1:10 parent 1:5 rate 125000 ceil 125000 sent 0/0 dropped 0 over 0 backlog 0/0"}},
      {"a root class whose parent is also given is at the root",
       R"([{"handle":"1:5","root":true,"parent":"1:"}])",
       {"wg0 1:5 parent root rate 0 ceil 0 sent 0/0 dropped 0 over 0 backlog 0/0"}},
      {"an empty JSON list", "[]", {}},
      {"a list that is not one of classes is read as text, and holds none",
       R"([{"handle":"1:5","rate":"10Mbit"}])", {}},
      {"broken JSON is read as text", "[{\"handle\":", {}},
      {"the text form",
       "class htb 1:8005 root prio 0 rate 20Mbit ceil 20Mbit burst 1600b cburst 1600b \n",
       {"wg0 1:8005 parent root rate 2500000 ceil 2500000 sent 0/0 dropped 0 over 0 backlog 0/0"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Rows(parseTcClassListing("wg0", c.output)), ElementsAreArray(c.rows)) << c.name;
  }
}

// Keeps the order in which the object gives its keys, so comparing two of these lists compares
// order as well as names.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> SchemaKeys(const char* schema) {
  // The strings are copied out before the temporary schema document is destroyed at the end of the
  // statement.
  return KeysOf(web::openapi::buildSchemas()[schema]["properties"]);
}

// The console and scripts read the answers by the keys the reference
// document lists; a device's classes are a list even when there are none.
TEST(TcRecordsTest, AnswerWithTheKeysTheReferenceDocumentLists) {
  // Encodes a record with nothing set, so a key that was left out for an empty value would be
  // missed here.
  EXPECT_EQ(KeysOf(JsonCodec<TcClassInfo>::Encode({})), SchemaKeys("TcClassInfo"));
  EXPECT_EQ(KeysOf(JsonCodec<TcClientStats>::Encode({})), SchemaKeys("TcClientStats"));
  EXPECT_EQ(KeysOf(JsonCodec<TcInterfaceInfo>::Encode({})), SchemaKeys("TcInterfaceInfo"));
  EXPECT_EQ(JsonCodec<TcInterfaceInfo>::Encode({"eth0", {}}).dump(), R"({"dev":"eth0","classes":[]})");
}

// A client's classes as the text listing shows them, on `dev`.
std::string ClassesOf(const std::string& mark, int64_t rateMbit,
                      const std::vector<int64_t>& offsets) {
  // Builds one class for each offset. Each class has sent 1000 bytes plus its offset, so the byte
  // count in a result tells which class it came from: the offset 0x8000 gives 1000 + 32768 =
  // 33768.
  std::string listing;
  for (int64_t offset : offsets) {
    listing += "class htb " + TcClassId(offset, TrafficMark::FromText(mark)) + " root prio 0 rate " +
               std::to_string(rateMbit) + "Mbit ceil " + std::to_string(rateMbit) +
               "Mbit burst 1600b cburst 1600b \n Sent " + std::to_string(1000 + offset) +
               " bytes 7 pkt (dropped 0, overlimits 0 requeues 0) \n backlog 0b 0p requeues 0\n";
  }
  return listing;
}

// A store, gateway devices and a tc that lists the classes of `listings_`;
// a device not in it does not exist.
class TcStatsTest : public ::testing::Test {
 protected:
  // The folders are set before the stores are read, so that both load from the test's own data
  // folder.
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    // At the most talkative level an empty log means that nothing was logged at all, which the
    // test without tc relies on.
    Config.LogLevel = "DEBUG";
    SNetworks.Read();
    SWgUpstreams.Read();
    // The lambda looks at the members when a command runs, so a test may change the listings or
    // routes after SetUp.
    runner_.SetAnswer([this](const RecordedRun& run) {
      if (run.program == "ip") {
        // Only the first argument tells the two route queries apart: "-6" asks for the IPv6
        // routes.
        return RecordingRunner::Succeeded(run.args.front() == "-6" ? v6_ : v4_);
      }
      // The device is the last argument of the tc command, as in "class show dev eth0".
      auto listing = listings_.find(run.args.back());
      if (listing == listings_.end()) {
        // An unknown device fails with status 1. A device that is there but has no classes is an
        // entry with empty text, and succeeds.
        return RecordingRunner::Failed(1, "");
      }
      return RecordingRunner::Succeeded(listing->second);
    });
    SetRoutes("default via 192.0.2.1 dev eth0 \n", "");
  }
  // Empty routes leave no gateway device behind for later tests. The data goes before the stores
  // are read again, which happens while the settings still point at this test's folder.
  void TearDown() override {
    SetRoutes("", "");
    std::filesystem::remove_all(dir_.path() / "data");
    SNetworks.Read();
    SWgUpstreams.Read();
  }

  // Makes TC look up the gateway devices again from the new route texts. The runs this causes are
  // then cleared, so that the tests count only their own commands. The answer set in SetUp stays
  // in place.
  void SetRoutes(std::string v4, std::string v6) {
    v4_ = std::move(v4);
    v6_ = std::move(v6);
    TC.GetIpInterfaces();
    runner_.Clear();
  }

  // An empty `wg` switches WireGuard off and port 0 switches OpenVPN off, but the parts are there
  // in either case. An empty `upstream` means that the traffic leaves by the gateways.
  static Network MakeNetwork(const std::string& name, const std::string& wg, int64_t ovpnPort,
                             bool ikev2, const std::string& upstream) {
    Network nw;
    nw.Name = NetworkName::FromText(name);
    nw.Address = Cidr::FromText("10.8.0.0/24");
    nw.Upstream = upstream;
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = !wg.empty();
    nw.WireGuard->InterfaceName = wg;
    nw.OpenVPN.emplace();
    nw.OpenVPN->Enabled = ovpnPort > 0;
    nw.OpenVPN->Port = ovpnPort;
    nw.IKEv2.emplace();
    nw.IKEv2->Enabled = ikev2;
    return nw;
  }

  void AddTunnel() {
    WgUpstream tunnel;
    tunnel.Name = "tunnel";
    ASSERT_EQ(Said(SWgUpstreams.Insert(tunnel)), "success");
    // Insert fills in the interface name in the record passed to it. The listings and expected
    // devices below use wgup0 literally, so another name has to stop the test here.
    ASSERT_EQ(tunnel.InterfaceName, "wgup0");
  }

  // The devices tc was asked about, in order.
  std::vector<std::string> DevicesRead() const {
    // Repeated devices are kept, so a device that was read twice shows up in the comparison.
    std::vector<std::string> devices;
    for (const RecordedRun& run : runner_.Runs()) {
      if (run.program == "tc") devices.push_back(run.args.back());
    }
    return devices;
  }

  std::string Log() const {
    auto text = ReadWholeFile(dir_.path() / "corvatel.log");
    return text ? *text : "";
  }

  static std::vector<std::string> Devices(const std::vector<TcInterfaceInfo>& interfaces) {
    std::vector<std::string> devices;
    for (const TcInterfaceInfo& info : interfaces) devices.push_back(info.Dev);
    return devices;
  }

  // The text tc prints for each device, by device name.
  std::map<std::string, std::string> listings_;
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  RecordingRunner runner_{{"ip", "tc"}};
  // Declared after runner_ and so destroyed before it, which means the scope has ended by the time
  // the runner goes away.
  testing::ScopedHostRunner scoped_{runner_};

 private:
  // The route texts that "ip" answers with, for IPv4 and IPv6.
  std::string v4_, v6_;
};

TEST_F(TcStatsTest, ReadsADeviceWithOneTcRunAndGivesNothingForWhatCannotBeRead) {
  listings_["eth0"] = kClientListing;
  listings_["lo"] = "";
  EXPECT_THAT(Rows(GetTcClassesJSON("eth0")), ElementsAre(StartsWith("eth0 1:4005 "),
                                                          StartsWith("eth0 1:5 ")));
  // The JSON form is asked for, yet the listing given back is text. Both are accepted from the
  // same command.
  EXPECT_THAT(runner_.Runs().front().Command(),
              ElementsAre("tc", "-j", "-s", "class", "show", "dev", "eth0"));
  // A tc that fails and, below, a device without classes look the same to the caller: an empty
  // list.
  EXPECT_THAT(GetTcClassesJSON("nosuch"), IsEmpty());
  EXPECT_THAT(GetTcClassesJSON("lo"), IsEmpty());
  runner_.Clear();
  // Without a name there is no device to ask about, so tc must not be started.
  EXPECT_THAT(GetTcClassesJSON(""), IsEmpty());
  EXPECT_THAT(runner_.Runs(), IsEmpty());

  // Without tc there is nothing to read, and the console's polling must not
  // fill the log with the same line.
  RecordingRunner without_tc{{"ip"}};
  // The local runner offers only "ip", so tc counts as not installed. The fixture's runner is put
  // back two lines below, before the local one goes out of scope.
  SetHostRunner(&without_tc);
  EXPECT_THAT(GetTcClassesJSON("eth0"), IsEmpty());
  SetHostRunner(&runner_);
  EXPECT_THAT(without_tc.Runs(), IsEmpty());
  // The read that failed for "nosuch" has left no line either.
  EXPECT_EQ(Log(), "");
}

TEST_F(TcStatsTest, AllShapedDevicesAreListedOnceEachWithTheirClasses) {
  AddTunnel();
  // Networks a and b share a tunnel, b has no OpenVPN and c has no WireGuard, so the devices
  // overlap and some links are absent.
  SNetworks.SetNetwork(MakeNetwork("a", "wg51820", 1194, false, "tunnel"));
  SNetworks.SetNetwork(MakeNetwork("b", "wg51821", 0, true, "tunnel"));
  SNetworks.SetNetwork(MakeNetwork("c", "", 1195, false, ""));
  SetRoutes("default via 192.0.2.1 dev eth0 \n", "default via fe80::1 dev eth1 metric 1024\n");
  listings_ = {{"eth0", ClassesOf("5", 10, {kUploadIPv4MarkOffset})},
               {"wg51820", ClassesOf("5", 20, {kDownloadIPv4MarkOffset, kDownloadIPv6MarkOffset})},
               {"eth1", ""}, {"ovpn1194", ""}, {"wgup0", ""}, {"wg51821", ""}};

  std::vector<TcInterfaceInfo> all = GetAllTcInterfaces();
  // The gateways come first, then for each network its WireGuard link, its OpenVPN device and its
  // tunnel. The tunnel wgup0 appears with network a and is not repeated for b.
  EXPECT_EQ(Devices(all),
            (std::vector<std::string>{"eth0", "eth1", "wg51820", "ovpn1194", "wgup0", "wg51821",
                                      "ovpn1195"}));
  // Equal lists mean one tc run for each device, in the order of the answer.
  EXPECT_EQ(DevicesRead(), Devices(all));
  // Has to stop the test on a wrong size, since the checks below index up to 6.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_THAT(Rows(all[0].Classes), ElementsAre(StartsWith("eth0 1:5 parent root rate 1250000 ")));
  // The class number is the offset plus the mark in hex: 0x8000 + 5 is 8005 for IPv4 and 0xc000 +
  // 5 is c005 for IPv6.
  EXPECT_THAT(Rows(all[2].Classes), ElementsAre(StartsWith("wg51820 1:8005 "),
                                                StartsWith("wg51820 1:c005 ")));
  EXPECT_THAT(all[1].Classes, IsEmpty());
  EXPECT_THAT(all[6].Classes, IsEmpty());  // no such device

  // The same device for both families is one device.
  SetRoutes("default via 192.0.2.1 dev eth0 \n", "default via fe80::1 dev eth0 metric 1024\n");
  SNetworks.DeleteNetwork("a");
  SNetworks.DeleteNetwork("b");
  SNetworks.DeleteNetwork("c");
  // With the networks gone only the gateways are left, so the list is down to eth0, named once
  // although both routes use it.
  EXPECT_EQ(Devices(GetAllTcInterfaces()), std::vector<std::string>{"eth0"});
  SetRoutes("", "");
  EXPECT_THAT(GetAllTcInterfaces(), IsEmpty());
}

TEST_F(TcStatsTest, ANetworksDevicesAreItsWayOutThenItsOwnLinks) {
  // Only the tunnel has to be in a store. The networks in the cases are passed in directly and are
  // not saved.
  AddTunnel();
  SetRoutes("default via 192.0.2.1 dev eth0 \n", "default via fe80::1 dev eth1 metric 1024\n");
  struct Case {
    const char* name;
    Network nw;
    std::vector<std::string> devices;
  };
  // Here the way out comes first, so the tunnel stands before the network's own links, while the
  // list of all devices has it after them. IKEv2 adds no device of its own, and a name that comes
  // up twice keeps its first place.
  const Case cases[] = {
      {"gateways, then WireGuard, then OpenVPN", MakeNetwork("n", "wg0", 1194, false, ""),
       {"eth0", "eth1", "wg0", "ovpn1194"}},
      {"a tunnel in place of the gateways", MakeNetwork("n", "wg0", 1194, false, "tunnel"),
       {"wgup0", "wg0", "ovpn1194"}},
      {"OpenVPN without a port has no device", MakeNetwork("n", "wg0", 0, false, ""),
       {"eth0", "eth1", "wg0"}},
      {"IKEv2 alone: the gateways", MakeNetwork("n", "", 0, true, ""), {"eth0", "eth1"}},
      {"a WireGuard link named like a gateway is listed once",
       MakeNetwork("n", "eth1", 0, false, ""), {"eth0", "eth1"}},
  };
  for (const Case& c : cases) {
    // Forgets the runs of the case before, so that DevicesRead covers just this one.
    runner_.Clear();
    std::vector<TcInterfaceInfo> stats = GetTcNetworkStats(c.nw);
    EXPECT_EQ(Devices(stats), c.devices) << c.name;
    EXPECT_EQ(DevicesRead(), c.devices) << c.name;
  }
  SetRoutes("", "");
  // No default route, no tunnel and no enabled protocol leave nothing to ask tc about.
  EXPECT_THAT(GetTcNetworkStats(MakeNetwork("n", "", 0, false, "")), IsEmpty());
}

// One client row as one line.
std::string Row(const TcClientStats& s) {
  // Direction and protocol come first because the expected rows are ordered by them and only then
  // by device.
  return s.Direction + " " + s.Protocol + " " + s.Dev + " " + s.Handle + " rate " +
         std::to_string(s.Rate) + " ceil " + std::to_string(s.Ceil) + " sent " +
         std::to_string(s.Bytes) + "/" + std::to_string(s.Packets);
}

std::vector<std::string> Rows(const std::vector<TcClientStats>& stats) {
  std::vector<std::string> rows;
  for (const TcClientStats& s : stats) rows.push_back(Row(s));
  return rows;
}

// A client in `network` with the given mark text, which a test may choose to be empty or unusable.
Client Member(const std::string& network, const std::string& mark) {
  Client client;
  client.Name = ClientName::FromText("alice");
  client.NetworkName = NetworkName::FromText(network);
  client.Mangle = TrafficMark::FromText(mark);
  client.BUpload = Bandwidth::FromText("0");  // the limits are not consulted
  client.BDownload = Bandwidth::FromText("0");
  return client;
}

TEST_F(TcStatsTest, AClientsClassesAreFoundByItsMarkWhereShapingPutsThem) {
  AddTunnel();
  SNetworks.SetNetwork(MakeNetwork("office", "wg51820", 1194, true, ""));
  SNetworks.SetNetwork(MakeNetwork("branch", "wg51821", 0, false, "tunnel"));
  SetRoutes("default via 192.0.2.1 dev eth0 \n", "default via fe80::1 dev eth1 metric 1024\n");
  // The offsets separate a client's four classes. For mark 5 they give 1:5 and 1:4005 for upload,
  // 1:8005 and 1:c005 for download.
  const std::vector<int64_t> upload = {kUploadIPv4MarkOffset, kUploadIPv6MarkOffset};
  const std::vector<int64_t> download = {kDownloadIPv4MarkOffset, kDownloadIPv6MarkOffset};
  // Mark 5 is this client's; mark 6 another client's on the same devices.
  listings_ = {
      {"eth0", ClassesOf("6", 1, upload) + ClassesOf("5", 10, upload) + ClassesOf("5", 20, download)},
      {"eth1", ClassesOf("5", 10, upload) + ClassesOf("5", 20, download)},
      {"wg51820", ClassesOf("5", 20, download) + ClassesOf("6", 2, download)},
      {"ovpn1194", ClassesOf("5", 20, {kDownloadIPv4MarkOffset})},
      {"wgup0", ClassesOf("5", 30, upload)},
      {"wg51821", ClassesOf("5", 40, download)},
  };

  // A row is there only where a class was found: ovpn1194 lists just the IPv4 class, so it has no
  // IPv6 row. The classes of mark 6 on eth0 and wg51820 must not appear; they would show as rates
  // of 125000 or 250000. The byte counts name the class: 1000 + 16384 is 17384 for IPv6 upload.
  EXPECT_THAT(Rows(GetTcClientStats(Member("office", "5"))),
              ElementsAre("upload ipv4 eth0 1:5 rate 1250000 ceil 1250000 sent 1000/7",
                          "upload ipv4 eth1 1:5 rate 1250000 ceil 1250000 sent 1000/7",
                          "upload ipv6 eth0 1:4005 rate 1250000 ceil 1250000 sent 17384/7",
                          "upload ipv6 eth1 1:4005 rate 1250000 ceil 1250000 sent 17384/7",
                          "download ipv4 eth0 1:8005 rate 2500000 ceil 2500000 sent 33768/7",
                          "download ipv4 eth1 1:8005 rate 2500000 ceil 2500000 sent 33768/7",
                          "download ipv4 wg51820 1:8005 rate 2500000 ceil 2500000 sent 33768/7",
                          "download ipv4 ovpn1194 1:8005 rate 2500000 ceil 2500000 sent 33768/7",
                          "download ipv6 eth0 1:c005 rate 2500000 ceil 2500000 sent 50152/7",
                          "download ipv6 eth1 1:c005 rate 2500000 ceil 2500000 sent 50152/7",
                          "download ipv6 wg51820 1:c005 rate 2500000 ceil 2500000 sent 50152/7"));
  // Each device is read once for all four rows.
  EXPECT_EQ(DevicesRead(), (std::vector<std::string>{"eth0", "eth1", "wg51820", "ovpn1194"}));

  // Behind a tunnel the upload classes are on the tunnel, not the gateways.
  EXPECT_THAT(Rows(GetTcClientStats(Member("branch", "5"))),
              ElementsAre("upload ipv4 wgup0 1:5 rate 3750000 ceil 3750000 sent 1000/7",
                          "upload ipv6 wgup0 1:4005 rate 3750000 ceil 3750000 sent 17384/7",
                          "download ipv4 wg51821 1:8005 rate 5000000 ceil 5000000 sent 33768/7",
                          "download ipv6 wg51821 1:c005 rate 5000000 ceil 5000000 sent 50152/7"));
}

TEST_F(TcStatsTest, AClientWithoutAUsableMarkOrNetworkFindsNothing) {
  // Only WireGuard is on, so the devices asked about are the gateway eth0 and wg51820.
  SNetworks.SetNetwork(MakeNetwork("office", "wg51820", 0, false, ""));
  // 20000 + 0x0000 is 0x4e20, the upload IPv6 class of mark 3616: an
  // out-of-range mark would find another client's classes.
  listings_ = {{"eth0", ClassesOf("3616", 10, {kUploadIPv6MarkOffset})},
               {"wg51820", ClassesOf("5", 20, {kDownloadIPv4MarkOffset})}};
  struct Case {
    const char* name;
    Client client;
  };
  // Usable marks run from 1 to 16383, which is 0x3fff. The offsets are 0x4000 apart, so a larger
  // mark would reach into the range of the next offset.
  const Case cases[] = {
      {"no mark", Member("office", "")},
      {"mark above 16383", Member("office", "20000")},
      {"mark 0", Member("office", "0")},
      {"mark not a number", Member("office", "five")},
      {"no such network", Member("elsewhere", "5")},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(GetTcClientStats(c.client), IsEmpty()) << c.name;
  }
  // The counterpart to the empty answers: with the same listings a good mark does find its class.
  // It is a single row, because the class on eth0 belongs to mark 3616.
  EXPECT_THAT(Rows(GetTcClientStats(Member("office", "5"))),
              ElementsAre(StartsWith("download ipv4 wg51820 1:8005 ")));
}

}  // namespace
}  // namespace corvatel
