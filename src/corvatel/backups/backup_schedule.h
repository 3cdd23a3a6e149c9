// The backup schedule: an hourly archive at a given minute and a daily one at
// a given hour and minute, each with its own choice of statistics, and the
// rotation that keeps the newest `NumberBackups` archives after each
// scheduled one.
//
// The scheduler looks at every minute of the local clock once: each check
// covers all minutes since the previous check, so a check that comes late
// (a long backup, a busy host, a suspended machine) still finds a configured
// minute that passed meanwhile, and a clock set back does not repeat one.
// When the hourly and the daily archive fall due in the same check, one
// archive is made for both (with statistics when either asks for them), so
// two creations never race for the same file name.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "corvatel/backups/backup_settings.h"

namespace corvatel {

// What one local minute asks for.
struct ScheduledBackup {
  bool due = false;
  bool statistics = false;

  void Merge(const ScheduledBackup& other) {
    statistics = (due && statistics) || (other.due && other.statistics);
    due = due || other.due;
  }
};

ScheduledBackup DueAt(const BackupConfig& settings, const std::tm& local);

// The rotation after a scheduled archive: keeps the archive `made` and the
// newest others of the panel's archives, `keep` in all, and deletes the rest.
// Files that are not the panel's archives are never counted or deleted.
void KeepNewestArchives(int64_t keep, const std::string& made);

// One scheduled backup: a new archive, then (when it was kept) the rotation.
void SchedulerCreateBackup(bool statistics);

class BackupScheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Settings = std::function<BackupConfig()>;
  using Create = std::function<void(bool statistics)>;

  BackupScheduler(Clock clock, Settings settings, Create create)
      : clock_(std::move(clock)), settings_(std::move(settings)), create_(std::move(create)) {}

  // Checks every minute since the previous check (at most one day back) up
  // to the clock's current minute, and makes the backup they call for.
  void Check();
  // Checks shortly after each minute begins, until `stop` is requested.
  void Run(std::stop_token stop);

 private:
  Clock clock_;
  Settings settings_;
  Create create_;
  std::optional<int64_t> last_minute_;  // minutes since the epoch of the last check
};

// The scheduler task of the process: the system clock, the live settings.
void Scheduler(std::stop_token stop);

}  // namespace corvatel
