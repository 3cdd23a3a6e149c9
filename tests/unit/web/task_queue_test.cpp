/*
 * Checks how ElasticTaskQueue starts, reuses and drains its worker threads. Tasks are held at a
 * Gate that counts who is inside, so the tests wait for a real state instead of sleeping for a
 * guessed time. Every test drains the queue through Shutdown, whose result tells whether the
 * workers finished in time.
 */
#include "web/http/task_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

// Tasks that block until released, as a long handler or an open event
// stream does.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    // The gate stays open once opened, so a task that arrives late passes straight through.
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits (generously) until `count` tasks are inside at once.
  bool WaitForInside(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(ElasticTaskQueue, BlockedTasksNeverHoldBackNewOnes) {
  ElasticTaskQueue queue;
  // The tasks share ownership, so the gate outlives a test that returns while they still hold it.
  auto gate = std::make_shared<Gate>();
  constexpr int kBlocked = 100;
  for (int i = 0; i < kBlocked; ++i) queue.Enqueue([gate] { gate->Enter(); });
  EXPECT_TRUE(gate->WaitForInside(kBlocked)) << "every task runs at once, whatever the core count";
  EXPECT_EQ(queue.threads(), static_cast<size_t>(kBlocked));
  gate->Open();
  EXPECT_TRUE(queue.Shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(queue.threads(), 0u);
}

TEST(ElasticTaskQueue, IdleWorkersAreReusedBeforeNewOnesStart) {
  ElasticTaskQueue queue;
  std::atomic<int> done = 0;
  // The counter rises inside the task, before its worker is idle again. Without the wait for
  // idle() as well, the next Enqueue could start a second worker.
  for (int i = 0; i < 50; ++i) {
    queue.Enqueue([&] { ++done; });
    while (done.load() != i + 1 || queue.idle() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(queue.threads(), 1u) << "one task at a time needs one worker";
  EXPECT_TRUE(queue.Shutdown(std::chrono::seconds(30)));
}

TEST(ElasticTaskQueue, ShutdownRunsQueuedTasksAndLeavesStragglersAlone) {
  ElasticTaskQueue queue(/*max_threads=*/1);
  auto gate = std::make_shared<Gate>();
  auto ran_after = std::make_shared<std::atomic<bool>>(false);
  queue.Enqueue([gate] { gate->Enter(); });
  // With the single worker held at the gate, this task can't start until Open().
  queue.Enqueue([ran_after] { *ran_after = true; });
  ASSERT_TRUE(gate->WaitForInside(1));
  EXPECT_FALSE(queue.Shutdown(std::chrono::milliseconds(50))) << "a task is still blocked";
  gate->Open();
  EXPECT_TRUE(queue.Shutdown(std::chrono::seconds(30)));
  EXPECT_TRUE(*ran_after) << "queued work still runs after shutdown began";
}

}  // namespace
}  // namespace corvatel::web
