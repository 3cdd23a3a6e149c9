/*
 * Checks that a SingleFlight runs one background job at a time and gives its flag back whether the
 * job succeeds, fails or throws. Handle runs a handler on a context built by hand and returns the
 * parsed answer. A start returns before its job is done, so a test has to wait for idle before it
 * looks at what the job left behind.
 */
#include "web/core/single_flight.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel::web {
namespace {

struct Answer {
  int status = 0;
  Json body;
};

// The handler has to write a JSON body, since the body is parsed whatever the status.
template <class Call>
Answer Handle(Call call) {
  Request request;
  Response response;
  Context context(request, response);
  call(context);
  return {response.status, Json::parse(response.body)};
}

// Waits for the job's task to hand the flag back; a broken release hangs
// here instead of passing.
void WaitUntilIdle(const SingleFlight& flight) {
  while (flight.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(SingleFlightTest, SecondStartWhileRunningIsRefusedAndTheFlagComesBack) {
  SingleFlight flight("Firewall apply already in progress");
  std::promise<void> release;
  // Keeps the first job running until the test sets the promise, so the second start is sure to
  // meet a running one.
  std::shared_future<void> released = release.get_future().share();
  int runs = 0;
  auto job = [&](std::stop_token) {
    ++runs;
    released.wait();
    return Outcome::Done();
  };

  Answer started = Handle([&](Context& c) { flight.Start(c, job); });
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body["data"], "applying");
  EXPECT_EQ(Handle([&](Context& c) { flight.Status(c); }).body["data"], "applying");

  Answer refused = Handle([&](Context& c) { flight.Start(c, job); });
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"]["message"], "Firewall apply already in progress");

  release.set_value();
  WaitUntilIdle(flight);
  EXPECT_EQ(Handle([&](Context& c) { flight.Status(c); }).body["data"], "idle");
  EXPECT_TRUE(flight.TryStart([&](std::stop_token) {
    ++runs;
    return Outcome::Done();
  }));
  WaitUntilIdle(flight);
  // The refused start must not have run its job later either, which would make three.
  EXPECT_EQ(runs, 2);
}

TEST(SingleFlightTest, AFailingJobGivesTheFlagBack) {
  testing::TempDir dir;
  testing::ScopedSettings settings;
  settings.SetLogDir(dir.path());
  SingleFlight flight("busy");
  // The exception ends the job without an outcome, and the flag has to come back all the same.
  ASSERT_TRUE(flight.TryStart([](std::stop_token) -> Outcome { throw std::runtime_error("boom"); }));
  WaitUntilIdle(flight);
  EXPECT_TRUE(flight.TryStart([](std::stop_token) { return Outcome::Done(); }));
}

// The start answers before the work is done: a job that did not do all of
// it is answered by the status until the next start.
TEST(SingleFlightTest, TheStatusAnswersTheLastJobsFailureUntilTheNextStart) {
  SingleFlight flight("busy");
  ASSERT_TRUE(flight.TryStart([](std::stop_token) { return Outcome::Failed("Firewall rebuild incomplete: why"); }));
  WaitUntilIdle(flight);
  Answer failed = Handle([&](Context& c) { flight.Status(c); });
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"]["message"], "Firewall rebuild incomplete: why");
  // A start that succeeds replaces the kept failure; otherwise the status below would still be
  // 500.
  ASSERT_TRUE(flight.TryStart([](std::stop_token) { return Outcome::Done(); }));
  WaitUntilIdle(flight);
  Answer idle = Handle([&](Context& c) { flight.Status(c); });
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body["data"], "idle");
}

}  // namespace
}  // namespace corvatel::web
