// A background job that may run only once at a time (a re-apply of the
// firewall, say): a start while it runs is refused with 409 rather than
// queued, since a second run would only redo what the first is doing.
//
// The flag is taken with one compare-and-swap, so two starts at the same
// moment cannot both win; the task gives it back when the job ends, however
// it ends. The jobs run on tasks this object owns: destroying it asks them
// to stop and waits for them. A job that did not do all it was started for
// says so in its outcome, which the status answers until the next start:
// the start answered before the job's work was done.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/outcome.h"
#include "base/task_group.h"
#include "web/context.h"

namespace corvatel::web {

class SingleFlight {
 public:
  using Job = std::function<Outcome(std::stop_token)>;

  // `busy_message` is what a start is refused with while the job runs.
  explicit SingleFlight(std::string busy_message) : busy_message_(std::move(busy_message)) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Starts `job` on a task of its own unless one runs; false when one does.
  bool TryStart(Job job);

  // The start handler's answer: 200 "applying" once started, else 409 with
  // the busy message.
  void Start(Context& c, Job job);

  // The status handler's answer: 200 "applying" while the job runs, else
  // the last job's failure, else "idle".
  void Status(Context& c) const;

  bool Running() const { return running_.load(); }

 private:
  void SetLast(Outcome outcome);

  const std::string busy_message_;
  std::atomic<bool> running_{false};
  mutable std::mutex last_mu_;
  Outcome last_ = Outcome::Done();  // the last job's, guarded by last_mu_
  // Last, so that it is destroyed (and its jobs joined) first.
  TaskGroup tasks_;
};

}  // namespace corvatel::web
