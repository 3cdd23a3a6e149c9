// The worker threads of an HTTP listener. A connection holds its worker for
// as long as a request of it is at hand: a handler may block for minutes
// and an event stream stays open for as long as the page shows it, so a
// fixed pool would leave new connections waiting behind them. This queue starts a worker
// whenever no idle one can take a task, up to a high cap, and lets a worker
// that has idled for a while end.
//
// Workers are detached and share the queue's state, so the queue object
// may go away while a straggler still runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvatel::web {

class ElasticTaskQueue {
 public:
  // At most `max_threads` workers run at once; past that, tasks wait for a
  // worker to come free. A worker idle for `idle_exit` ends.
  explicit ElasticTaskQueue(size_t max_threads = 2048,
                            std::chrono::milliseconds idle_exit = std::chrono::seconds(60));
  ElasticTaskQueue(const ElasticTaskQueue&) = delete;
  ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

  // Thread-safe. Precondition: Shutdown() has not been called.
  void Enqueue(std::function<void()> task);

  // Lets the workers finish the queued and running tasks and end, waiting
  // at most `grace`. True when every worker has ended; otherwise the
  // stragglers run on by themselves, and whatever their tasks use must
  // outlive them.
  bool Shutdown(std::chrono::milliseconds grace);

  // Workers alive now (busy or idle), and those of them waiting for a task.
  size_t threads() const;
  size_t idle() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> state, std::chrono::milliseconds idle_exit);

  std::shared_ptr<State> state_;
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
};

}  // namespace corvatel::web
