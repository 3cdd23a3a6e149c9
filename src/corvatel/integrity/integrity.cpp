/*
 * Runs the host checks on a background thread, one run at a time, and keeps the result for callers
 * to poll. A run opens a result record, works through the check groups in order, probing and in
 * fix mode repairing, and then marks the record completed. The thread adds entries to the same
 * record that the status calls read, so both sides take mu_; task_mu_ guards the thread handle.
 * The clock and the replacement checks are stored without a lock, so they must be set before the
 * first run.
 */
#include "corvatel/integrity/integrity.h"

#include <malloc.h>

#include <cstdio>
#include <ctime>

#include "config/log.h"
#include "corvatel/integrity/integrity_checks.h"

namespace corvatel {

IntegrityChecker Integrity;

namespace {

constexpr std::string_view kRunRunning = "running";
constexpr std::string_view kRunCompleted = "completed";

std::tm LocalTm(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // to_time_t may round up; the fraction is taken from the whole seconds
  // below, so the seconds must be the floor.
  if (std::chrono::system_clock::from_time_t(seconds) > when) --seconds;
  std::tm local{};
  // The _r form fills our own struct; localtime would hand the run's thread and its callers one
  // shared buffer.
  localtime_r(&seconds, &local);
  return local;
}

// A status outside the five known ones still raises Total, so the other counters need not add up
// to it.
void Count(CheckSummary& summary, std::string_view status) {
  ++summary.Total;
  if (status == kCheckOK) {
    ++summary.OK;
  } else if (status == kCheckFailed) {
    ++summary.Failed;
  } else if (status == kCheckFixed) {
    ++summary.Fixed;
  } else if (status == kCheckError) {
    ++summary.Errors;
  } else if (status == kCheckSkipped) {
    ++summary.Skipped;
  }
}

}  // namespace

const RecordFields<CheckSummary>& CheckSummary::Fields() {
  // Built on the first call; should several threads arrive at once, C++ lets one build it while
  // the others wait.
  static const RecordFields<CheckSummary> fields = {
      Field("total", &CheckSummary::Total),   Field("ok", &CheckSummary::OK),
      Field("failed", &CheckSummary::Failed), Field("fixed", &CheckSummary::Fixed),
      Field("errors", &CheckSummary::Errors), Field("skipped", &CheckSummary::Skipped),
  };
  return fields;
}

const RecordFields<CheckEntry>& CheckEntry::Fields() {
  static const RecordFields<CheckEntry> fields = {
      Field("timestamp", &CheckEntry::Timestamp),
      Field("category", &CheckEntry::Category),
      Field("network", &CheckEntry::Network, kOmitEmpty),
      Field("client", &CheckEntry::Client, kOmitEmpty),
      Field("description", &CheckEntry::Description),
      Field("status", &CheckEntry::Status),
      Field("detail", &CheckEntry::Detail, kOmitEmpty),
  };
  return fields;
}

const RecordFields<IntegrityResult>& IntegrityResult::Fields() {
  static const RecordFields<IntegrityResult> fields = {
      Field("id", &IntegrityResult::ID),
      Field("started_at", &IntegrityResult::StartedAt),
      Field("ended_at", &IntegrityResult::EndedAt),
      Field("mode", &IntegrityResult::Mode),
      Field("status", &IntegrityResult::Status),
      Field("summary", &IntegrityResult::Summary),
      Field("entries", &IntegrityResult::Entries),
  };
  return fields;
}

std::string IntegrityRunID(std::chrono::system_clock::time_point when) {
  std::tm local = LocalTm(when);
  char text[32];
  // strftime returns the length it wrote, which sizes the string. The text has whole seconds, so a
  // run started at 14:07:09.8 ends in "-140709".
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local));
}

