/*
 * Runs one background job at a time and remembers how the last one ended. TryStart claims
 * running_, resets the outcome and starts the task; the task stores its outcome and then releases
 * the flag, and Status reads the two in that same order.
 */
#include "web/core/single_flight.h"

#include <exception>

#include "config/log.h"
#include "web/core/envelope.h"

namespace corvatel::web {

bool SingleFlight::TryStart(Job job) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  SetLast(Outcome::Done());
  tasks_.Start([this, job = std::move(job)](std::stop_token stop) {
    // An escaping exception would end the process; a failed job only ends
    // itself, and the flag must come back either way.
    Outcome outcome = Outcome::Failed("Background job failed");
    try {
      outcome = job(stop);
    } catch (const std::exception& e) {
      LogERROR(std::string("Background job failed: ") + e.what());
    } catch (...) {
      LogERROR("Background job failed");
    }
    // Outcome before flag: the other way round, a new start could slip in between and have its
    // fresh state overwritten by this old result.
    SetLast(std::move(outcome));
    running_.store(false);
  });
  return true;
}

void SingleFlight::Start(Context& c, Job job) {
  if (!TryStart(std::move(job))) {
    RespondError(c, 409, busy_message_);
    return;
  }
  RespondOK(c, "applying");
}

void SingleFlight::Status(Context& c) const {
  if (Running()) {
    RespondOK(c, "applying");
    return;
  }
  Outcome last = Outcome::Done();
  {
    std::lock_guard lock(last_mu_);
    last = last_;
  }
  if (AnsweredUnlessDone(c, last)) return;
  RespondOK(c, "idle");
}

void SingleFlight::SetLast(Outcome outcome) {
  std::lock_guard lock(last_mu_);
  last_ = std::move(outcome);
}

}  // namespace corvatel::web
