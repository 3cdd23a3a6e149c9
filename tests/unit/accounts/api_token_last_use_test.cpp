// The last use of a token: kept in memory by the check of each request and
// written to the token's file only by PersistLastUse, so that a request
// never waits on a file.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_io.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "support/said.h"
#include "support/test_folders.h"

namespace corvatel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-01T13:05:09Z, in UTC.
const system_clock::time_point kFirstUse =
    time_point_cast<system_clock::duration>(sys_days{2026y / 3 / 1} + 13h + 5min + 9s);

class ApiTokenLastUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) savedZone_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    store_.SetClock([this] { return now_; });
    Users.SetUser(User{"alice", "a@example.org", "", {"viewer"}, "", false});
    TokenCreation made = store_.CreateToken("alice", "ci", "", "");
    ASSERT_EQ(Said(made.outcome), "success");
    token_ = made.token;
  }
  void TearDown() override {
    Users.DeleteUser("alice");
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  std::string OnDisk() const {
    ApiToken record;
    EXPECT_TRUE(ReadRecordFile(dir_ / "data" / "api_tokens" / hashToken(token_), record));
    return record.LastUsed;
  }
  std::string Listed() const { return store_.GetUserTokens("alice").at(0).LastUsed; }

  testing::TestFolders dir_;
  std::optional<std::string> savedZone_;
  system_clock::time_point now_ = kFirstUse;
  ApiTokenStore store_;
  std::string token_;
};

TEST_F(ApiTokenLastUseTest, UsesAreShownAtOnceAndWrittenOnlyWhenPersisted) {
  ASSERT_TRUE(store_.ValidateToken(token_));
  now_ = kFirstUse + 30s;
  ASSERT_TRUE(store_.ValidateToken(token_));
  EXPECT_EQ(Listed(), "2026-03-01T13:05:39Z");
  EXPECT_EQ(OnDisk(), "") << "a request wrote the token's file";

  store_.PersistLastUse();
  EXPECT_EQ(OnDisk(), "2026-03-01T13:05:39Z");
  EXPECT_EQ(Listed(), "2026-03-01T13:05:39Z");
}

TEST_F(ApiTokenLastUseTest, AReadOfTheFilesKeepsTheUsesNotYetWritten) {
  ASSERT_TRUE(store_.ValidateToken(token_));
  // A load-and-commit reads the folder again.
  store_.read();
  EXPECT_EQ(Listed(), "2026-03-01T13:05:09Z");

  ApiTokenStore restarted;
  restarted.read();
  EXPECT_EQ(restarted.GetUserTokens("alice").at(0).LastUsed, "2026-03-01T13:05:09Z");
}

TEST_F(ApiTokenLastUseTest, TheKeeperWritesOnceMoreWhenItStops) {
  ASSERT_TRUE(store_.ValidateToken(token_));
  std::jthread keeper([this](std::stop_token stop) { store_.KeepLastUse(stop); });
  keeper.request_stop();
  keeper.join();
  EXPECT_EQ(OnDisk(), "2026-03-01T13:05:09Z");
}

TEST_F(ApiTokenLastUseTest, ADeletedTokenLeavesNothingToWrite) {
  ASSERT_TRUE(store_.ValidateToken(token_));
  ASSERT_EQ(Said(store_.DeleteToken("alice", "ci")), "success");
  store_.PersistLastUse();
  EXPECT_FALSE(store_.ValidateToken(token_));
  EXPECT_TRUE(store_.GetAllTokens().empty());
}

TEST_F(ApiTokenLastUseTest, AUseNeverBringsBackATokenWhoseFileIsGone) {
  // Its file removed by a restore's swap (or by hand) while its last use
  // waits in memory: the next read of the folder leaves it out for good.
  ASSERT_TRUE(store_.ValidateToken(token_));
  const std::filesystem::path file = dir_ / "data" / "api_tokens" / hashToken(token_);
  ASSERT_TRUE(std::filesystem::remove(file));
  store_.read();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store_.ValidateToken(token_));

  ApiTokenStore restarted;
  restarted.read();
  EXPECT_TRUE(restarted.GetAllTokens().empty());
}

TEST_F(ApiTokenLastUseTest, AFolderSwappedUnderTheStoreIsWhatItHoldsAfterwards) {
  ASSERT_TRUE(store_.ValidateToken(token_));
  const std::filesystem::path folder = dir_ / "data" / "api_tokens";
  auto swapped = store_.WhileFilesReplaced([&]() -> Result<void> {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return Ok();
  });
  ASSERT_TRUE(swapped);
  // No request finds the token, and nothing writes it back.
  EXPECT_FALSE(store_.ValidateToken(token_));
  store_.PersistLastUse();
  store_.read();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace corvatel
