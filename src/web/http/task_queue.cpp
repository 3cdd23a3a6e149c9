#include "web/http/task_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvatel::web {

struct ElasticTaskQueue::State {
  std::mutex mu;
  std::condition_variable work;      // a task arrived, or shutdown
  std::condition_variable finished;  // a worker ended
  // All guarded by mu.
  std::deque<std::function<void()>> tasks;
  size_t waiting = 0;  // workers blocked on `work`
  size_t threads = 0;  // workers alive
  bool shutting_down = false;
};

ElasticTaskQueue::ElasticTaskQueue(size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()), max_threads_(max_threads), idle_exit_(idle_exit) {}

// A new worker is started only when the queued tasks outnumber the workers
// waiting for one, so a burst never waits behind a busy worker.
void ElasticTaskQueue::Enqueue(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->tasks.size() <= state_->waiting) {
    lock.unlock();
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= max_threads_) return;
  ++state_->threads;
  lock.unlock();
  try {
    std::thread(Work, state_, idle_exit_).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for the next worker to come free.
    lock.lock();
    --state_->threads;
  }
}

bool ElasticTaskQueue::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  state_->work.notify_all();
  return state_->finished.wait_for(lock, grace, [this] { return state_->threads == 0; });
}

size_t ElasticTaskQueue::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t ElasticTaskQueue::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

void ElasticTaskQueue::Work(std::shared_ptr<State> state, std::chrono::milliseconds idle_exit) {
  std::unique_lock lock(state->mu);
  while (true) {
    ++state->waiting;
    bool woken = state->work.wait_for(lock, idle_exit,
                                      [&] { return !state->tasks.empty() || state->shutting_down; });
    --state->waiting;
    if (!state->tasks.empty()) {
      std::function<void()> task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (state->shutting_down || !woken) break;
  }
  --state->threads;
  state->finished.notify_all();
}

}  // namespace corvatel::web
