#include "base/task_group.h"

namespace corvatel {

TaskGroup::~TaskGroup() {
  std::lock_guard lock(mu_);
  for (auto& task : tasks_) task.request_stop();
}

void TaskGroup::Start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  ++running_;
  tasks_.emplace_back([this, task = std::move(task)](std::stop_token stop) {
    task(stop);
    std::lock_guard lock(mu_);
    --running_;
    ended_.notify_all();
  });
}

bool TaskGroup::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  for (auto& task : tasks_) task.request_stop();
  return ended_.wait_for(lock, grace, [this] { return running_ == 0; });
}

}  // namespace corvatel
