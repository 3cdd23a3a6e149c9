/*
 * Checks login sessions from the token to the sweep: the store by itself, then the whole login
 * through Authorization with its cookie, log lines, allowed addresses and lock-out. The login
 * tests work on process-wide state (Config, SysConf, Users, Sessions, loginAttempts and the login
 * clock), which the fixture sets up before a test and clears or restores after it. Their time is a
 * fixture member that a test moves, so expiries and lock-outs are reached without waiting. Results
 * are read from the returned message, the Set-Cookie header and the log file in the fixture's
 * folder.
 */
#include "web/core/sessions.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/system/system_settings.h"
#include "support/test_folders.h"

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A fixed moment, 09:00 UTC on a set day, so that expiries can be compared for equality.
const TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;

// Hashed once and shared, because bcrypt is slow by design and the fixture needs this hash before
// each of its tests.
const std::string& AlicePasswordHash() {
  static const std::string hash = GetBcryptHash("correct horse");
  return hash;
}

// Also true for empty text, so a caller has to check the length as well.
bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sixty bytes at two hex digits each make the 120 characters.
TEST(SessionTokenTest, IsSixtyRandomBytesInLowerHex) {
  std::string first = tokenGenerator();
  std::string second = tokenGenerator();
  EXPECT_EQ(first.size(), 120u);
  EXPECT_TRUE(IsLowerHex(first)) << first;
  EXPECT_NE(first, second);
}

// The three expiries lie one second before the sweep's time, exactly on it and an hour after it,
// which pins the comparison as strictly earlier.
TEST(SessionStoreTest, SweepDeletesOnlyExpiredSessions) {
  SessionStore store;
  store.AddNewSession({"old", "alice", kStart - 1s, "192.0.2.1"});
  store.AddNewSession({"now", "alice", kStart, "192.0.2.1"});
  store.AddNewSession({"new", "bob", kStart + 1h, "192.0.2.2"});
  store.DeleteExpired(kStart);
  EXPECT_FALSE(store.GetSession("old"));
  ASSERT_TRUE(store.GetSession("now")) << "a session expires after its expiry, not at it";
  ASSERT_TRUE(store.GetSession("new"));
  EXPECT_EQ(store.GetSession("new")->Username, "bob");
  // Deleting by token does not look at the expiry: this session still has an hour to run.
  store.DeleteSession("new");
  EXPECT_FALSE(store.GetSession("new"));
}

