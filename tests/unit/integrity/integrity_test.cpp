// Runs of the integrity checker: one at a time, the status and entry views
// while a run grows and after it ends, and the outcome of one check.
#include "corvatel/integrity/integrity.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

// A gate the replaced checks wait at, so a test can look at a run that is
// still in progress.
struct Gate {
  // Guards open.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  // The condition is tested before sleeping, so a gate that was opened earlier lets the caller
  // straight through.
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  // The flag changes under the lock; otherwise it could change between a waiter's test and its
  // sleep, and the wake-up would be lost. Nothing closes the gate again, so a second call, as from
  // TearDown, does no harm.
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Leaves Timestamp empty; a test below relies on the checker filling it in.
CheckEntry Entry(const std::string& description, std::string_view status) {
  CheckEntry e;
  e.Category = "system";
  e.Description = description;
  e.Status = std::string(status);
  return e;
}

// Replaces the real checks with a script of six entries: two before the gate and four after it.
// While the gate is closed a run stands still at two entries, so its state can be compared
// exactly.
class IntegrityRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checker_.SetChecks([this](IntegrityChecker& checker, const std::string&) {
      checker.addEntry(Entry("first", kCheckOK));
      checker.addEntry(Entry("second", kCheckFailed));
      gate_.Wait();
      for (auto status : {kCheckFixed, kCheckError, kCheckSkipped, kCheckOK}) {
        checker.addEntry(Entry("later", status));
      }
    });
  }
  void TearDown() override {
    // The gate has to open before the wait, or a test that stopped early would hang here. The wait
    // in turn keeps the run from using the gate after the fixture is gone.
    gate_.Open();
    checker_.Wait();
  }
  // Waits until the run in progress holds `n` entries.
  void WaitForEntries(int64_t n) {
    while (checker_.GetEntriesSince(0).Total < n) std::this_thread::yield();
  }

  Gate gate_;
  IntegrityChecker checker_;
};

TEST_F(IntegrityRunTest, StatusBeforeDuringAndAfterTheFirstRun) {
  EXPECT_EQ(checker_.GetStatus().dump(), R"({"running":false})");
  EntriesSince none = checker_.GetEntriesSince(0);
  EXPECT_TRUE(none.Entries.empty());
  EXPECT_EQ(none.Total, 0);
  EXPECT_FALSE(none.Running);

  ASSERT_TRUE(checker_.RunFix());
  // RunFix returns while the checks are still working, so the test must wait for both entries
  // before it can expect a total of 2.
  WaitForEntries(2);
  Json during = checker_.GetStatus();
  EXPECT_EQ(during["running"], true);
  EXPECT_EQ(during["current"]["mode"], "fix");
  EXPECT_EQ(during["current"]["summary"]["total"], 2);
  // "last" appears once a run has ended, and this is the first one.
  EXPECT_FALSE(during.contains("last"));
  // A second start, of either mode, is refused and leaves the run alone.
  EXPECT_FALSE(checker_.RunAudit());
  EXPECT_FALSE(checker_.RunFix());
  EXPECT_EQ(checker_.GetStatus()["current"]["mode"], "fix");

  gate_.Open();
  checker_.Wait();
  Json after = checker_.GetStatus();
  EXPECT_EQ(after["running"], false);
  EXPECT_FALSE(after.contains("current"));
  EXPECT_EQ(after["last"]["status"], "completed");
  EXPECT_EQ(after["last"]["mode"], "fix");
  // The two entries before the gate are ok and failed, the four after it fixed, error, skipped and
  // ok: two ok and one of each other kind, six in total.
  EXPECT_EQ(after["last"]["summary"].dump(),
            R"({"total":6,"ok":2,"failed":1,"fixed":1,"errors":1,"skipped":1})");
  EXPECT_EQ(after["last"]["entries"].size(), 6u);
  EXPECT_NE(after["last"]["ended_at"], "");
  // Members in name order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : after.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"last", "running"}));
}

