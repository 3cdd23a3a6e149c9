// An applied host-network change waits for its confirmation; unless it comes
// in time, a timer task restores the backup taken before the change and
// applies it again, so that a user working over the network cannot lock
// themselves out.
//
// `NetRollback` is the one pending apply of the process, in memory only (a
// restart forgets it, and no rollback follows). Its lock is held for the
// whole of every operation, a revert's or an expiry's restore included, so
// a confirmation that arrives meanwhile waits and then finds nothing
// pending. Each start has its own timer task, stopped through its own stop
// token; a task acts only while its token is not stopped, so a task
// replaced by a newer start never restores an older backup.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"

namespace corvatel {

class RollbackState {
 public:
  RollbackState() = default;
  RollbackState(const RollbackState&) = delete;
  RollbackState& operator=(const RollbackState&) = delete;
  ~RollbackState();

  // Pending from now on, restoring `backup` after `timeout_sec` seconds; an
  // earlier timer is stopped first.
  void StartRollbackTimer(const std::string& backup, int timeout_sec);
  // False when nothing is pending.
  bool ConfirmNetworkConfig();
  // Ends the pending state without restoring.
  void CancelRollbackTimer();
  // Ends the pending state and restores at once; "no pending apply to
  // cancel" when nothing is pending, else the restore's error.
  Result<void> CancelNetworkApply();
  // {"active", "timeout", "confirmed"} and, while active,
  // "remaining_seconds".
  Json GetRollbackStatus();

 private:
  void RunTimer(std::stop_token own, std::string backup, int timeout_sec);

  std::mutex mu_;
  bool active_ = false;                          // guarded by mu_
  std::string backup_file_;                      // guarded by mu_
  std::chrono::steady_clock::time_point applied_at_;  // guarded by mu_
  int timeout_sec_ = 0;                          // guarded by mu_; the setting's value at first
  bool confirmed_ = false;                       // guarded by mu_
  bool started_ = false;                         // guarded by mu_: a timer task was ever started
  std::jthread timer_;                           // guarded by mu_
};

RollbackState& NetRollback();

// The apply route's flow: the backup (the pre-edit backup, or a fresh copy
// of the file), the rollback timer of NetworkRollbackTimeout seconds, then
// the apply. An apply that cannot be launched is rolled back at once.
struct NetApplyResult {
  Outcome outcome;
  std::string output;  // what the apply returned; "" unless done
  int timeout = 0;     // the rollback timer's seconds; 0 unless done
};
NetApplyResult ApplyNetworkChanges();

// Confirms the pending apply, forgets the pre-edit backup and asks
// `reload` for a full reload of the panel. False when nothing was pending.
bool ConfirmNetworkChanges(const std::function<void()>& reload);

// Restores the pending apply's backup at once (the pre-edit backup stays
// held).
Result<void> RevertNetworkChanges();

}  // namespace corvatel
