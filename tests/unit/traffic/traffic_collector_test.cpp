/*
 * Follows traffic counts from iptables listings to the clients' day files. The first tests feed
 * listing text straight to parseMangleVerboseOutput, and others check which months a history
 * length keeps and what cleanStatsDir removes. The collector tests put a network into the shared
 * store SNetworks, replace the host's tools with a RecordingRunner, run one CollectStatistics pass
 * with a clock of their own and read the day files back. The runner has to be in place before
 * Host() is handed to the collector.
 */
#include "corvatel/traffic/traffic_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/calendar.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/traffic/traffic_statistics.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Mark rules as iptables 1.8 lists them, with the options column in both
// families; the other lines are a header, a jump and a foreign comment.
constexpr char kIPv4Listing[] =
    "Chain ZVM_office (1 references)\n"
    "    pkts      bytes target     prot opt in     out     source               destination\n"
    "      12     5000 MARK       0    --  *      *       0.0.0.0/0            10.8.0.2             "
    "/* auto_mangle_dst_a */ MARK set 0x1\n"
    "       3      700 MARK       0    --  *      *       10.8.0.2             0.0.0.0/0            "
    "/* auto_mangle_src_a */ MARK set 0x4001\n"
    "       9      900 MARK       0    --  *      *       0.0.0.0/0            10.8.0.3             "
    "/* auto_mangle_dst_ab */ MARK set 0x2\n"
    "       0        0 MARK       0    --  *      *       10.8.0.3             0.0.0.0/0            "
    "/* auto_mangle_src_ab */ MARK set 0x4002\n"
    "       5       50 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            "
    "/* custom rule */\n"
    "       1      100 MARK       0    --  *      *       0.0.0.0/0            10.8.0.9             "
    "/* auto_mangle_dst_gone */ MARK set 0x9\n";
// ip6tables of older versions prints no options column.
constexpr char kIPv6Listing[] =
    "Chain ZVM_office (1 references)\n"
    "    pkts      bytes target     prot in     out     source               destination\n"
    "       2       40 MARK       0    *      *       ::/0                 fd00::2              "
    "/* auto_mangle_dst_ipv6_a */ MARK set 0x1\n"
    "       1       60 MARK       0    *      *       fd00::3              ::/0                 "
    "/* auto_mangle_src_ipv6_ab */ MARK set 0x4002\n";

// A dst rule counts as download and a src rule as upload, taken from the bytes column. Client "a"
// gets 5000 from IPv4 plus 40 from IPv6, 5040 down, and 700 up; "ab" gets 900 down and its 60 up
// from IPv6 alone. The IPv6 listing lacks the options column, so fields behind it cannot be found
// by a fixed position.
TEST(MangleListingTest, EachClientGetsItsOwnRulesInBothFamilies) {
  const ClientMarkComments comments({"a", "ab"});
  // Both calls get the same map, and the second adds to what the first has counted.
  TrafficByClient traffic;
  parseMangleVerboseOutput(kIPv4Listing, IpFamily::kIPv4, comments, traffic);
  parseMangleVerboseOutput(kIPv6Listing, IpFamily::kIPv6, comments, traffic);

  // "a" is not confused with "ab"; the zero count, the custom rule and the
  // rule of a client not in the network add nothing.
  EXPECT_EQ(traffic, (TrafficByClient{{"a", {.Download = 5040, .Upload = 700}},
                                      {"ab", {.Download = 900, .Upload = 60}}}));
}

// An IPv4 comment is the prefix and the client's name, while an IPv6 one has "ipv6_" between them.
// The same text therefore belongs to "ipv6_bob" in the IPv4 listing, which gets 300, and to "bob"
// in the IPv6 listing, which gets 20.
TEST(MangleListingTest, TheListingsFamilyTellsWhoseTheCommentIs) {
  // "ipv6_bob"'s IPv4 comments are bob's IPv6 ones.
  const ClientMarkComments comments({"bob", "ipv6_bob"});
  // Starts after the packet and byte columns, which each call puts in front.
  const std::string rule = " MARK 0 -- * * 0.0.0.0/0 10.8.0.2 /* auto_mangle_dst_ipv6_bob */ MARK set 0x1\n";
  TrafficByClient traffic;
  parseMangleVerboseOutput("1 300" + rule, IpFamily::kIPv4, comments, traffic);
  parseMangleVerboseOutput("1 20" + rule, IpFamily::kIPv6, comments, traffic);
  EXPECT_EQ(traffic, (TrafficByClient{{"bob", {.Download = 20}}, {"ipv6_bob", {.Download = 300}}}));
}

