/*
 * Keeps a network change on probation: it records a backup path, starts a countdown and restores
 * that backup unless a confirmation arrives first. ApplyNetworkChanges settles the backup, starts
 * the timer and then launches the apply. The deciding call and the timer task both test active_
 * under mu_, so whichever gets the lock first settles the matter. Locks nest in one order, mu_ and
 * then InterfacesFileMutex inside RestoreBackup, so a caller must not come in with the file lock
 * held.
 */
#include "corvatel/host_networking/network_rollback.h"

#include <condition_variable>
#include <filesystem>

#include "config/config.h"
#include "config/log.h"
#include "corvatel/host_networking/iface_editing.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/network_apply.h"

namespace corvatel {

RollbackState::~RollbackState() {
  // The thread is moved out under the lock and joined after its release: a task that has just
  // expired may be waiting for mu_, and joining it with the lock held would hang.
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
}

void RollbackState::StartRollbackTimer(const std::string& backup, int timeout_sec) {
  std::jthread previous;  // joined after the lock is released: it may be waiting for it
  std::lock_guard lock(mu_);
  // Also true for a task that has ended but was not joined yet. Emptying timer_ matters: assigning
  // over a joinable jthread would join it under the lock.
  if (timer_.joinable()) {
    LogINFO("networking: cancelling previous rollback timer");
    timer_.request_stop();
    previous = std::move(timer_);
  }
  active_ = true;
  backup_file_ = backup;
  applied_at_ = std::chrono::steady_clock::now();
  timeout_sec_ = timeout_sec;
  confirmed_ = false;
  started_ = true;
  LogINFO("networking: rollback timer started (" + std::to_string(timeout_sec) + "s), backup: " + backup);
  timer_ = std::jthread([this, backup, timeout_sec](std::stop_token own) { RunTimer(own, backup, timeout_sec); });
}

void RollbackState::RunTimer(std::stop_token own, std::string backup, int timeout_sec) {
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock wait_lock(wait_mu);
  // The predicate is always false, so wait_for returns false after a timeout and after a stop
  // alike; stop_requested tells the two apart.
  if (wake.wait_for(wait_lock, own, std::chrono::seconds(timeout_sec), [] { return false; }) || own.stop_requested()) {
    LogINFO("networking: rollback timer cancelled");
    return;
  }
  std::lock_guard lock(mu_);
  // Asked again under the lock, since a confirmation may have won the race for it. The flags alone
  // would not do: after a newer start active_ is true again for this old task too.
  if (confirmed_ || !active_ || own.stop_requested()) {
    LogINFO("networking: rollback timer expired but config already confirmed/inactive");
    return;
  }
  LogWARN("networking: rollback timer expired \u2014 restoring backup");
  if (auto restored = RestoreBackup(backup); !restored) {
    LogERROR("networking: rollback restore failed: " + restored.error().message);
  }
  active_ = false;
}

bool RollbackState::ConfirmNetworkConfig() {
  std::lock_guard lock(mu_);
  if (!active_) {
    LogWARN("networking: confirm called but no active rollback");
    return false;
  }
  confirmed_ = true;
  active_ = false;
  timer_.request_stop();
  LogINFO("networking: config confirmed by user");
  return true;
}

void RollbackState::CancelRollbackTimer() {
  std::lock_guard lock(mu_);
  LogINFO("networking: cancelling rollback timer (no restore)");
  active_ = false;
  timer_.request_stop();
}

Result<void> RollbackState::CancelNetworkApply() {
  std::lock_guard lock(mu_);
  if (!active_) {
    LogWARN("networking: revert called but no active rollback");
    return Error{"no pending apply to cancel"};
  }
  LogWARN("networking: manual revert triggered by user");
  active_ = false;
  timer_.request_stop();
  return RestoreBackup(backup_file_);
}

Json RollbackState::GetRollbackStatus() {
  std::lock_guard lock(mu_);
  const int timeout = started_ ? timeout_sec_ : Config.GetNetworkRollbackSeconds();
  Json status = {{"active", active_}, {"timeout", timeout}, {"confirmed", confirmed_}};
  if (active_) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - applied_at_).count();
    // For example 60 seconds with 12.3 elapsed leaves 47.7, shown as 47. The difference can fall
    // below zero when the countdown has ended but the task has not got the lock yet, hence the 0.
    const double remaining = static_cast<double>(timeout_sec_) - elapsed;
    status["remaining_seconds"] = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
  return status;
}

RollbackState& NetRollback() {
  static RollbackState state;
  return state;
}

NetApplyResult ApplyNetworkChanges() {
  LogINFO("networking API: apply requested");
  if (UseNetplan()) return {Outcome::Refused(kNetplanReadOnly), "", 0};
  // A host without the file (a minimal or netplan-less host) has nothing to
  // apply, and ifdown/ifup would only take its links down. No backup of it
  // can be taken either, which is how the apply answers it.
  std::error_code missing;
  // exists reports a plain absence without setting the error code; another failure, such as a
  // denied folder, sets it and is left for the backup to report.
  if (!std::filesystem::exists(NetPaths().interfaces, missing) && !missing) {
    const std::string why = NetPaths().interfaces.string() + " does not exist";
    LogERROR("networking API: backup failed: " + why);
    return {Outcome::Failed("Cannot create backup: " + why), "", 0};
  }
  std::string backup = GetPreEditBackup();
  if (backup.empty()) {
    std::lock_guard lock(InterfacesFileMutex());
    auto fresh = BackupInterfacesFile();
    if (!fresh) {
      LogERROR("networking API: backup failed: " + fresh.error().message);
      return {Outcome::CouldNotSave("Cannot create backup: " + fresh.error().message), "", 0};
    }
    backup = *fresh;
  }
  const int timeout = Config.GetNetworkRollbackSeconds();
  // Started before the apply, which may cut the user's connection; the countdown therefore
  // includes the time ifreload takes.
  NetRollback().StartRollbackTimer(backup, timeout);
  auto applied = ApplyNetworkConfig();
  if (!applied) {
    LogERROR("networking API: apply launch failed: " + applied.error().message);
    // Stopped first so that the expiry does not restore a second time. A failed restore is just
    // logged, and the answer carries the apply's error.
    NetRollback().CancelRollbackTimer();
    if (auto restored = RestoreBackup(backup); !restored) {
      LogERROR("networking API: backup restore also failed: " + restored.error().message);
    }
    return {Outcome::Failed("Apply failed: " + applied.error().message), "", 0};
  }
  LogINFO("networking API: apply launched: " + *applied);
  return {Outcome::Done(), *applied, timeout};
}

bool ConfirmNetworkChanges(const std::function<void()>& reload) {
  LogINFO("networking API: confirm requested");
  // mu_ is free again when this returns, so reload runs without it. An empty std::function would
  // throw at the call below.
  if (!NetRollback().ConfirmNetworkConfig()) return false;
  ClearPreEditBackup();
  LogINFO("networking API: auto-reloading system after confirm");
  reload();
  LogINFO("networking API: system reloaded after network confirm");
  return true;
}

Result<void> RevertNetworkChanges() {
  LogINFO("networking API: revert requested");
  return NetRollback().CancelNetworkApply();
}

}  // namespace corvatel