std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point when) {
  std::tm local = LocalTm(when);
  char text[64];
  std::string out(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
  auto since_epoch = when.time_since_epoch();
  // Rounding down keeps the fraction between 0 and 999999999 even for times before 1970, and
  // matches the whole seconds LocalTm settled on.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
                   .count();
  // A quarter of a second is 250000000, printed as ".250000000" and trimmed to ".25". The test for
  // zero is needed: the trimming loop stops at a non-zero digit, and otherwise would leave a bare
  // ".".
  if (nanos > 0) {
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  // strftime writes the offset as "+0100"; RFC 3339 wants "+01:00", or "Z".
  std::string zone(text, std::strftime(text, sizeof text, "%z", &local));
  if (zone.size() != 5 || zone == "+0000") return out + "Z";
  return out + zone.insert(3, ":");
}

// The thread uses this object's members, so it has to end before they are destroyed.
IntegrityChecker::~IntegrityChecker() { Wait(); }

bool IntegrityChecker::run(const std::string& mode) {
  {
    // The flag and the new record change under one lock, so a status call cannot see a run without
    // its record, and of two simultaneous calls one gets false.
    std::lock_guard lock(mu_);
    if (running_) return false;
    running_ = true;
    auto result = std::make_shared<IntegrityResult>();
    const auto now = Now();
    result->ID = IntegrityRunID(now);
    result->StartedAt = FormatLocalRFC3339Nano(now);
    result->Mode = mode;
    result->Status = std::string(kRunRunning);
    current_ = std::move(result);
  }
  // Wait joins under this mutex too, so two callers cannot join the same thread. By now mu_ is
  // released, and status calls go on while the old thread ends.
  std::lock_guard task_lock(task_mu_);
  // The previous task has cleared the running flag; it ends right after.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, mode] {
    // An exception leaving a thread function would end the process. Once caught and logged, the
    // run still reaches Complete, which clears the running flag; without that every later run
    // would be refused.
    try {
      if (checks_) {
        checks_(*this, mode);
      } else {
        executeChecks(mode);
      }
    } catch (const std::exception& e) {
      LogERROR(std::string("Integrity ") + mode + " failed: " + e.what());
    }
    Complete();
    // A run follows every load and every re-apply of the filter, which all
    // leave the small pieces of their copies of the store, the parsed
    // listings and the checks freed across the heaps of their threads
    // (large buffers have mappings of their own, see main); glibc returns
    // only the top of a heap by itself. Handing the free pages back after
    // each run keeps the process at what it holds.
    ::malloc_trim(0);
  });
  return true;
}

void IntegrityChecker::Complete() {
  CheckSummary summary;
  std::string mode;
  {
    std::lock_guard lock(mu_);
    current_->EndedAt = FormatLocalRFC3339Nano(Now());
    current_->Status = std::string(kRunCompleted);
    // Both pointers now share one record. current_ is not reset, so GetEntriesSince can still
    // serve the finished run until the next one replaces it.
    last_ = current_;
    running_ = false;
    summary = current_->Summary;
    mode = current_->Mode;
  }
  char line[256];
  // snprintf cuts the text at the buffer's size, however long the mode is. Skipped checks are not
  // listed, so the printed parts can fall short of the total.
  std::snprintf(line, sizeof line,
                "Integrity %s completed: %lld total, %lld ok, %lld failed, %lld fixed, %lld errors",
                mode.c_str(), static_cast<long long>(summary.Total),
                static_cast<long long>(summary.OK), static_cast<long long>(summary.Failed),
                static_cast<long long>(summary.Fixed), static_cast<long long>(summary.Errors));
  LogINFO(line);
}

Json IntegrityChecker::GetStatus() const {
  std::lock_guard lock(mu_);
  Json status = Json::object();
  // running_ has to be tested as well, because current_ still points at the finished run. A run in
  // progress is shown without its entries, which GetEntriesSince delivers in pieces.
  if (running_ && current_) {
    status["current"] = Json{{"id", current_->ID},
                             {"mode", current_->Mode},
                             {"summary", JsonCodec<CheckSummary>::Encode(current_->Summary)}};
  }
  if (last_) status["last"] = JsonCodec<IntegrityResult>::Encode(*last_);
  status["running"] = running_;
  return status;
}

