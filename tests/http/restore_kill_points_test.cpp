// A restore killed at random moments, with client changes sent beside it:
// after the restart the networks and clients are exactly those before the
// restore or exactly those of the archive, never a mix and never a store
// emptied, and the host is what a clean start builds from them. (A kill at
// each rename of the swap itself is tests/unit/base/folder_swap_test.cpp.)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/crash_points.h"

namespace corvatel::testing {
namespace {

using ::testing::IsEmpty;

const std::vector<std::string> kRestoreDevices = {kUplink, "wg51820", "wg51821"};

class RestoreKillPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    WriteDataFile("backups/config", R"({"number_backups":50,"every_day":false})");
    AddPublicUplink("203.0.113.30");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    if (panel_ && panel_->started()) panel_->Stop();
    ClearVpnHostState();
  }

  void AddNetwork(const std::string& name, const std::string& address, const std::string& port) {
    ApiAnswer added =
        Post("/network", token_,
             {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}, {"listen_port", port}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  void AddClient(const std::string& name, const std::string& network) {
    ApiAnswer added = Post("/client", token_, {{"name", name}, {"network_name", network}});
    ASSERT_EQ(added.status, 200) << added.raw;
  }

  std::string CreateArchive() {
    ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
    EXPECT_EQ(made.status, 200) << made.raw;
    return made.data()["backup_name"].get<std::string>();
  }

  // The records of the networks and clients, the clients sent beside the
  // restore ("x…") left out.
  static std::string Records() {
    return Shell("cd " + std::string(kPanelDataDir) +
                 " && find networks clients -type f ! -path 'clients/x*' ! -path '*/statistics/*' | sort |"
                 " while read f; do echo \"$f\"; cat \"$f\"; echo; done");
  }

  // A restore answered and its reload ended; the records it left. `took`:
  // how long the restore took to answer.
  std::string RestoreWhole(const std::string& archive, std::chrono::milliseconds& took) {
    const auto began = std::chrono::steady_clock::now();
    ApiAnswer restored = Put("/backups/restore", token_, {{"backup_name", archive}});
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(restored.status, 200) << restored.raw;
    WaitForStatusOK(token_);
    return Records();
  }

  // The host after the restart against what a clean start builds from the
  // same records.
  void ExpectHostFollowsRecords(const std::string& where) {
    EXPECT_THAT(AuditFindings(token_), IsEmpty()) << where;
    EXPECT_EQ(DifferencesFromACleanStart(panel_, token_, kRestoreDevices), "")
        << where << ": the host after the restart (-) is not what a clean start builds (+)";
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(RestoreKillPointsTest, ARestoreKilledAtAnyMomentLeavesTheOldSetOrTheRestoredOne) {
  AddNetwork("office", "10.8.0.0/24", "51820");
  AddClient("ann", "office");
  AddClient("ben", "office");
  const std::string first = CreateArchive();
  AddNetwork("branch", "10.9.0.0/24", "51821");
  AddClient("cat", "branch");
  ASSERT_EQ(Delete("/client/ben", token_).status, 200);
  WaitForStatusOK(token_);
  // An archive's name carries the second it was made in: the second one
  // must not take the first one's name.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = CreateArchive();
  ASSERT_NE(first, second);

  // Each archive's records as a whole restore leaves them, and how long
  // such a restore takes to answer: the kills fall inside that span (the
  // swap lies at its end, the reload just after it).
  std::chrono::milliseconds span{0};
  const std::string firstRecords = RestoreWhole(first, span);
  const std::string secondRecords = RestoreWhole(second, span);
  ASSERT_NE(firstRecords, secondRecords);

  const char* rounds_text = std::getenv("CORVATEL_KILL_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 3;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, static_cast<int>(span.count()) + 50);
  bool onSecond = true;
  int ended[2] = {0, 0};  // rounds that ended on the old set, on the restored one
  for (int round = 1; round <= rounds; ++round) {
    const int ms = delay(random);
    const std::string where = "round " + std::to_string(round) + ", killed after " + std::to_string(ms) + " ms";
    SCOPED_TRACE(where);
    const std::string archive = onSecond ? first : second;
    const std::string& old = onSecond ? secondRecords : firstRecords;
    const std::string& restored = onSecond ? firstRecords : secondRecords;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::atomic<int>>(0);
    const std::string token = token_;
    std::thread([token, archive, done, answered] {
      answered->store(Put("/backups/restore", token, {{"backup_name", archive}}).status);
      ++*done;
    }).detach();
    std::thread([token, round, done] {
      for (int k = 0; k < 5; ++k) {
        (void)Post("/client", token,
                   {{"name", "x" + std::to_string(round) + "_" + std::to_string(k)}, {"network_name", "office"}});
      }
      ++*done;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Crash(*panel_);
    WaitUntil([&] { return done->load() == 2; }, 10);

    StartPanel(panel_, token_);
    const std::string after = Records();
    const bool wasOld = after == old;
    const bool wasRestored = after == restored;
    EXPECT_TRUE(wasOld || wasRestored) << "neither set:\n" << after;
    ++ended[wasRestored ? 1 : 0];
    std::printf("%s of %lld: restore answered %d, %s\n", where.c_str(), static_cast<long long>(span.count()),
                answered->load(),
                wasRestored ? "restored set"
                : wasOld    ? "old set"
                            : "a mix");
    if (wasRestored) onSecond = !onSecond;
    ExpectHostFollowsRecords(where);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("restore kill rounds: %d, ended on the old set %d, on the restored set %d\n", rounds, ended[0], ended[1]);
}

}  // namespace
}  // namespace corvatel::testing
