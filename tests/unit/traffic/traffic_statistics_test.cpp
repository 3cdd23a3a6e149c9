#include "corvatel/traffic/traffic_statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  void WriteDay(const std::string& account, const std::string& year, const std::string& month,
                const std::string& day, const std::string& json) {
    fs::path folder = Statistics(account) / year / month;
    fs::create_directories(folder);
    std::ofstream(folder / (day + ".traffic")) << json;
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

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
  WriteDay("alice", "2024", "02", "03", R"({"traffic_download":5})");
  for (const char* account : {"", ".", "..", "../clients/alice", "a/b"}) {
    TrafficStatistics stats{.Account = account, .Date = "2024-02-03", .TrafficDownload = 0, .TrafficUpload = 0, .Dir = ""};
    EXPECT_FALSE(stats.Read()) << account;
    EXPECT_TRUE(GetAvailablePeriods(account).empty()) << account;
  }
  TrafficStatistics shortDate{.Account = "alice", .Date = "2024-02", .TrafficDownload = 0, .TrafficUpload = 0, .Dir = ""};
  EXPECT_FALSE(shortDate.Read());
}

TEST_F(TrafficStatisticsTest, PeriodsNewestYearFirstMonthsAscending) {
  WriteDay("alice", "2025", "01", "01", "{}");
  WriteDay("alice", "2024", "05", "01", "{}");
  WriteDay("alice", "2024", "03", "01", "{}");
  WriteDay("alice", "2024", "13", "01", "{}");  // no month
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

}  // namespace
}  // namespace corvatel
