// The memory that request bodies being read may take, for the whole
// listener at once. A body is read only after its route and caller are
// known, and then only as far as the budget has room: past it the request
// is answered 503 rather than the process growing with every upload in
// flight.
#pragma once

#include <atomic>
#include <cstddef>

namespace corvatel::web {

class BodyBudget {
 public:
  explicit BodyBudget(size_t bytes) : left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when that much is left; false, and nothing taken, when not.
  // Thread-safe.
  bool Take(size_t bytes);
  void Give(size_t bytes) { left_ += bytes; }

 private:
  std::atomic<size_t> left_;
};

// What one request has taken from a budget, given back when it ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { budget_.Give(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  bool Grow(size_t bytes) {
    if (!budget_.Take(bytes)) return false;
    held_ += bytes;
    return true;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

}  // namespace corvatel::web
