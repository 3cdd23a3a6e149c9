// Long-running tasks owned together, stopped together.
//
// Each task runs on its own std::jthread and receives a stop token it should
// look at between steps. Stop() asks every task to stop and waits up to a
// grace period; a task stuck in a host command past that is left behind, and
// the owner decides how to end the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvatel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what has finished; a task still running at destruction is joined
  // too, so call Stop() first.
  ~TaskGroup();

  void Start(std::function<void(std::stop_token)> task);

  // Requests stop of every task; true when all ended within `grace`.
  bool Stop(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;               // guarded by mu_
  std::list<std::jthread> tasks_;  // guarded by mu_
};

}  // namespace corvatel
