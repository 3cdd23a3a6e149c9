#include "corvatel/backups/backup_schedule.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "config/log.h"
#include "corvatel/backups/backup_archives.h"

namespace corvatel {

namespace {

constexpr int64_t kMaxCatchUpMinutes = 24 * 60;

int64_t EpochMinute(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::minutes>(time.time_since_epoch()).count();
}

// Made, and in the folder: an archive the FTP server did not take is kept
// all the same.
bool KeptArchive(const Backup& backup, const Outcome& made) {
  return made.IsDone() || FileExists(BackupsDirectory() + backup.BackupName);
}

}  // namespace

ScheduledBackup DueAt(const BackupConfig& settings, const std::tm& local) {
  ScheduledBackup due;
  if (settings.EveryHour && local.tm_min == settings.EveryHourMinute) {
    due.Merge({true, settings.EveryHourStatistics});
  }
  if (settings.EveryDay && local.tm_hour == settings.EveryDayHour && local.tm_min == settings.EveryDayMinute) {
    due.Merge({true, settings.EveryDayStatistics});
  }
  return due;
}

void KeepNewestArchives(int64_t keep, const std::string& made) {
  if (keep < 1) return;
  Backups backups;
  backups.GetLocalList();
  // A listing without the new archive (the folder unreadable, the archive
  // removed meanwhile) cannot tell what is kept: deleting on it could leave
  // fewer archives than the settings keep.
  const auto& list = backups.List;
  if (std::none_of(list.begin(), list.end(), [&made](const Backup& b) { return b.BackupName == made; })) return;
  // The new archive is kept first, whatever the names of the others say: an
  // archive dated ahead (the clock was set back) never pushes it out.
  int64_t kept = 1;
  for (Backup listed : list) {
    if (listed.BackupName == made) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    // A delete that fails is logged by Delete; the next scheduled run
    // tries that archive again.
    (void)listed.Delete();
  }
}

void SchedulerCreateBackup(bool statistics) {
  Backup backup;
  // A failed archive was not kept: rotating now would delete a good one to
  // make room for nothing.
  const Outcome made = backup.Create(statistics);
  if (!KeptArchive(backup, made)) return;
  KeepNewestArchives(BConfig.Get().NumberBackups, backup.BackupName);
}

void BackupScheduler::Check() {
  const int64_t now = EpochMinute(clock_());
  int64_t first = now;
  if (last_minute_) {
    // A clock set back repeats no minute that was already looked at.
    if (now <= *last_minute_) return;
    first = std::max(*last_minute_ + 1, now - kMaxCatchUpMinutes + 1);
  }
  last_minute_ = now;
  const BackupConfig settings = settings_();
  ScheduledBackup due;
  for (int64_t minute = first; minute <= now; ++minute) {
    std::time_t at = static_cast<std::time_t>(minute * 60);
    std::tm local{};
    localtime_r(&at, &local);
    due.Merge(DueAt(settings, local));
  }
  if (due.due) create_(due.statistics);
}

void BackupScheduler::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    Check();
    // A second into the next minute, so that the check sees it begun.
    auto now = clock_();
    auto next = std::chrono::ceil<std::chrono::minutes>(now + std::chrono::milliseconds(1)) + std::chrono::seconds(1);
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, next - now, [] { return false; });
  }
}

void Scheduler(std::stop_token stop) {
  BackupScheduler scheduler(std::chrono::system_clock::now, [] { return BConfig.Get(); }, SchedulerCreateBackup);
  scheduler.Run(stop);
}

}  // namespace corvatel
