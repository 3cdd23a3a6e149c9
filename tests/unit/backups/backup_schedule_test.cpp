// The scheduler against a clock the test moves: every configured minute is
// found once, however late the check comes, and never twice. The rotation
// after a scheduled archive, in a backups folder of the test's own.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/backups/backup_schedule.h"
#include "support/recording_runner.h"
#include "support/test_folders.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// 2026-03-01 00:00:00 UTC.
const Time kMidnight = std::chrono::system_clock::from_time_t(1772323200);

// The fixture gives the scheduler a clock, settings and an archive maker that are lambdas over its
// own members. A test moves now_, calls Check() and reads made_, which gains one entry per archive
// asked for, holding that archive's statistics flag.
class BackupScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string because the setenv() below may invalidate the pointer that getenv()
    // returned.
    saved_tz_ = tz ? tz : "";
    // An unset TZ and an empty one both save as "", so this flag tells TearDown() whether to set
    // the variable again or remove it.
    had_tz_ = tz != nullptr;
    // With UTC as local time, an offset from kMidnight reads directly as a time of day: 135
    // minutes is 02:15.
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

  // The lambdas capture this, so later changes to now_ and settings_ show up the next time the
  // scheduler calls them. The scheduler must not outlive the fixture.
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
  // This check runs at 00:31:08, so neither check saw the clock inside minute 30. The single false
  // is the hourly archive; the daily 02:15 is still ahead.
  scheduler.Check();
  EXPECT_EQ(made_, std::vector<bool>{false});
}

TEST_F(BackupScheduleTest, EachMinuteCountsOnceAlsoWhenTheClockGoesBack) {
  BackupScheduler scheduler = MakeScheduler();
  now_ = kMidnight + minutes(30) + seconds(5);
  scheduler.Check();
  now_ += seconds(20);
  scheduler.Check();
  // The clock goes from 00:30:25 back to 00:28:25 and then on to 00:31:25, so minute 30 is passed
  // a second time and must not give a second archive.
  now_ -= minutes(2);
  scheduler.Check();
  now_ += minutes(3);
  scheduler.Check();
  EXPECT_EQ(made_, std::vector<bool>{false});
}

TEST_F(BackupScheduleTest, SchedulesOnTheSameMinuteMakeOneArchiveWithStatistics) {
  // The hourly minute now falls on the daily 02:15. The one archive must carry the daily
  // schedule's statistics flag, not the hourly false.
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
  // Steps of 7 minutes through a whole day pass both configured minutes: 00:30 lies between the
  // checks at 00:28 and 00:35, and 02:15 between 02:13 and 02:20.
  for (int i = 0; i < 24 * 60; i += 7) {
    now_ = kMidnight + minutes(i);
    scheduler.Check();
  }
  EXPECT_TRUE(made_.empty());
}

class RotationTest : public ::testing::Test {
 protected:
  // BConfig outlives the test, so the default settings go back in. This runs before the members
  // are destroyed, while folders_ still exists.
  void TearDown() override { (void)BConfig.Store(BackupConfig{}); }

  // A file of the backups folder, dated `hours` from now.
  static void Put(const std::string& name, const std::string& text, int hours) {
    namespace fs = std::filesystem;
    fs::create_directories(BackupsDirectory());
    // The temporary stream closes at the end of this statement. The date must be set after that,
    // as a later write would replace it with the current time.
    std::ofstream(BackupsDirectory() + name) << text;
    fs::last_write_time(BackupsDirectory() + name, fs::file_time_type::clock::now() + std::chrono::hours(hours));
  }

  static std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(BackupsDirectory())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TestFolders folders_;
  RecordingRunner runner_{{}};
  // Declared after runner_, which it refers to, and therefore destroyed before it.
  ScopedHostRunner host_{runner_};
};

TEST_F(RotationTest, KeepsTheNewArchiveAndCountsOnlyThePanelsArchives) {
  const std::time_t now = std::time(nullptr);
  const std::string older = ArchiveName("vpn.example.org", now - 24 * 3600);
  const std::string ahead = ArchiveName("vpn.example.org", now + 2 * 3600);
  const std::string archive = MakeZip({{"files_list.txt", ""}});
  struct Case {
    const char* label;
    int64_t keep;
    std::function<void()> folder;
    std::set<std::string> left;  // besides the new archive
  };
  // With keep 1 the new archive fills the only place, so the panel's other archives go, even one
  // dated later. With keep 2 the second place goes to the upload, although its file date of 72
  // hours ago is older than the 24 hours of the other archive.
  const std::vector<Case> cases = {
      {"a foreign .zip dated ahead", 1,
       [&] {
         Put("foreign.zip", "someone's notes", 2);
         Put(older, archive, -24);
       },
       {"foreign.zip"}},
      {"an archive dated ahead (the clock was set back)", 1,
       [&] {
         Put(ahead, archive, 2);
         Put(older, archive, -24);
       },
       {}},
      {"an upload of old date, uploaded last", 2,
       [&] {
         Put(older, archive, -24);
         Backup upload;
         ASSERT_TRUE(upload.Upload(UploadedArchive{"restore-me.zip", archive}).IsDone());
         Put("restore-me.zip", archive, -72);
       },
       {"restore-me.zip"}},
  };
  for (const Case& test : cases) {
    // Starts the case from an empty folder, so nothing left by the case before is counted.
    std::filesystem::remove_all(BackupsDirectory());
    BackupConfig settings;
    settings.NumberBackups = test.keep;
    ASSERT_TRUE(BConfig.Store(settings).IsDone());
    test.folder();
    const std::set<std::string> before = Files();
    SchedulerCreateBackup(false);
    std::set<std::string> left;
    std::string made;
    for (const auto& name : Files()) {
      if (name == "config" || name == "uploads") continue;
      // A name already present before the run is a survivor; a new name is the archive just made.
      // If rotation deleted that archive, made stays empty.
      if (before.contains(name)) {
        left.insert(name);
      } else {
        made = name;
      }
    }
    EXPECT_FALSE(made.empty()) << test.label << ": the new archive was deleted";
    EXPECT_EQ(left, test.left) << test.label;
  }
}

}  // namespace
}  // namespace corvatel::testing
