// Long-running tasks owned together, stopped together.
//
// Each task runs on its own std::jthread and receives a stop token it should
// look at between steps. Finished tasks are joined and dropped whenever a new
// one starts, so a group that starts many short jobs does not pile up
// threads. Stop() asks every task to stop and waits up to a grace period; a
// task stuck in a host command past that is left behind, and the owner
// decides how to end the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvatel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Requests stop of every task and joins them; call Stop() first where a
  // stuck task must not hold up the caller.
  ~TaskGroup();

  void Start(std::function<void(std::stop_token)> task);

  // Requests stop of every task; true when all ended within `grace`.
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };

  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;         // guarded by mu_
  std::list<Task> tasks_;   // guarded by mu_
};

// Sleeps for `period` unless `stop` is requested first; false when it was.
// Any period works, however long: the wait runs in steps short enough for
// the clock's arithmetic.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds period);

}  // namespace corvatel
