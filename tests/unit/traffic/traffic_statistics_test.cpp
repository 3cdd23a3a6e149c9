/*
 * Checks the day files that hold each client's traffic: reading them as a month, listing the
 * periods that have data, and writing them in a journalled batch. The fixture builds the tree
 * clients/account/statistics/year/month/day.traffic in a temporary data directory. Most tests lay
 * files out by hand and compare what the readers return. The last one goes through DayFileBatch,
 * damages the result and has ReplayDayFileJournal restore it.
 */
#include "corvatel/traffic/traffic_statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

namespace fs = std::filesystem;

class TrafficStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.SetDataDir(dir_.path()); }

  fs::path Statistics(const std::string& account) {
    return dir_.path() / "clients" / account / "statistics";
  }
  // The text is written as given, without any check, so tests can also plant broken JSON.
  void WriteDay(const std::string& account, const std::string& year, const std::string& month,
                const std::string& day, const std::string& json) {
    fs::path folder = Statistics(account) / year / month;
    fs::create_directories(folder);
    std::ofstream(folder / (day + ".traffic")) << json;
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// February 2024 has 29 days, and the record of a day stands at its number minus one: index 2 is
// the 3rd, index 28 the 29th. Days without a file still get a record, with zero counts.
TEST_F(TrafficStatisticsTest, MonthHasOneRecordPerDayWithFilesCounted) {
  WriteDay("alice", "2024", "02", "03",
           R"({"account":"alice","date":"2024-02-03","traffic_download":500,"traffic_upload":20})");
  WriteDay("alice", "2024", "02", "29", "{broken");

  TrafficStatisticsPeriod period{.Account = "alice", .Year = 2024, .Month = 2, .Statistics = {}, .Dir = "clients"};
  period.GetStatistics();

  ASSERT_EQ(period.Statistics.size(), 29u);
  EXPECT_EQ(period.Statistics.front().Date, "2024-02-01");
  EXPECT_EQ(period.Statistics.back().Date, "2024-02-29");
  EXPECT_EQ(period.Statistics[2].TrafficDownload, 500);
  EXPECT_EQ(period.Statistics[2].TrafficUpload, 20);
  EXPECT_EQ(period.Statistics[3].TrafficDownload, 0);
  // A broken day file is a day without traffic.
  EXPECT_EQ(period.Statistics[28].TrafficDownload, 0);
  EXPECT_EQ(period.Statistics[28].Account, "alice");
}

// A valid month without files gives a record for each day, so an empty list means that the month
// itself was refused.
TEST_F(TrafficStatisticsTest, MonthOutOfRangeGivesNothing) {
  struct Case {
    int64_t year, month;
  } cases[] = {{2021, 5}, {2024, 13}, {2024, 0}, {2024, -1}};
  for (const Case& c : cases) {
    TrafficStatisticsPeriod period{.Account = "alice", .Year = c.year, .Month = c.month, .Statistics = {}, .Dir = ""};
    period.GetStatistics();
    EXPECT_TRUE(period.Statistics.empty()) << c.year << "-" << c.month;
  }
}

TEST_F(TrafficStatisticsTest, NamesThatLeaveTheFolderAreNotRead) {
  // This file makes the check meaningful: "../clients/alice", simply joined to the path, would
  // lead to it.
  WriteDay("alice", "2024", "02", "03", R"({"traffic_download":5})");
  for (const char* account : {"", ".", "..", "../clients/alice", "a/b"}) {
    TrafficStatistics stats{.Account = account, .Date = "2024-02-03", .TrafficDownload = 0, .TrafficUpload = 0, .Dir = ""};
    EXPECT_FALSE(stats.Read()) << account;
    EXPECT_TRUE(GetAvailablePeriods(account).empty()) << account;
  }
  TrafficStatistics shortDate{.Account = "alice", .Date = "2024-02", .TrafficDownload = 0, .TrafficUpload = 0, .Dir = ""};
  EXPECT_FALSE(shortDate.Read());
}

// The folders are created out of order within 2024, so the ascending months come from sorting and
// not from creation order.
TEST_F(TrafficStatisticsTest, PeriodsNewestYearFirstMonthsAscending) {
  WriteDay("alice", "2025", "01", "01", "{}");
  WriteDay("alice", "2024", "05", "01", "{}");
  WriteDay("alice", "2024", "03", "01", "{}");
  WriteDay("alice", "2024", "13", "01", "{}");  // no month
  // A year whose folder holds no month is left out entirely instead of being listed with an empty
  // list.
  fs::create_directories(Statistics("alice") / "2023" / "notes");
  std::ofstream(Statistics("alice") / "stray") << "x";

  auto periods = GetAvailablePeriods("alice");
  ASSERT_EQ(periods.size(), 2u);
  EXPECT_EQ(periods[0].Year, 2025);
  EXPECT_EQ(periods[0].Months, (std::vector<int64_t>{1}));
  EXPECT_EQ(periods[1].Year, 2024);
  EXPECT_EQ(periods[1].Months, (std::vector<int64_t>{3, 5}));
  EXPECT_TRUE(GetAvailablePeriods("nobody").empty());
}

// A pass rewrites day files in place after its journal is on the disk; a
// crash may tear or lose those writes, and the replay at the next start
// writes them again, except for a client deleted meanwhile.
TEST_F(TrafficStatisticsTest, TheJournalBringsBackDayFilesACrashTore) {
  // Longer than the record that replaces it. Rewriting in place must also cut off the old tail, or
  // the braces left behind would make the file unreadable.
  const std::string longBroken(300, '{');
  WriteDay("alice", "2026", "03", "30", longBroken);
  // These two have a folder but no day file, which is enough for Add. The client "nobody" has no
  // folder and is refused.
  for (const char* client : {"bob", "carol"}) fs::create_directories(dir_.path() / "clients" / client);
  auto record = [](const char* account, int64_t download, int64_t upload) {
    return TrafficStatistics{.Account = account, .Date = "2026-03-30", .TrafficDownload = download,
                             .TrafficUpload = upload, .Dir = "clients"};
  };
  // Bob's download does not fit into 32 bits, so a narrowing on the way to the disk or the journal
  // would show.
  const TrafficStatistics written[] = {record("alice", 5000, 70), record("bob", 12345678901, 1),
                                       record("carol", 9, 9)};
  DayFileBatch batch;
  for (const TrafficStatistics& day : written) ASSERT_TRUE(batch.Add(day)) << day.Account;
  EXPECT_FALSE(batch.Add(record("nobody", 1, 1)));
  ASSERT_EQ(batch.Commit(), 3u);

  // The counts on the disk; -1 and -1 when the file cannot be read.
  using Counts = std::pair<int64_t, int64_t>;
  auto readBack = [](TrafficStatistics day) -> Counts {
    // The counts are preset to -1, which no written record has, so a failed read cannot pass for a
    // day with zero traffic. The record is a copy and leaves the expected values alone.
    day.TrafficDownload = day.TrafficUpload = -1;
    day.Read();
    return {day.TrafficDownload, day.TrafficUpload};
  };
  for (const TrafficStatistics& day : written) {
    EXPECT_EQ(readBack(day), std::make_pair(day.TrafficDownload, day.TrafficUpload)) << day.Account;
  }
  const fs::path alice = Statistics("alice") / "2026" / "03" / "30.traffic";
  EXPECT_EQ(fs::status(alice).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The crash: alice's write torn, bob's lost, carol deleted since.
  std::ofstream(alice) << R"({"account":"alice","da)";
  // The file is missing altogether, so the replay has to create it and not just overwrite it.
  fs::remove(Statistics("bob") / "2026" / "03" / "30.traffic");
  fs::remove_all(dir_.path() / "clients" / "carol");

  // Commit returned long before this, so the journal must still hold the batch after a successful
  // write.
  ReplayDayFileJournal();

  EXPECT_EQ(readBack(written[0]), Counts(5000, 70));
  EXPECT_EQ(readBack(written[1]), Counts(12345678901, 1));
  // The journal has a record for carol too, but her folder is gone and the replay must not create
  // it again.
  EXPECT_FALSE(fs::exists(dir_.path() / "clients" / "carol"));
}

}  // namespace
}  // namespace corvatel
