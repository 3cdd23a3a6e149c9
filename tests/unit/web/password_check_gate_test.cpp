/*
 * Tests how the gate hands out a limited number of turns, whom it prefers when callers queue, and
 * when it refuses. Most tests run checks on threads of their own: one takes the single turn and
 * keeps it, the others are queued one by one, and releasing them all lets the gate choose the
 * order, which is then compared. The gate's constructor takes the number of turns, the number of
 * waiting places and the longest wait. Entering blocks the calling thread and gives an empty
 * optional on refusal; a turn goes back when its object is destroyed.
 */
#include "web/core/password_check_gate.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;

// Waits until `count` checks wait at `gate`.
void AwaitWaiting(PasswordCheckGate& gate, size_t count) {
  // Polls for at most 2000 * 5 ms = 10 s, so a gate that never fills fails the test instead of
  // hanging it. The loop stops at `count` or more; the assertion then demands exactly `count`. A
  // failed ASSERT here returns from this helper only, and the calling test goes on.
  for (int i = 0; i < 2000 && gate.Waiting() < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.Waiting(), count);
}

// Checks that enter a gate from their addresses, one thread each, and note
// in which order they got their turns.
class Checks {
 public:
  explicit Checks(PasswordCheckGate& gate) : gate_(gate) {}
  ~Checks() { Join(); }

