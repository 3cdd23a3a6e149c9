/*
 * Keeps one process-wide status record behind a single mutex: the loader moves its text and
 * progress on, and readers take copies. Every accessor locks for itself, so none may be called
 * with the mutex already held. The counters are a snapshot, refreshed on request through a
 * counting function installed at run time.
 */
#include "corvatel/system/status.h"

namespace corvatel {

Corvatel PanelStatus;

const RecordFields<CorvatelRecord>& CorvatelRecord::Fields() {
  static const RecordFields<CorvatelRecord> fields = {
      Field("version", &CorvatelRecord::Version),
      Field("status", &CorvatelRecord::Status),
      Field("count_accounts", &CorvatelRecord::CountAccounts),
      Field("count_wireguard", &CorvatelRecord::CountWireGuard),
      Field("count_networks", &CorvatelRecord::CountNetworks),
      Field("progress", &CorvatelRecord::Progress, kOmitEmpty),
  };
  return fields;
}

const RecordFields<LoadProgress>& LoadProgress::Fields() {
  static const RecordFields<LoadProgress> fields = {
      Field("step", &LoadProgress::Step),
      Field("steps", &LoadProgress::Steps),
      Field("done", &LoadProgress::Done, kOmitEmpty),
      Field("total", &LoadProgress::Total, kOmitEmpty),
  };
  return fields;
}

Corvatel::Corvatel() {
  record_.Version = kCorvatelVersion;
  // Not "OK", so IsOK() stays false until a load has finished.
  record_.Status = "Loading...";
}

std::string Corvatel::Status() const {
  std::lock_guard lock(mu_);
  return record_.Status;
}

void Corvatel::SetStatus(std::string status) {
  std::lock_guard lock(mu_);
  // Dropped under the same lock as the text changes, so no copy shows "OK" beside leftover
  // progress.
  if (status == kStatusOK) record_.Progress.reset();
  record_.Status = std::move(status);
}

bool Corvatel::TrySetStatusFrom(const std::string& expected, std::string next) {
  std::lock_guard lock(mu_);
  if (record_.Status != expected) return false;
  if (next == kStatusOK) record_.Progress.reset();
  record_.Status = std::move(next);
  return true;
}

void Corvatel::SetLoading(const std::string& step) { SetStatus("Loading (" + step + ")"); }

void Corvatel::SetLoadStep(const std::string& name, int64_t step, int64_t steps) {
  std::lock_guard lock(mu_);
  record_.Status = "Loading (" + name + ")";
  // Both counts restart at 0, so a step never inherits the previous one's. "SysConf read" is step
  // 7 of 33 at a start, 1 of 27 in a reload.
  record_.Progress = LoadProgress{step, steps, 0, 0};
}

void Corvatel::SetLoadCount(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  // A count arriving after "OK" is dropped rather than reviving the progress.
  if (!record_.Progress) return;
  record_.Progress->Done = done;
  record_.Progress->Total = total;
}

NetworkCounts Corvatel::Count() const {
  std::function<NetworkCounts()> counter;
  {
    std::lock_guard lock(mu_);
    counter = counter_;
  }
  // The count takes the network store's lock; ours is not held meanwhile.
  return counter ? counter() : NetworkCounts{};
}

void Corvatel::GetStatus() {
  // Taken before locking: Count() locks the same non-recursive mutex.
  NetworkCounts counts = Count();
  std::lock_guard lock(mu_);
  record_.CountNetworks = counts.networks;
  // Every network counts here: 3 networks with 40 clients give 3, 3 and 40.
  record_.CountWireGuard = counts.networks;
  record_.CountAccounts = counts.clients;
}

void Corvatel::GetAccountsCount() {
  NetworkCounts counts = Count();
  std::lock_guard lock(mu_);
  record_.CountAccounts = counts.clients;
}

CorvatelRecord Corvatel::Get() const {
  std::lock_guard lock(mu_);
  return record_;
}

void Corvatel::SetNetworkCounter(std::function<NetworkCounts()> counter) {
  // An empty function makes later counts zero.
  std::lock_guard lock(mu_);
  counter_ = std::move(counter);
}

}  // namespace corvatel
