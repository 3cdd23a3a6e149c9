// The integrity checker: audits the live host state (netfilter chains and
// rules, the VPN-subnet set, policy routing, shaping, interfaces) against
// what the stored configuration says must be there, and repairs it in a fix
// run.
//
// Owns the one checker `Integrity`, its run results (in memory only; a
// restart forgets them) and the background task of the run in progress. At
// most one run exists at a time: `run` refuses a second start while one is
// in progress. Results and entries are read while the run grows.
//
// Locking: `mu_` guards the running flag, the current and the last result
// and is held only for short copies and appends, never while a probe or a
// repair runs. Probes and repairs take the locks of what they read or change
// (store read locks, HostStateMutex) themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/record_codec.h"

namespace corvatel {

inline constexpr std::string_view kModeAudit = "audit";
inline constexpr std::string_view kModeFix = "fix";

// The outcomes of one check.
inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckFailed = "failed";
inline constexpr std::string_view kCheckFixed = "fixed";
inline constexpr std::string_view kCheckError = "error";
inline constexpr std::string_view kCheckSkipped = "skipped";

struct CheckSummary {
  int64_t Total = 0;  // the sum of the five counters below
  int64_t OK = 0;
  int64_t Failed = 0;
  int64_t Fixed = 0;
  int64_t Errors = 0;
  int64_t Skipped = 0;

  static const RecordFields<CheckSummary>& Fields();
};

struct CheckEntry {
  std::string Timestamp;  // RFC 3339, local time; stamped by addEntry
  std::string Category;   // "system", "global_rules", "ipset", "chains", ...
  std::string Network;    // left out of the JSON when empty
  std::string Client;     // left out of the JSON when empty
  std::string Description;
  std::string Status;  // one of the kCheck* outcomes
  std::string Detail;  // left out of the JSON when empty

  static const RecordFields<CheckEntry>& Fields();
};

struct IntegrityResult {
  std::string ID;  // the start in local time, "YYYYMMDD-HHMMSS"
  std::string StartedAt;
  std::string EndedAt;  // set when the run completes
  std::string Mode;     // "audit" or "fix"
  std::string Status;   // "running", then "completed"
  CheckSummary Summary;
  std::vector<CheckEntry> Entries;  // in the order the checks ran

  static const RecordFields<IntegrityResult>& Fields();
};

// The entries of the most recent run from an index on.
struct EntriesSince {
  std::vector<CheckEntry> Entries;
  int64_t Total = 0;  // the run's number of entries so far
  bool Running = false;
};

class IntegrityChecker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // What a run executes; the check groups unless a test replaced them.
  using Checks = std::function<void(IntegrityChecker&, const std::string& mode)>;

  IntegrityChecker() = default;
  IntegrityChecker(const IntegrityChecker&) = delete;
  IntegrityChecker& operator=(const IntegrityChecker&) = delete;
  ~IntegrityChecker();

  // Starts a run of `mode` ("audit" or "fix") as a background task and
  // returns true at once; false, with nothing changed, while a run is in
  // progress.
  bool run(const std::string& mode);
  bool RunAudit() { return run(std::string(kModeAudit)); }
  bool RunFix() { return run(std::string(kModeFix)); }

  // {"current": {id, mode, summary} while a run is in progress, "last": the
  // last finished result once there is one, "running": bool}, members in
  // name order.
  Json GetStatus() const;
  // The entries of the current run (else the last one) from index `from` on;
  // a negative `from` counts as 0. Nothing, 0 and false before any run.
  EntriesSince GetEntriesSince(int64_t from) const;

  // Stamps `e`, appends it to the current run and counts it.
  void addEntry(CheckEntry e);
  // Sets `e`'s status and detail: runs `probe`; when it fails in a fix run
  // and `repair` is set, runs the repair and the probe again.
  static void checkAndFix(const std::string& mode, CheckEntry& e, const std::function<bool()>& probe,
                          const std::function<void()>& repair);
  // The check groups, in their fixed order: the nine of the host state, then the OpenVPN client certificates.
  void executeChecks(const std::string& mode);

  // Waits until the run in progress (if any) has ended.
  void Wait();

  // Test seams: the source of "now" and what a run executes. Not for use
  // while a run is in progress.
  void SetClock(Clock clock);
  void SetChecks(Checks checks);

 private:
  void Complete();
  std::chrono::system_clock::time_point Now() const;

  mutable std::mutex mu_;
  bool running_ = false;                     // guarded by mu_
  std::shared_ptr<IntegrityResult> current_;  // guarded by mu_, as is *current_
  std::shared_ptr<IntegrityResult> last_;     // guarded by mu_
  Clock clock_;                               // set before runs start
  Checks checks_;                             // set before runs start
  std::mutex task_mu_;                        // orders starting against Wait()
  std::jthread task_;                         // guarded by task_mu_
};

extern IntegrityChecker Integrity;

// "YYYYMMDD-HHMMSS" of `when` in local time.
std::string IntegrityRunID(std::chrono::system_clock::time_point when);
// RFC 3339 in local time with the zone offset and as many fractional-second
// digits as needed (none for a whole second, at most nine).
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point when);

}  // namespace corvatel