TEST(SessionStoreTest, SweeperSweepsAtOnceAndStopsWhenAsked) {
  SessionStore store;
  // Dated by the system clock, since the sweeper runs here in real time and not on a clock of the
  // test.
  store.AddNewSession({"old", "alice", std::chrono::system_clock::now() - 1min, "192.0.2.1"});
  // Declared after the store, so it is destroyed first; its task holds a reference to the store.
  TaskGroup tasks;
  tasks.Start([&store](std::stop_token stop) { TokensCleanup(store, stop); });
  // Waits at most about 30 seconds (3000 times 10 ms), less than the minute between sweeps, so a
  // sweeper that slept before its first sweep would fail.
  for (int i = 0; i < 3000 && store.GetSession("old"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(store.GetSession("old")) << "the first sweep runs at once";
  EXPECT_TRUE(tasks.Stop(30s)) << "the sweeper sleeps a minute between sweeps, but not through a stop";
}

// A login over a fresh data directory and log, the default system settings
// (5 attempts, 15 minutes), the user alice and a clock the test moves.
class AuthorizationTest : public ::testing::Test {
 protected:
  // The folder member already exists when this runs, so the settings are read from the fresh
  // directory and replace what an earlier test left in memory.
  void SetUp() override {
    Config.LogLevel = "INFO";
    Config.AllowedWebIP = "0.0.0.0";
    // The list is the split form of the text above; the two have to be set together.
    Config.AllowedWebIPs = {"0.0.0.0"};
    Config.SessionTimeout = "720";
    Config.LetsEncrypSSL = "no";
    ASSERT_TRUE(SysConf.Read());
    Users.SetUser(User{"alice", "a@example.org", AlicePasswordHash(), {"viewer"}, "", false});
    // The clock refers to this fixture, so it has to be taken out again before the fixture is
    // destroyed.
    SetLoginClock([this] { return now_; });
    Sessions.Clear();
    loginAttempts.ClearAll();
  }
  // The folders are restored before the settings are read again, so that the last read no longer
  // takes them from this test's directory.
  void TearDown() override {
    Users.DeleteUser("alice");
    SetLoginClock(nullptr);
    Sessions.Clear();
    loginAttempts.ClearAll();
    dir_.RestoreSettings();
    ASSERT_TRUE(SysConf.Read());
  }

  // Changes a copy of the current settings and stores it whole, which leaves the other settings as
  // they were.
  void SetLockout(int64_t attempts, int64_t minutes) {
    SystemConfig settings = SysConf.Get();
    settings.MaxLoginAttempts = attempts;
    settings.LoginLockoutTime = minutes;
    EXPECT_TRUE(SysConf.Store(settings).IsDone());
  }

  void SetAllowed(const std::string& allowed) {
    Config.AllowedWebIP = allowed;
    Config.AllowedWebIPs = SplitString(allowed, ',');
  }

  struct Outcome {
    std::string message;
    std::string cookie;  // the Set-Cookie header, if any
  };

  // Calls Authorization directly, with no router in between. The address goes into both the
  // request and the login data, so the two agree. Without a cookie the header reads as empty text.
  Outcome Login(const std::string& name, const std::string& password, const std::string& address = "192.0.2.7") {
    Request request;
    request.method = "POST";
    request.path = "/login";
    request.client_address = address;
    Response response;
    Context context(request, response);
    std::string message = Authorization({name, password, address}, context);
    return {message, response.Header("Set-Cookie")};
  }

  // Uses a name that no test creates. Each try has to be answered as an invalid login, so a
  // lock-out that comes too early fails in here. With a limit of 5, the fifth failure still gets
  // this answer and only the sixth try is refused as locked.
  void FailTimes(int times, const std::string& address = "192.0.2.7") {
    for (int i = 0; i < times; ++i) EXPECT_EQ(Login("nobody", "x", address).message, kLoginInvalid);
  }

  // The token of a Set-Cookie header "token=<value>; ...".
  static std::string CookieToken(const std::string& cookie) {
    // "token=" is 6 characters long. In "token=ab; Path=/" the semicolon is at 8, so 8 - 6 = 2
    // characters are taken: "ab".
    return cookie.substr(6, cookie.find(';') - 6);
  }

  // Drops the first word of each log line and keeps the rest, starting at the level. A line
  // without a space stays whole, because npos + 1 wraps to 0. A log that cannot be read gives an
  // empty list, on which back() must not be called.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    auto text = ReadWholeFile(dir_ / "log" / "corvatel.log");
    if (!text) return messages;
    for (const auto& line : SplitString(*text, '\n')) {
      if (!line.empty()) messages.push_back(line.substr(line.find(' ') + 1));
    }
    return messages;
  }

  testing::TestFolders dir_;
  TimePoint now_ = kStart;
};

TEST_F(AuthorizationTest, SuccessMakesASessionBoundToTheAddressAndSetsItsCookie) {
  Outcome first = Login("Alice", "correct horse");
  ASSERT_EQ(first.message, "OK");
  // The timeout is in minutes and Max-Age in seconds: 720 * 60 = 43200.
  EXPECT_THAT(first.cookie, MatchesRegex("token=[0-9a-f]{120}; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"));
  auto session = Sessions.GetSession(CookieToken(first.cookie));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Username, "alice") << "the name typed with capitals logs in as the lower-case user";
  EXPECT_EQ(session->Ip, "192.0.2.7");
  EXPECT_EQ(session->Expiry, kStart + 720min);
  EXPECT_THAT(LogMessages(), Contains("INFO: [192.0.2.7] (alice) Successful authorization"));

  Outcome second = Login("alice", "correct horse");
  ASSERT_EQ(second.message, "OK");
  EXPECT_NE(CookieToken(second.cookie), CookieToken(first.cookie));
  EXPECT_TRUE(Sessions.GetSession(CookieToken(first.cookie))) << "a second login leaves the first session";
}