// The cases are a sign, an abbreviated count, a number of 20 digits that no 64-bit integer holds,
// and a missing column, which moves MARK into the place of the bytes.
TEST(MangleListingTest, CountsThatAreNoDecimalNumberAddNothing) {
  const ClientMarkComments comments({"a"});
  for (const char* bytes : {"-5", "12K", "99999999999999999999", ""}) {
    TrafficByClient traffic;
    parseMangleVerboseOutput(std::string("1 ") + bytes +
                                 " MARK 0 -- * * 0.0.0.0/0 10.8.0.2 /* auto_mangle_dst_a */ MARK set 0x1\n",
                             IpFamily::kIPv4, comments, traffic);
    // The map must stay empty: a bad count may not even leave an entry of zeros.
    EXPECT_TRUE(traffic.empty()) << bytes;
  }
}

// The current month counts as the first of the history, so a history of 2 in March keeps March and
// February. Months ahead of today are not kept.
TEST(KeptMonthsTest, HistoryCountsBackFromTheCurrentMonth) {
  struct Case {
    const char* name;
    const char* today;
    int64_t history;
    std::vector<std::pair<int64_t, int64_t>> kept, gone;
  };
  // On 31 March a plain step back by a month would give 31 February, which normalises into March
  // again. The case with 2025-03 shows that the year counts along with the month. The largest
  // history reaches back millions of years, so the arithmetic must neither overflow nor wrap for
  // 1000-01 to be kept.
  const Case cases[] = {
      {"two months on 31 March", "2026-03-31", 2, {{2026, 3}, {2026, 2}}, {{2026, 1}, {2026, 4}, {2025, 3}}},
      {"across the new year", "2026-01-15", 3, {{2026, 1}, {2025, 12}, {2025, 11}}, {{2025, 10}, {2026, 2}}},
      {"one month", "2026-03-01", 1, {{2026, 3}}, {{2026, 2}}},
      {"no history keeps nothing", "2026-03-01", 0, {}, {{2026, 3}}},
      {"the largest history keeps every past month", "2026-03-01", 2147483647, {{1000, 1}, {2026, 3}},
       {{2026, 4}}},
  };
  for (const Case& c : cases) {
    const KeptMonths kept = SaveDateDtatistics(c.today, c.history);
    for (auto [year, month] : c.kept) EXPECT_TRUE(kept.Keeps(year, month)) << c.name << " " << year << "-" << month;
    for (auto [year, month] : c.gone) EXPECT_FALSE(kept.Keeps(year, month)) << c.name << " " << year << "-" << month;
  }
}

class CollectorFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.SetDataDir(dir_.path()); }
  // The store outlives the test, so the network is taken out again to keep it from the next one.
  // Deleting here, before the members are destroyed, happens while the data directory still
  // exists.
  void TearDown() override { SNetworks.DeleteNetwork("office"); }

  fs::path Statistics(const std::string& client) { return dir_.path() / "clients" / client / "statistics"; }
  void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
  }
  // A network of the store whose clients have their folders.
  void AddNetwork(const std::vector<std::string>& clients) {
    Network nw;
    nw.Name = NetworkName::FromText("office");
    for (const std::string& name : clients) {
      Client client;
      client.Name = ClientName::FromText(name);
      client.NetworkName = NetworkName::FromText("office");
      nw.Clients[name] = client;
      // Day files are written only for a client whose folder exists, so without this a pass would
      // leave nothing to read back.
      fs::create_directories(dir_.path() / "clients" / name);
    }
    SNetworks.SetNetwork(nw);
  }
  // The result of Read is dropped and the counts start at 0, so a missing file looks like a day
  // without traffic. Tests that care about absence ask the file system instead.
  static TrafficStatistics Day(const std::string& client, const std::string& date) {
    TrafficStatistics day{.Account = client, .Date = date, .TrafficDownload = 0, .TrafficUpload = 0, .Dir = "clients"};
    day.Read();
    return day;
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// With a history of 2 on 31 March 2026, only 2026/03 and 2026/02 stay. January goes alone because
// its year still has kept months, while 2025 goes with its folder.
TEST_F(CollectorFilesTest, PruningKeepsOnlyTheKeptMonthsAndDropsEmptyYears) {
  const fs::path stats = Statistics("a");
  Touch(stats / "2026" / "03" / "01.traffic");
  Touch(stats / "2026" / "02" / "28.traffic");
  Touch(stats / "2026" / "01" / "31.traffic");
  Touch(stats / "2025" / "12" / "01.traffic");
  // Reads as the number 2026 but is not how that year's folder is spelled, so it is removed
  // although its month would be kept.
  Touch(stats / "02026" / "03" / "01.traffic");
  Touch(stats / "stray");

  cleanStatsDir(stats, SaveDateDtatistics("2026-03-31", 2));

  EXPECT_TRUE(fs::exists(stats / "2026" / "03" / "01.traffic"));
  EXPECT_TRUE(fs::exists(stats / "2026" / "02" / "28.traffic"));
  for (const char* gone : {"2026/01", "2025", "02026", "stray"}) EXPECT_FALSE(fs::exists(stats / gone)) << gone;
}

TEST_F(CollectorFilesTest, APassAddsToTheDayItStartedAndZeroesWhatItLists) {
  AddNetwork({"a", "ab"});
  testing::RecordingRunner runner({"iptables", "ip6tables"});
  runner.Install("iptables", [](const auto&, const auto&) { return std::string(kIPv4Listing); });
  runner.Install("ip6tables", [](const auto&, const auto&) { return std::string(kIPv6Listing); });
  testing::ScopedHostRunner host(runner);
  // The pass starts a second before midnight; later readings of the clock
  // are on the next day.
  std::tm start{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 30 March 2026, 23:59:59 local time.
  // With tm_isdst at -1, mktime works out daylight saving itself.
  start.tm_year = 2026 - 1900;
  start.tm_mon = 2;
  start.tm_mday = 30;
  start.tm_hour = 23;
  start.tm_min = 59;
  start.tm_sec = 59;
  start.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&start));
  // Each reading moves the clock on by two seconds: the first is 23:59:59 on the 30th, the second
  // 00:00:01 on the 31st. A pass that asked again for the date would write to 31.traffic.
  TrafficCollector collector(Host(), [&now] {
    auto reading = now;
    now += std::chrono::seconds(2);
    return reading;
  });

  collector.CollectStatistics();

  EXPECT_EQ(Day("a", "2026-03-30").TrafficDownload, 5040);
  EXPECT_EQ(Day("a", "2026-03-30").TrafficUpload, 700);
  EXPECT_EQ(Day("ab", "2026-03-30").TrafficDownload, 900);
  EXPECT_FALSE(fs::exists(Statistics("a") / "2026" / "03" / "31.traffic"));
  // The listing has a rule for "gone", which is no client of the network, so nothing may be
  // created for it.
  EXPECT_FALSE(fs::exists(dir_.path() / "clients" / "gone"));
  // Listing and zeroing go into one command, which shows the counters just before clearing them.
  // The x in the options asks for exact numbers; abbreviated ones such as 12K would be dropped by
  // the parser.
  const std::vector<std::string> listAndZero = {"-t", "mangle", "-nxvL", "ZVM_office", "-Z", "ZVM_office"};
  for (const auto& run : runner.Runs()) EXPECT_EQ(run.args, listAndZero) << run.program;
}

