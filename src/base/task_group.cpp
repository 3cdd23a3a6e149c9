#include "base/task_group.h"

#include <algorithm>

namespace corvatel {

TaskGroup::~TaskGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Joined outside the lock: a finishing task takes it to count itself out.
  for (auto& task : tasks) task.thread.request_stop();
}

void TaskGroup::Start(std::function<void(std::stop_token)> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    ++running_;
    Task& added = tasks_.emplace_back();
    added.thread = std::jthread([this, done = added.done, task = std::move(task)](std::stop_token stop) {
      task(stop);
      std::lock_guard lock(mu_);
      --running_;
      done->store(true);
      ended_.notify_all();
    });
  }
  // `finished` joins its threads here, outside the lock.
}

bool TaskGroup::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  for (auto& task : tasks_) task.thread.request_stop();
  return ended_.wait_for(lock, grace, [this] { return running_ == 0; });
}

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds period) {
  // A day per wait keeps steady_clock::now() + step far from overflowing for
  // settings of billions of minutes.
  constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  while (period > std::chrono::milliseconds::zero()) {
    const std::chrono::milliseconds step = std::min(period, kLongestWait);
    woken.wait_for(lock, stop, step, [] { return false; });
    if (stop.stop_requested()) return false;
    period -= step;
  }
  return !stop.stop_requested();
}

}  // namespace corvatel