TEST_F(AuthorizationTest, CookieFollowsTimeoutAndCertificateMode) {
  // Set after the fixture's own values, so the login has to read the configuration when it runs.
  // Thirty minutes give Max-Age=1800, and the certificate mode adds Secure.
  Config.SessionTimeout = "30";
  Config.LetsEncrypSSL = "yes";
  Outcome login = Login("alice", "correct horse");
  ASSERT_EQ(login.message, "OK");
  EXPECT_THAT(login.cookie, MatchesRegex("token=[0-9a-f]{120}; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_EQ(Sessions.GetSession(CookieToken(login.cookie))->Expiry, kStart + 30min);
}

TEST_F(AuthorizationTest, RefusalsAnswerTheirMessageAndLogTheNameAsTheStepSawIt) {
  struct Case {
    const char* name;
    const char* password;
    const char* message;
    const char* line;
  };
  // The empty checks come before the name is lower-cased, so "Alice" is logged as typed there,
  // while "NoBody" and "ALICE" reach the later step and are logged in lower case.
  const Case cases[] = {
      {"", "x", kLoginUsernameEmpty, "ERROR: [192.0.2.7] () Failed Authorization"},
      {"Alice", "", kLoginPasswordEmpty, "ERROR: [192.0.2.7] (Alice) Failed Authorization"},
      {"NoBody", "x", kLoginInvalid, "ERROR: [192.0.2.7] (nobody) Failed Authorization"},
      {"ALICE", "wrong", kLoginInvalid, "ERROR: [192.0.2.7] (alice) Failed Authorization"},
  };
  // Four refusals stay below the limit of five whichever of them count. Further cases could run
  // into the lock-out and get its message instead.
  for (const Case& c : cases) {
    Outcome outcome = Login(c.name, c.password);
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(outcome.cookie, "") << c.name;
    EXPECT_EQ(LogMessages().back(), c.line);
  }
  EXPECT_THAT(LogMessages(), Not(Contains(HasSubstr("correct horse"))));
}

TEST_F(AuthorizationTest, AddressTestOfTheLogin) {
  struct Case {
    const char* allowed;
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {"0.0.0.0", "203.0.113.9", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.10", false},
      {"192.0.2.1,192.0.2.2", "192.0.2.2", true},
      {"192.0.2.1, 192.0.2.2", "192.0.2.2", false},  // entries are not trimmed
      {"", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    SetAllowed(c.allowed);
    Outcome outcome = Login("alice", "correct horse", c.address);
    EXPECT_EQ(outcome.message, c.admitted ? "OK" : kLoginForbiddenIP) << c.allowed << " / " << c.address;
  }
  EXPECT_THAT(LogMessages(), Contains("ERROR: [192.0.2.10] (alice) Failed Authorization"));
}

TEST_F(AuthorizationTest, LockOutAfterTheConfiguredFailuresUntilItRunsOut) {
  FailTimes(5);
  EXPECT_EQ(Login("alice", "correct horse").message, kLoginLockedOut) << "even the right password";
  EXPECT_EQ(LogMessages().back(), "WARN: [192.0.2.7] Login locked out (5 failed attempts)");
  EXPECT_EQ(Login("alice", "correct horse", "192.0.2.8").message, "OK") << "other addresses are not locked";

  // The lock runs 15 minutes from the failures at kStart. At 14:59 it still holds; one second
  // later, at exactly 15:00, it is over.
  now_ += 14min + 59s;
  EXPECT_EQ(Login("alice", "correct horse").message, kLoginLockedOut)
      << "a refused attempt does not count and does not move the lock";
  now_ += 1s;
  // Four new failures are still under the limit. Had the count gone on from 5, the first of them
  // would already have been refused.
  FailTimes(4);
  EXPECT_EQ(Login("alice", "correct horse").message, "OK") << "the run-out lock starts counting from 1 again";
}

TEST_F(AuthorizationTest, TheAddressesOfOneIPv6Slash64AreLockedOutTogether) {
  // One failure from each of five addresses that share their first four groups adds up to five on
  // one counter.
  for (int i = 1; i <= 5; ++i) FailTimes(1, "2001:db8:7:1::" + std::to_string(i));
  EXPECT_EQ(Login("alice", "correct horse", "2001:db8:7:1:ffff::9").message, kLoginLockedOut)
      << "a fresh address of the same /64";
  EXPECT_EQ(LogMessages().back(), "WARN: [2001:db8:7:1:ffff::9] Login locked out (5 failed attempts)")
      << "the line names the address that tried";
  EXPECT_EQ(Login("alice", "correct horse", "2001:db8:7:2::1").message, "OK") << "the next /64 is another host";
  EXPECT_EQ(Login("alice", "correct horse", "192.0.2.7").message, "OK");

  FailTimes(4, "2001:db8:7:3::1");
  ASSERT_EQ(Login("alice", "correct horse", "2001:db8:7:3::2").message, "OK");
  // Without the success in between, this would make 4 + 4 = 8 failures for the /64, well over the
  // limit of five.
  FailTimes(4, "2001:db8:7:3::3");
  EXPECT_EQ(Login("alice", "correct horse", "2001:db8:7:3::4").message, "OK")
      << "a success from the /64 cleared its failures";
}

TEST_F(AuthorizationTest, WrongPasswordsSentAtOnceAreCountedBeforeTheirHash) {
  SetLockout(3, 15);
  // Holds each thread until all twelve have arrived, so the logins overlap.
  std::latch start(12);
  std::vector<std::thread> logins;
  for (int i = 0; i < 12; ++i) {
    logins.emplace_back([&] {
      start.arrive_and_wait();
      Login("alice", "wrong");
    });
  }
  for (std::thread& login : logins) login.join();
  const auto messages = LogMessages();
  // If a failure were counted only after the slow hash, all twelve could pass the lock-out test
  // while the first hashes were still running, and twelve lines would be logged.
  EXPECT_LE(std::count(messages.begin(), messages.end(), "ERROR: [192.0.2.7] (alice) Failed Authorization"), 3)
      << "no more passwords checked than the lock-out allows";
  EXPECT_EQ(Login("alice", "correct horse").message, kLoginLockedOut);
}

TEST_F(AuthorizationTest, SuccessClearsTheCounter) {
  FailTimes(4);
  ASSERT_EQ(Login("alice", "correct horse").message, "OK");
  FailTimes(4);
  EXPECT_EQ(Login("alice", "correct horse").message, "OK");
}

TEST_F(AuthorizationTest, NoLockOutWhenEitherSettingIsZero) {
  SetLockout(0, 15);
  // Eight failures are more than the default limit of five, so leaving out the setting above would
  // show as a refusal inside FailTimes.
  FailTimes(8);
  EXPECT_EQ(Login("alice", "correct horse").message, "OK");

  SetLockout(5, 0);
  FailTimes(8);
  EXPECT_EQ(Login("alice", "correct horse").message, "OK");
}

TEST_F(AuthorizationTest, ForbiddenAddressesAreNotCountedButLockOutComesFirst) {
  SetAllowed("192.0.2.1");
  // Six refusals would exceed the limit of five if they counted, and the login after the list is
  // opened would be locked out.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Login("alice", "wrong", "192.0.2.9").message, kLoginForbiddenIP);
  SetAllowed("0.0.0.0");
  EXPECT_EQ(Login("alice", "correct horse", "192.0.2.9").message, "OK") << "Forbidden IP counted";

  FailTimes(5);
  // The locked address is now also a forbidden one, so the answer shows which of the two checks
  // comes first.
  SetAllowed("192.0.2.1");
  EXPECT_EQ(Login("alice", "correct horse").message, kLoginLockedOut);
}

TEST_F(AuthorizationTest, SweepDropsOnlyCountersOlderThanTheLockOut) {
  FailTimes(5, "192.0.2.7");
  now_ += 10min;
  FailTimes(5, "192.0.2.8");
  now_ += 6min;
  // At minute 16 the first address's failures are 16 minutes old and the second's 6, so with 15
  // minutes only the first counter goes.
  loginAttempts.DeleteOlderThan(15, now_);
  // Turning the clock back puts both addresses inside their lock time again, so only the sweep can
  // explain why the first one gets in.
  now_ = kStart + 1min;  // both would still be locked
  EXPECT_EQ(Login("alice", "correct horse", "192.0.2.7").message, "OK");
  EXPECT_EQ(Login("alice", "correct horse", "192.0.2.8").message, kLoginLockedOut);
}

TEST_F(AuthorizationTest, OlderDigestIsUpgradedToBcryptAtLogin) {
  // Replaces the fixture's user with one that has an MD5 digest stored, the older form the login
  // still accepts.
  Users.SetUser(User{"alice", "a@example.org", GetMD5Hash("old secret"), {"viewer"}, "", false});
  ASSERT_EQ(Login("alice", "old secret").message, "OK");
  std::string stored = Users.GetUser("alice")->Password;
  EXPECT_TRUE(stored.starts_with("$2a$")) << stored;
  User on_disk;
  // Reads the record file itself, which shows that the new hash was saved and not just changed in
  // memory.
  ASSERT_TRUE(ReadRecordFile(dir_ / "data" / "users" / "alice", on_disk));
  EXPECT_EQ(on_disk.Password, stored);
  EXPECT_THAT(LogMessages(), Contains("INFO: Upgraded password hash to bcrypt for user: alice"));
  // The second login is checked against the bcrypt hash that the first one stored.
  EXPECT_EQ(Login("alice", "old secret").message, "OK");
}

}  // namespace
}  // namespace corvatel::web