TEST_F(IntegrityRunTest, EntriesSinceAnIndex) {
  ASSERT_TRUE(checker_.RunAudit());
  WaitForEntries(2);
  // The index is the number of entries the reader already has. Total counts the whole run and not
  // the returned part, so it can serve as the next index.
  EntriesSince tail = checker_.GetEntriesSince(1);
  ASSERT_EQ(tail.Entries.size(), 1u);
  EXPECT_EQ(tail.Entries[0].Description, "second");
  EXPECT_EQ(tail.Total, 2);
  EXPECT_TRUE(tail.Running);
  EXPECT_FALSE(tail.Entries[0].Timestamp.empty());

  // An index equal to the total is the normal case of a reader who is up to date: no entries, but
  // still running.
  EntriesSince beyond = checker_.GetEntriesSince(2);
  EXPECT_TRUE(beyond.Entries.empty());
  EXPECT_EQ(beyond.Total, 2);
  EXPECT_TRUE(beyond.Running);
  EXPECT_EQ(checker_.GetEntriesSince(-3).Entries.size(), 2u) << "a negative index reads as 0";

  gate_.Open();
  checker_.Wait();
  // The finished run stays readable until the next one starts.
  EntriesSince done = checker_.GetEntriesSince(5);
  ASSERT_EQ(done.Entries.size(), 1u);
  EXPECT_EQ(done.Total, 6);
  EXPECT_FALSE(done.Running);
}

// A fix run goes probe, repair, probe again, and the second answer decides between fixed and
// error. An audit, or a check without repair, stops after the first failing probe.
TEST(IntegrityCheckAndFix, OutcomeByModeProbeAndRepair) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<bool> probes;  // the answers of successive probe runs
    bool has_repair;
    std::string_view status;
    std::string detail;
    int repairs;
  };
  const Case cases[] = {
      {"passing probe", "fix", {true}, true, kCheckOK, "", 0},
      {"audit never repairs", "audit", {false}, true, kCheckFailed, "", 0},
      {"fix without repair", "fix", {false}, false, kCheckFailed, "", 0},
      {"repaired", "fix", {false, true}, true, kCheckFixed, "Fixed", 1},
      {"repair not seen", "fix", {false, false}, true, kCheckError, "Fix applied but still failing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t probe_runs = 0;
    int repairs = 0;
    // at() throws if the probe runs more often than the row lists, and the count at the end of the
    // loop catches a probe that ran too seldom.
    auto probe = [&] { return c.probes.at(probe_runs++); };
    std::function<void()> repair;
    // Left empty otherwise, which is how a check without a repair is passed.
    if (c.has_repair) repair = [&] { ++repairs; };
    CheckEntry e;
    IntegrityChecker::checkAndFix(c.mode, e, probe, repair);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Detail, c.detail);
    EXPECT_EQ(repairs, c.repairs);
    EXPECT_EQ(probe_runs, c.probes.size());
  }
}

TEST(IntegrityRecords, EntryLeavesOutEmptyNetworkClientAndDetail) {
  CheckEntry e = Entry("IPv4 forwarding enabled", kCheckOK);
  e.Timestamp = "2026-12-13T19:45:20+01:00";
  // The whole text is compared, which shows that the three empty members are absent and not
  // written as "".
  EXPECT_EQ(EncodeRecord(e),
            R"({"timestamp":"2026-12-13T19:45:20+01:00","category":"system",)"
            R"("description":"IPv4 forwarding enabled","status":"ok"})");
  e.Network = "office";
  e.Client = "anna";
  e.Detail = "Fixed";
  EXPECT_EQ(JsonCodec<CheckEntry>::Encode(e)["client"], "anna");
}

TEST(IntegrityRecords, RunIdAndTimesInLocalTime) {
  // The C library reads TZ again when tzset is called, so each change of the variable is followed
  // by that call.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // A point in UTC; the functions under test turn it into local time.
  const auto when = sys_days{2026y / 12 / 13} + 19h + 45min + 20s;
  EXPECT_EQ(IntegrityRunID(when), "20261213-194520");
  EXPECT_EQ(FormatLocalRFC3339Nano(when), "2026-12-13T19:45:20Z");
  // Trailing zeros of the fraction are dropped, so 120 ms becomes .12, while 5 ns needs nine
  // digits. A whole second, as above, has no fraction at all.
  EXPECT_EQ(FormatLocalRFC3339Nano(when + 120ms), "2026-12-13T19:45:20.12Z");
  EXPECT_EQ(FormatLocalRFC3339Nano(when + 5ns), "2026-12-13T19:45:20.000000005Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin is one hour ahead in December, so 19:45 becomes 20:45 with +01:00; a zero offset is
  // written as Z.
  EXPECT_EQ(FormatLocalRFC3339Nano(when), "2026-12-13T20:45:20+01:00");
  EXPECT_EQ(IntegrityRunID(when), "20261213-204520");
  // TZ belongs to the whole process, and tests that run later should not get Berlin time.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace corvatel
