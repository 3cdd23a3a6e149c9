/*
 * Hands out a bounded number of turns under one mutex. Enter admits a check at once, queues a
 * pointer to a Waiter on its own stack, or gives up; destroying the Turn calls Leave, which frees
 * the place and lets AdmitLocked pass it on. Whoever admits or drops a waiter first takes it off
 * the list and corrects its address's counts, so the woken Enter only has to read its flags.
 */
#include "web/core/password_check_gate.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "web/core/address_share.h"

namespace corvatel::web {

namespace {

// Enough waiting places to keep every core busy for a few checks; past
// them a flood is answered at once instead of holding more workers.
constexpr size_t kWaitingPerCore = 8;
// About as long as a person waits for a login page before trying again.
constexpr std::chrono::seconds kPatience{3};

}  // namespace

// Counts the cores in the affinity mask: a process pinned to 2 of 16 gets 2. A failed call counts
// as one.
size_t UsableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return std::max(1, CPU_COUNT(&cores));
}

// With 4 usable cores, 4 checks run and 32 wait.
PasswordCheckGate PasswordChecks(UsableCores(), kWaitingPerCore * UsableCores(), kPatience);

// With a limit of 0 no check could ever be admitted.
PasswordCheckGate::PasswordCheckGate(size_t running, size_t waiting, std::chrono::milliseconds patience)
    : running_limit_(std::max<size_t>(running, 1)), waiting_limit_(waiting), patience_(patience) {}

// Clearing the source's gate keeps its destructor from freeing the same place twice.
PasswordCheckGate::Turn::Turn(Turn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), address_(std::move(other.address_)) {}

PasswordCheckGate::Turn::~Turn() {
  if (gate_ != nullptr) gate_->Leave(address_);
}

std::optional<PasswordCheckGate::Turn> PasswordCheckGate::Enter(const std::string& typed_at, int64_t failures) {
  const std::string address = AddressShare(typed_at);
  std::unique_lock lock(mu_);
  // A free place alone is not enough: with others queued, a newcomer has to be ranked among them.
  if (running_ < running_limit_ && waiters_.empty()) {
    Admit(address);
    return Turn(this, address);
  }
  Waiter self{address, failures, arrivals_++};
  // The entry must exist before ComesBefore runs, since at() throws for an unknown address.
  AddressChecks& mine = addresses_[address];
  if (waiters_.size() >= waiting_limit_) {
    auto last = std::max_element(waiters_.begin(), waiters_.end(),
                                 [this](const Waiter* a, const Waiter* b) { return ComesBefore(*a, *b); });
    if (last == waiters_.end() || !ComesBefore(self, **last)) {
      ForgetIfIdle(address);
      return std::nullopt;
    }
    Waiter* dropped = *last;
    waiters_.erase(last);
    dropped->dropped = true;
    --addresses_[dropped->address].waiting;
    // All waiters share one condition variable, so waking just one might miss the dropped one.
    changed_.notify_all();
  }
  waiters_.push_back(&self);
  ++mine.waiting;
  const bool turned = changed_.wait_for(lock, patience_, [&self] { return self.admitted || self.dropped; });
  if (turned && self.admitted) return Turn(this, address);
  // After a timeout the list still points at self, which must come off before this stack frame
  // ends.
  if (!self.dropped) {
    waiters_.remove(&self);
    --addresses_[address].waiting;
  }
  ForgetIfIdle(address);
  return std::nullopt;
}

size_t PasswordCheckGate::Waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool PasswordCheckGate::ComesBefore(const Waiter& a, const Waiter& b) const {
  if (a.failures != b.failures) return a.failures < b.failures;
  const uint64_t a_had = addresses_.at(a.address).admitted;
  const uint64_t b_had = addresses_.at(b.address).admitted;
  return a_had != b_had ? a_had < b_had : a.arrival < b.arrival;
}

void PasswordCheckGate::AdmitLocked() {
  bool any = false;
  // The first is sought anew each round because Admit raises its address's count: with two free
  // turns and equal waiters A, A, B, the turns go to A and then B.
  while (running_ < running_limit_ && !waiters_.empty()) {
    auto first = std::min_element(waiters_.begin(), waiters_.end(),
                                  [this](const Waiter* a, const Waiter* b) { return ComesBefore(*a, *b); });
    Waiter* next = *first;
    waiters_.erase(first);
    --addresses_[next->address].waiting;
    Admit(next->address);
    next->admitted = true;
    any = true;
  }
  if (any) changed_.notify_all();
}

void PasswordCheckGate::Admit(const std::string& address) {
  AddressChecks& checks = addresses_[address];
  ++checks.running;
  ++checks.admitted;
  ++running_;
}

void PasswordCheckGate::Leave(const std::string& address) {
  std::lock_guard lock(mu_);
  --running_;
  --addresses_[address].running;
  ForgetIfIdle(address);
  AdmitLocked();
}

// Erasing the entry also resets its admitted count, so an address that went idle ranks as new.
void PasswordCheckGate::ForgetIfIdle(const std::string& address) {
  auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.running == 0 && it->second.waiting == 0) addresses_.erase(it);
}

}  // namespace corvatel::web