EntriesSince IntegrityChecker::GetEntriesSince(int64_t from) const {
  std::lock_guard lock(mu_);
  EntriesSince since;
  const auto& run = current_ ? current_ : last_;
  if (!run) return since;
  since.Total = static_cast<int64_t>(run->Entries.size());
  since.Running = running_;
  // `from` is the number of entries the caller already has: with 12 stored, 10 returns the last
  // two and 12 returns none. A new run counts from zero again, so the caller must then start over.
  if (from < 0) from = 0;
  if (from < since.Total) since.Entries.assign(run->Entries.begin() + from, run->Entries.end());
  return since;
}

void IntegrityChecker::addEntry(CheckEntry e) {
  // The time is formatted before the lock is taken to keep the locked part short. Counting and
  // appending share one lock, so a reader finds Summary.Total equal to the number of entries.
  std::string stamp = FormatLocalRFC3339Nano(Now());
  std::lock_guard lock(mu_);
  if (!current_) return;
  e.Timestamp = std::move(stamp);
  Count(current_->Summary, e.Status);
  current_->Entries.push_back(std::move(e));
}

void IntegrityChecker::checkAndFix(const std::string& mode, CheckEntry& e,
                                   const std::function<bool()>& probe,
                                   const std::function<void()>& repair) {
  if (probe()) {
    e.Status = std::string(kCheckOK);
    return;
  }
  // The result outside fix mode, or when the check has no repair. The repair itself reports
  // nothing, so the second probe decides between fixed and error.
  e.Status = std::string(kCheckFailed);
  if (mode != kModeFix || !repair) return;
  repair();
  if (probe()) {
    e.Status = std::string(kCheckFixed);
    e.Detail = "Fixed";
  } else {
    e.Status = std::string(kCheckError);
    e.Detail = "Fix applied but still failing";
  }
}

void IntegrityChecker::executeChecks(const std::string& mode) {
  // All groups share this one reading of the state, but a group's checks are built after the
  // repairs of the groups before it. Moving a group in the list therefore changes what its probes
  // find.
  const IntegrityState state = ReadIntegrityState();
  using Group = std::vector<IntegrityCheck> (*)(const IntegrityState&);
  for (Group group : {checkSystem, checkRecordFiles, checkNetworksOffHost, checkStoreFiles, checkGlobalRules, checkIpset,
                      checkNetworkChains, checkNetworkRules, checkPolicyRouting, checkPolicyTableRoutes, checkConnmarkRules,
                      checkTrafficControl,
                      checkInterfaces, checkWireGuardLinks,
                      checkOpenVpn, checkClientCertificates, checkDnsAccessList}) {
    for (IntegrityCheck& check : group(state)) {
      CheckEntry& e = check.entry;
      // A network left off the host has one entry, of its own group.
      if (group != checkNetworksOffHost && state.OffTheHost(e.Network)) continue;
      // A check without a probe arrives with its status already set and is recorded as it is. The
      // failure text is asked for after the probe and for failed checks alone, since checkAndFix
      // writes its own detail after a repair.
      if (check.probe) {
        checkAndFix(mode, e, check.probe, check.repair);
        if (e.Status == kCheckFailed) e.Detail = check.describeFailure ? check.describeFailure() : check.failedDetail;
      }
      addEntry(std::move(e));
    }
  }
}

// Holds task_mu_ through the join, so a second waiter blocks until the thread ends. A check must
// not call this: the thread would be joining itself.
void IntegrityChecker::Wait() {
  std::lock_guard task_lock(task_mu_);
  if (task_.joinable()) task_.join();
}

void IntegrityChecker::SetClock(Clock clock) { clock_ = std::move(clock); }

void IntegrityChecker::SetChecks(Checks checks) { checks_ = std::move(checks); }

std::chrono::system_clock::time_point IntegrityChecker::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

}  // namespace corvatel