  // Starts a check from `address`, which has had `failures` recent failed
  // checks, that holds its turn until released.
  void Start(const std::string& address, int64_t failures = 0) {
    threads_.emplace_back([this, address, failures] {
      // Entered before `mu_` is taken, since it may block for long. The turn is also declared
      // before the lock, so it is destroyed after it: with one turn, the next check can only start
      // once this one has noted its address, which makes `order_` the true order of turns.
      std::optional<PasswordCheckGate::Turn> turn = gate_.Enter(address, failures);
      std::unique_lock lock(mu_);
      (turn ? order_ : refused_).push_back(address);
      // The predicate covers a release that came before this wait: checks that get their turns
      // after ReleaseAll() pass straight through.
      if (turn) released_.wait(lock, [this] { return release_; });
    });
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    release_ = true;
    released_.notify_all();
  }
  // Releases first, as a thread still holding its turn would never finish. Safe to call twice,
  // because the threads are cleared; the destructor relies on this, and it also joins when a
  // failed ASSERT leaves a test early.
  void Join() {
    ReleaseAll();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  // Waits until `count` checks have had their turns.
  void AwaitTurns(size_t count) {
    for (int i = 0; i < 2000 && order().size() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(order().size(), count);
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  // Must outlive this object, so tests declare the gate first.
  PasswordCheckGate& gate_;
  std::mutex mu_;
  std::condition_variable released_;
  // Guarded by `mu_` like the two lists, and never set back to false.
  bool release_ = false;
  std::vector<std::string> order_;    // addresses in the order of their turns
  std::vector<std::string> refused_;  // addresses answered busy
  std::vector<std::thread> threads_;
};

TEST(PasswordCheckGate, NoMoreRunAtOnceThanItHasTurns) {
  PasswordCheckGate gate(2, 16, 10s);
  std::atomic<int> running = 0, most = 0;
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 8; ++i) {
    checks.push_back(std::async(std::launch::async, [&] {
      auto turn = gate.Enter("192.0.2.1");
      if (!turn) return false;
      int now = ++running;
      // Raises `most` to `now` unless another thread has already stored as much; a failed exchange
      // reloads `seen`, and the loop tests again.
      for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(20ms);
      // Counted down while the turn is still held, so `running` cannot exceed the number of turns
      // handed out.
      --running;
      return true;
    }));
  }
  for (auto& check : checks) EXPECT_TRUE(check.get()) << "every check waited for its turn";
  EXPECT_LE(most, 2);
}

TEST(PasswordCheckGate, AQuietAddressGoesAheadOfWhatAFloodQueued) {
  PasswordCheckGate gate(1, 16, 10s);
  Checks checks(gate);
  checks.Start("192.0.2.1");  // holds the one turn
  checks.AwaitTurns(1);
  for (int i = 0; i < 3; ++i) {
    checks.Start("198.51.100.1");
    // Waiting after each start fixes the order of arrival, which threads started together would
    // leave to chance.
    AwaitWaiting(gate, i + 1);
  }
  checks.Start("203.0.113.5");
  AwaitWaiting(gate, 4);
  checks.Join();
  const std::vector<std::string> expected = {"192.0.2.1", "198.51.100.1", "203.0.113.5", "198.51.100.1",
                                             "198.51.100.1"};
  EXPECT_EQ(checks.order(), expected) << "once the flood's address had a turn, the quiet one has the next";
}

TEST(PasswordCheckGate, AFullQueueGivesAQuietAddressThePlaceOfTheLastWaiter) {
  PasswordCheckGate gate(1, 2, 10s);
  Checks checks(gate);
  checks.Start("198.51.100.1");  // the flood's address has had a turn
  checks.AwaitTurns(1);
  checks.Start("198.51.100.1");
  AwaitWaiting(gate, 1);
  checks.Start("198.51.100.1");
  AwaitWaiting(gate, 2);
  checks.Start("198.51.100.1");
  // The third flood check must be refused before the quiet one starts, or the two could arrive in
  // either order.
  for (int i = 0; i < 2000 && checks.refused().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(checks.refused(), std::vector<std::string>{"198.51.100.1"}) << "past the waiting places: busy";

  checks.Start("203.0.113.5");
  for (int i = 0; i < 2000 && checks.refused().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(checks.refused().size(), 2u) << "the flood's last waiter gave its place up";
  AwaitWaiting(gate, 2);
  checks.Join();
  // Three turns: the flood's first, the quiet address, then the flood's one remaining waiter.
  ASSERT_EQ(checks.order().size(), 3u);
  EXPECT_EQ(checks.order()[1], "203.0.113.5");
}

TEST(PasswordCheckGate, AnAddressWithoutFailuresGoesAheadOfThoseWhoseChecksFailed) {
  PasswordCheckGate gate(1, 16, 10s);
  Checks checks(gate);
  checks.Start("192.0.2.1");  // holds the one turn
  checks.AwaitTurns(1);
  // Guessers from many addresses, each waiting with its first check (no
  // turn had yet, as the quiet address), but each having failed before.
  for (int i = 0; i < 4; ++i) {
    // The failures are 1, 2, 1, 2 for addresses .1 to .4, so sorting by failures and then arrival
    // gives .1, .3, .2, .4.
    checks.Start("198.51.100." + std::to_string(i + 1), 1 + i % 2);
    AwaitWaiting(gate, static_cast<size_t>(i + 1));
  }
  checks.Start("203.0.113.5");
  AwaitWaiting(gate, 5);
  checks.Join();
  const std::vector<std::string> expected = {"192.0.2.1",    "203.0.113.5",  "198.51.100.1",
                                             "198.51.100.3", "198.51.100.2", "198.51.100.4"};
  EXPECT_EQ(checks.order(), expected) << "fewest failures first, then in order of arrival";
}

TEST(PasswordCheckGate, TheAddressesOfOneSlash64AreOneAddress) {
  PasswordCheckGate gate(1, 16, 10s);
  Checks checks(gate);
  checks.Start("2001:db8:1:2::1");  // holds the one turn
  checks.AwaitTurns(1);
  // By arrival alone this check would be next. It shares the prefix 2001:db8:1:2 with the holder,
  // so the holder's turn counts against it, while 2001:db8:1:3 has had none.
  checks.Start("2001:db8:1:2::2");  // the /64 has had a turn: behind the next
  AwaitWaiting(gate, 1);
  checks.Start("2001:db8:1:3::1");
  AwaitWaiting(gate, 2);
  checks.Join();
  const std::vector<std::string> expected = {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:2::2"};
  EXPECT_EQ(checks.order(), expected);
}

TEST(PasswordCheckGate, AFullQueueGivesAnAddressWithoutFailuresThePlaceOfAGuesser) {
  PasswordCheckGate gate(1, 1, 10s);
  Checks checks(gate);
  checks.Start("192.0.2.1");
  checks.AwaitTurns(1);
  checks.Start("198.51.100.1", 3);
  AwaitWaiting(gate, 1);
  checks.Start("198.51.100.2", 3);  // no better than the waiter: busy
  for (int i = 0; i < 2000 && checks.refused().empty(); ++i) std::this_thread::sleep_for(5ms);
  // With no failures against the waiter's 3, it takes the only place; the waiter is answered busy
  // and so comes second in the refused list.
  checks.Start("203.0.113.5");
  for (int i = 0; i < 2000 && checks.refused().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  checks.Join();
  const std::vector<std::string> refused = {"198.51.100.2", "198.51.100.1"};
  EXPECT_EQ(checks.refused(), refused);
  const std::vector<std::string> order = {"192.0.2.1", "203.0.113.5"};
  EXPECT_EQ(checks.order(), order);
}

TEST(PasswordCheckGate, AWaiterGivesUpAfterItsPatience) {
  PasswordCheckGate gate(1, 4, 50ms);
  auto held = gate.Enter("192.0.2.1");
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.Enter("192.0.2.2")) << "no turn came in time";
  // A waiter that gave up must leave the queue, or it would go on filling one of the places.
  EXPECT_EQ(gate.Waiting(), 0u);
  held.reset();
  EXPECT_TRUE(gate.Enter("192.0.2.2")) << "the turn is free again";
}

}  // namespace
}  // namespace corvatel::web
