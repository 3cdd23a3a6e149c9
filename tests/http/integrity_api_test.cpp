// The integrity routes of the real binary: the audit the start-up load ends
// with, the status and the log pages, who may start which run, the refusal
// of a second run, and the event stream that replays a run and ends with
// "done".
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the integrity routes over HTTP against a panel started afresh for each test, comparing
// what the status, log and stream routes say about the same run. Runs are started by a POST that
// answers at once and end in the background, so the tests call LastRun() to wait for the end and
// to get the record they compare with. SetUp() has already let the start-up audit finish, which
// gives each test a completed run to begin from.
class IntegrityApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddGroup("readers", {"firewall:read", "system_config:read"});
    AddGroup("writers", {"firewall:read", "firewall:write"});
    AddUser({.username = "reader", .groups = {"readers"}});
    AddUser({.username = "writer", .groups = {"writers"}});
    reader_ = AddToken("reader");
    writer_ = AddToken("writer");
    StartPanel(panel_, reader_);
    // Without this wait the start-up audit could still be running: a test's own POST might then
    // get 409, and the status might have no finished run to show.
    ASSERT_TRUE(panel_->WaitForLog("Integrity audit completed"));
  }

  // Polls the status until no run is in progress.
  Json LastRun() const {
    // 600 polls of 50 ms give a run about 30 s to end. After that the failure is recorded without
    // stopping the test, and the caller gets a null Json.
    for (int i = 0; i < 600; ++i) {
      Json status = Get("/integrity/status", reader_).data();
      if (status["running"] == false) return status["last"];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the run did not end";
    return Json();
  }

  // Returns the non-empty lines of the body, not whole events: the blank lines that separate
  // events are dropped, and an event with both a name and data takes two elements.
  static std::vector<std::string> Events(const std::string& body) {
    std::vector<std::string> events;
    for (const auto& event : SplitString(body, '\n')) {
      if (!event.empty()) events.push_back(event);
    }
    return events;
  }

  HttpAnswer Stream() const {
    return Fetch(kApiConsole, HttpRequest("GET", "/api/v1/integrity/log/stream",
                                          {{"Authorization", "Bearer " + reader_}}));
  }

  // Bearer tokens, not user names. Only the writer's group holds firewall:write.
  std::string reader_, writer_;
  std::optional<RunningPanel> panel_;
};

TEST_F(IntegrityApiTest, TheLoadsAuditIsTheLastRunAndItsLogPagesThroughTheEntries) {
  ApiAnswer status = Get("/integrity/status", reader_);
  ASSERT_EQ(status.status, 200);
  EXPECT_THAT(status.raw, StartsWith(R"({"success":true,"data":{"last":{"id":")"));
  Json last = status.data()["last"];
  EXPECT_EQ(last["mode"], "audit");
  EXPECT_EQ(last["status"], "completed");
  const int total = last["summary"]["total"];
  EXPECT_EQ(last["entries"].size(), static_cast<size_t>(total));
  EXPECT_EQ(last["entries"][0]["description"], "IPv4 forwarding enabled");

  ApiAnswer log = Get("/integrity/log", reader_);
  ASSERT_EQ(log.status, 200);
  EXPECT_THAT(log.raw, StartsWith(R"({"data":{"entries":[{"timestamp":")"));
  // Compared as raw text, so the order of the keys is checked too; here "data" comes before
  // "success", the reverse of the status answer.
  EXPECT_THAT(log.raw, HasSubstr(R"(],"running":false,"total":)" + std::to_string(total) +
                                 R"(},"success":true})"));
  EXPECT_EQ(log.data()["entries"].size(), static_cast<size_t>(total));

  // `from` is a zero-based index: with 40 entries, from=39 returns just the last one.
  ApiAnswer tail = Get("/integrity/log?from=" + std::to_string(total - 1), reader_);
  ASSERT_EQ(tail.data()["entries"].size(), 1u);
  EXPECT_EQ(tail.data()["entries"][0], last["entries"][total - 1]);

  // A start past the end is no error: the list is empty while the total still counts the whole
  // run.
  ApiAnswer beyond = Get("/integrity/log?from=100000", reader_);
  EXPECT_EQ(beyond.raw, R"({"data":{"entries":[],"running":false,"total":)" + std::to_string(total) +
                            R"(},"success":true})");
}

TEST_F(IntegrityApiTest, ReadersAuditWritersFixAndOneRunAtATime) {
  ApiAnswer refused = Post("/integrity/fix", reader_, Json::object());
  EXPECT_EQ(refused.status, 403);

  ApiAnswer started = Post("/integrity/audit", reader_, Json::object());
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.data(), "started");
  // Sent with no wait after the audit's start, since it must arrive while that run is in progress.
  // The writer sends it because the reader would be refused with 403 whatever was running.
  ApiAnswer busy = Post("/integrity/fix", writer_, Json::object());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.message(), "Integrity check already running");
  // Waits for the audit to end, without which the next fix would get 409 as well, and shows that
  // the refused fix did not replace it.
  EXPECT_EQ(LastRun()["mode"], "audit");

  ApiAnswer fix = Post("/integrity/fix", writer_, Json::object());
  ASSERT_EQ(fix.status, 200) << fix.raw;
  EXPECT_EQ(LastRun()["mode"], "fix");
  EXPECT_TRUE(panel_->WaitForLog("Integrity fix completed: "));
}

TEST_F(IntegrityApiTest, StreamReplaysTheRunAndEndsWithDone) {
  // Opened after the run ended: every entry at once, then "done".
  const int total = LastRun()["summary"]["total"];
  HttpAnswer finished = Stream();
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(finished.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(finished.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(finished.Header("X-Accel-Buffering"), "no");
  std::vector<std::string> events = Events(finished.body);
  ASSERT_EQ(events.size(), static_cast<size_t>(total) + 2);
  EXPECT_THAT(events.front(), StartsWith(R"(data: {"timestamp":")"));
  EXPECT_EQ(events[total], "event: done");
  EXPECT_THAT(events[total + 1], StartsWith(R"(data: {"last":{"id":")"));
  EXPECT_THAT(events[total + 1], HasSubstr(R"("running":false})"));

  // Opened while a run is in progress: the whole run, then "done" once it
  // has ended.
  ASSERT_EQ(Post("/integrity/fix", writer_, Json::object()).status, 200);
  HttpAnswer live = Stream();
  events = Events(live.body);
  // Read after the stream has closed, so that `last` is the fix just streamed and not the audit
  // before it.
  Json last = Get("/integrity/status", reader_).data()["last"];
  EXPECT_EQ(last["mode"], "fix");
  ASSERT_EQ(events.size(), last["entries"].size() + 2);
  EXPECT_EQ(events[events.size() - 2], "event: done");
  EXPECT_EQ(events.front(), "data: " + last["entries"][0].dump());
}

}  // namespace
}  // namespace corvatel::testing
