#include "web/core/single_flight.h"

#include <exception>

#include "config/log.h"
#include "web/core/envelope.h"

namespace corvatel::web {

bool SingleFlight::TryStart(Job job) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  tasks_.Start([this, job = std::move(job)](std::stop_token stop) {
    // An escaping exception would end the process; a failed job only ends
    // itself, and the flag must come back either way.
    try {
      job(stop);
    } catch (const std::exception& e) {
      LogERROR(std::string("Background job failed: ") + e.what());
    } catch (...) {
      LogERROR("Background job failed");
    }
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

void SingleFlight::Status(Context& c) const { RespondOK(c, Running() ? "applying" : "idle"); }

}  // namespace corvatel::web
