// The result of a change made of several host steps that each run whatever
// the others did (one refused rule must not keep the next one out): Ok when
// every step succeeded, else the first failure (the others are logged
// where they happen).
// Host steps answer Result<void>; a change that runs several of them notes
// each here and answers the sum.
#pragma once

#include <optional>

#include "base/result.h"

namespace corvatel {

class HostSteps {
 public:
  void Note(const Result<void>& step) {
    if (!step.ok() && !first_) first_ = step.error();
  }

  bool ok() const { return !first_; }

  Result<void> Answer() const {
    if (!first_) return Ok();
    return *first_;
  }

 private:
  std::optional<Error> first_;
};

}  // namespace corvatel