// The clients' rules stand in the chains of their mark blocks: a pass lists
// and zeroes M and each block chain that holds rules, once per family, and
// counts every rule once wherever it stands.
TEST_F(CollectorFilesTest, APassCountsTheRulesOfEveryBlockChainOnce) {
  AddNetwork({"a", "ab"});
  // Works on a copy, so the changes count only once SetNetwork stores it again.
  Network nw = *SNetworks.GetNetwork("office");
  nw.IPv6 = true;
  nw.Clients["a"].Mangle = TrafficMark::FromText("1");
  nw.Clients["a"].IPv4 = HostAddress::FromText("10.8.0.2");
  nw.Clients["a"].IPv6 = HostAddress::FromText("fd00::2");
  // Mark 300 puts this client into block chain ZVM1, while mark 1 puts the other into ZVM0. It has
  // no IPv6 address, so ip6tables has no rules for it and its chain is not listed there.
  nw.Clients["ab"].Mangle = TrafficMark::FromText("300");
  nw.Clients["ab"].IPv4 = HostAddress::FromText("10.8.0.3");
  SNetworks.SetNetwork(nw);
  auto rule = [](const char* bytes, const char* comment) {
    return std::string("       1 ") + bytes + " MARK       0    --  *      *       0.0.0.0/0            " +
           "10.8.0.2             /* " + comment + " */ MARK set 0x1\n";
  };
  // Each chain answers with its own rules; M with the network's own rule.
  const std::map<std::string, std::string> v4 = {
      {"ZVM_office", rule("50", "custom")},
      {"ZVM0_office", rule("5000", "auto_mangle_dst_a") + rule("700", "auto_mangle_src_a")},
      {"ZVM1_office", rule("900", "auto_mangle_dst_ab")},
  };
  const std::map<std::string, std::string> v6 = {
      {"ZVM0_office", "       2       40 MARK       0    *      *       ::/0                 fd00::2              "
                      "/* auto_mangle_dst_ipv6_a */ MARK set 0x1\n"},
  };
  // The fourth argument is the chain to list. The map is captured by value because the handler is
  // called after this function has returned, and an unlisted chain answers with empty text.
  auto answer = [](const std::map<std::string, std::string>& chains) {
    return [chains](const std::vector<std::string>& args, const std::string&) {
      auto it = chains.find(args.at(3));
      return it == chains.end() ? std::string() : it->second;
    };
  };
  testing::RecordingRunner runner({"iptables", "ip6tables"});
  runner.Install("iptables", answer(v4));
  runner.Install("ip6tables", answer(v6));
  testing::ScopedHostRunner host(runner);
  // One fixed reading serves both the pass and the expected date, so the test also holds when run
  // across midnight.
  const auto now = std::chrono::system_clock::now();
  TrafficCollector collector(Host(), [now] { return now; });

  collector.CollectStatistics();

  const std::string today = LocalDate(std::chrono::system_clock::to_time_t(now));
  EXPECT_EQ(Day("a", today).TrafficDownload, 5040);
  EXPECT_EQ(Day("a", today).TrafficUpload, 700);
  EXPECT_EQ(Day("ab", today).TrafficDownload, 900);
  std::vector<std::string> listed;
  for (const auto& run : runner.Runs()) {
    // Stops the test before the indexing below could run past a shorter argument list.
    ASSERT_EQ(run.args.size(), 6u);
    EXPECT_EQ(run.args[3], run.args[5]) << "zeroes what it lists";
    listed.push_back(run.program + " " + run.args[3]);
  }
  // The order is part of the check: IPv4 before IPv6, and within a family the network's own chain
  // before its blocks.
  EXPECT_THAT(listed, ElementsAre("iptables ZVM_office", "iptables ZVM0_office", "iptables ZVM1_office",
                                  "ip6tables ZVM_office", "ip6tables ZVM0_office"));
}

// Only ip6tables is missing, yet iptables must not run either. Its listing would also zero the
// counters, so the pass has to find both tools before it starts the first.
TEST_F(CollectorFilesTest, AMissingToolCountsAndZeroesNothing) {
  AddNetwork({"a"});
  testing::RecordingRunner runner({"iptables"});
  testing::ScopedHostRunner host(runner);
  TrafficCollector collector(Host(), [] { return std::chrono::system_clock::now(); });

  collector.CollectStatistics();

  EXPECT_TRUE(runner.Runs().empty());
  EXPECT_FALSE(fs::exists(Statistics("a")));
}

// Writing must fail when the client's folder is gone; creating it would bring back a deleted
// client's directory.
TEST_F(CollectorFilesTest, ADeletedClientGetsNoFilesAgain) {
  TrafficStatistics day{.Account = "gone", .Date = "2026-03-30", .TrafficDownload = 1, .TrafficUpload = 0, .Dir = "clients"};
  EXPECT_FALSE(day.Write());
  EXPECT_FALSE(fs::exists(dir_.path() / "clients" / "gone"));
}

}  // namespace
}  // namespace corvatel
