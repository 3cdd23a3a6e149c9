// The scheduler against a clock the test moves: every configured minute is
// found once, however late the check comes, and never twice.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "corvatel/backups/backup_schedule.h"

namespace corvatel::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// 2026-03-01 00:00:00 UTC.
const Time kMidnight = std::chrono::system_clock::from_time_t(1772323200);

class BackupScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    settings_.EveryHour = true;
    settings_.EveryHourMinute = 30;
    settings_.EveryDay = true;
    settings_.EveryDayHour = 2;
    settings_.EveryDayMinute = 15;
    settings_.EveryDayStatistics = true;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  BackupScheduler MakeScheduler() {
    return BackupScheduler([this] { return now_; }, [this] { return settings_; },
                           [this](bool statistics) { made_.push_back(statistics); });
  }

  Time now_ = kMidnight;
  BackupConfig settings_;
  std::vector<bool> made_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(BackupScheduleTest, ALateCheckStillFindsTheMinuteItPassed) {
  BackupScheduler scheduler = MakeScheduler();
  now_ = kMidnight + minutes(29) + seconds(58);
  scheduler.Check();
  // The next check comes 70 s later, past the whole of minute 30.
  now_ += seconds(70);
  scheduler.Check();
  EXPECT_EQ(made_, std::vector<bool>{false});
}

TEST_F(BackupScheduleTest, EachMinuteCountsOnceAlsoWhenTheClockGoesBack) {
  BackupScheduler scheduler = MakeScheduler();
  now_ = kMidnight + minutes(30) + seconds(5);
  scheduler.Check();
  now_ += seconds(20);
  scheduler.Check();
  now_ -= minutes(2);
  scheduler.Check();
  now_ += minutes(3);
  scheduler.Check();
  EXPECT_EQ(made_, std::vector<bool>{false});
}

TEST_F(BackupScheduleTest, SchedulesOnTheSameMinuteMakeOneArchiveWithStatistics) {
  settings_.EveryHourMinute = 15;
  BackupScheduler scheduler = MakeScheduler();
  now_ = kMidnight + minutes(2 * 60 + 15);
  scheduler.Check();
  EXPECT_EQ(made_, std::vector<bool>{true});
}

TEST_F(BackupScheduleTest, ALongGapMakesOneArchiveNotOnePerMissedHour) {
  BackupScheduler scheduler = MakeScheduler();
  now_ = kMidnight;
  scheduler.Check();
  now_ = kMidnight + minutes(5 * 60);
  scheduler.Check();
  // Hourly at :30 five times and daily at 02:15 fell into the gap.
  EXPECT_EQ(made_, std::vector<bool>{true});
}

TEST_F(BackupScheduleTest, SchedulesOffMakeNothing) {
  settings_.EveryHour = false;
  settings_.EveryDay = false;
  BackupScheduler scheduler = MakeScheduler();
  for (int i = 0; i < 24 * 60; i += 7) {
    now_ = kMidnight + minutes(i);
    scheduler.Check();
  }
  EXPECT_TRUE(made_.empty());
}

}  // namespace
}  // namespace corvatel::testing
