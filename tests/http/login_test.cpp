// The console login of the real binary: the first login of the initial
// administrator, the session cookie, lock-out, logout, the audit of logins,
// and what a session may do on the API (a pending password change, a
// request from another site).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/accounts/accounts.h"
#include "http/http_client.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const HttpTarget kLoginConsole(kDefaultWebPort);

// The JSON is joined from plain text with no escaping, so `name` and `groups` must already be
// valid inside it. `groups` is the inside of the array, quotes included: R"("admin")" gives
// "groups":["admin"]. Without `force` the force_password_change key is left out altogether rather
// than written as false.
std::string UserFile(const std::string& name, const std::string& password, const std::string& groups, bool force) {
  return R"({"username":")" + name + R"(","email":")" + name + R"(@example.org","password":")" +
         GetBcryptHash(password) + R"(","groups":[)" + groups + "]" +
         (force ? R"(,"force_password_change":true)" : "") + "}";
}

// Name and password go into the body as given, so a caller must percent-encode whatever a form
// would encode. The log line test relies on this: it passes "bob%0A" to get a line feed into the
// user name.
HttpRequest LoginForm(const std::string& name, const std::string& password, HttpRequest::HeaderList headers = {}) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return HttpRequest("POST", "/login", std::move(headers),
                     "username=" + name + "&password=" + password + "&submit=submit");
}

// "token=<value>" of a Set-Cookie header, ready for a Cookie header.
std::string SessionCookie(const HttpAnswer& login) {
  // Cuts the attributes off at the first semicolon: "token=ab12; Path=/" becomes "token=ab12".
  // With no semicolon, find gives npos and the whole text is kept.
  std::string set_cookie = login.Header("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

HttpAnswer GetPage(const std::string& target, HttpRequest::HeaderList headers = {}) {
  return Fetch(kLoginConsole, HttpRequest("GET", target, std::move(headers)));
}

// The "Failed Authorization" lines of logins from `address`.
long FailedAuthorizationLines(const std::string& address) {
  const std::string start = "ERROR: [" + address + "] (";
  long lines = 0;
  for (const std::string& m : PanelLogMessages()) lines += m.starts_with(start) && m.ends_with(") Failed Authorization");
  return lines;
}

// `each` logins of alice with wrong passwords from every address of
// `sources`, all sent at once, each on a connection of its own.
std::vector<std::thread> WrongLoginsAtOnce(const std::vector<std::string>& sources, int each) {
  // The latch must count exactly as many arrivals as there are threads, 16 sources with 32 logins
  // each making 512; with a larger count all of them would wait for ever. It is shared because the
  // threads still use it after this function has returned.
  auto start = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(sources.size()) * each);
  std::vector<std::thread> logins;
  for (const std::string& source : sources) {
    for (int i = 0; i < each; ++i) {
      // Everything is captured by copy: `source` refers into the caller's vector and `i` is a loop
      // variable, and either may be gone by the time the thread sends.
      logins.emplace_back([start, source, i] {
        start->arrive_and_wait();
        Fetch(HttpTarget(kDefaultWebPort, "127.0.0.1", source), LoginForm("alice", "guess" + std::to_string(i)));
      });
    }
  }
  // The threads are still running when they are handed over. The caller has to join each one,
  // since destroying a joinable std::thread ends the process.
  return logins;
}

// The panel is held in an optional because the host's files must be written before the process
// starts, and because a test may have to stop and restart it within one body.
class LoginTest : public ::testing::Test {
 protected:
  // A fresh host holding `users` (name -> file text), or none at all, so
  // that the first start makes the initial administrator.
  void Start(const std::vector<std::pair<std::string, std::string>>& users = {},
             const std::vector<std::string>& settings = {}) {
    // Order matters here: the user files have to be on disk before the panel starts, or it would
    // find no user and make the initial administrator instead.
    PrepareHost(settings);
    for (const auto& [name, text] : users) WriteDataFile("users/" + name, text);
    panel_.emplace();
    // ASSERT_TRUE returns from the enclosing function on failure, which is why Start has to return
    // void.
    ASSERT_TRUE(panel_->started());
    // Requests are held back until the configuration is loaded, so that a test never talks to a
    // console that is still starting.
    ASSERT_TRUE(panel_->WaitForLog("All configuration loaded successfully"));
  }

  std::optional<RunningPanel> panel_;
};

TEST_F(LoginTest, FirstLoginOfTheAdministratorLeadsToThePasswordChange) {
  Start();
  // A refused login is an ordinary page with status 200, so the status alone does not tell it from
  // other pages; the message and the absent cookie do. A login that succeeds answers 303.
  auto wrong = Fetch(kLoginConsole, LoginForm("admin", "not-it"));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_THAT(wrong.body, HasSubstr("Invalid username or password"));
  EXPECT_FALSE(wrong.Has("Set-Cookie"));

  // The capital A is deliberate: the login must succeed and be logged as "admin", so the case of a
  // typed user name does not matter.
  auto login = Fetch(kLoginConsole, LoginForm("Admin", InitialAdminPassword()));
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("Location"), "/change_password");
  // The token is 120 hex digits, that is 60 bytes, and 43200 seconds are 12 hours. MatchesRegex
  // has to match the whole header, so an added or missing attribute fails the test as well.
  EXPECT_THAT(login.Header("Set-Cookie"),
              MatchesRegex("token=[0-9a-f]{120}; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"));
  const std::string cookie = SessionCookie(login);

  auto again = GetPage("/login", {{"Cookie", cookie}});
  EXPECT_EQ(again.status, 303) << "a logged-in caller is sent on";
  EXPECT_EQ(again.Header("Location"), "/");

  // The answer is 403 and not the 401 of a caller without a session: the session is recognised,
  // but the pending password change keeps it from this endpoint.
  auto status = GetPage("/api/v1/system/status", {{"Cookie", cookie}});
  EXPECT_EQ(status.status, 403);
  EXPECT_EQ(status.body, R"({"success":false,"error":{"code":403,"message":"Password must be changed first"}})");
  EXPECT_NE(GetPage("/api/v1/profile", {{"Cookie", cookie}}).status, 403) << "the own profile stays readable";

  // The audit records the outcome of the login and not its HTTP status: the wrong password was
  // answered with 200 and still reads ERROR. Both lines say anonymous, as neither request carried
  // a session.
  EXPECT_THAT(AuditMessages(), ::testing::Contains("[127.0.0.1] (anonymous/web) POST /login → ERROR"));
  EXPECT_THAT(AuditMessages(), ::testing::Contains("[127.0.0.1] (anonymous/web) POST /login → OK"));
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains("INFO: [127.0.0.1] (admin) Successful authorization"));
}

TEST_F(LoginTest, SessionReachesTheApiFromItsOwnAddressOnly) {
  Start({{"alice", UserFile("alice", "wonderland", R"("admin")", false)}});
  auto anonymous = GetPage("/api/v1/system/status");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"success":false,"error":{"code":401,"message":"Not authorized"}})");

  auto login = Fetch(kLoginConsole, LoginForm("alice", "wonderland"));
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.Header("Location"), "/");
  const std::string cookie = SessionCookie(login);

  auto status = GetPage("/api/v1/system/status", {{"Cookie", cookie}});
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(R"("version":"2.1.2")"));
  // The same cookie is sent from a second loopback address. 401 shows that the session is tied to
  // the address it was opened from.
  HttpTarget elsewhere(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(Fetch(elsewhere, HttpRequest("GET", "/api/v1/system/status", {{"Cookie", cookie}})).status, 401);
}

TEST_F(LoginTest, ChangesFromAnotherSiteWithTheSessionAreRefused) {
  Start({{"alice", UserFile("alice", "wonderland", R"("admin")", false)}});
  const std::string cookie = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  const std::string theme = R"({"theme":"dark"})";
  // This request and the next one differ in the Origin header alone, so a different answer can
  // only come from the origin check.
  auto foreign = Fetch(kLoginConsole, HttpRequest("PUT", "/api/v1/system_users/theme",
                                             {{"Cookie", cookie},
                                              {"Origin", "https://evil.example"},
                                              {"Content-Type", "application/json"}},
                                             theme));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"success":false,"error":{"code":403,"message":"Forbidden: cross-site request"}})");
  auto own = Fetch(kLoginConsole, HttpRequest("PUT", "/api/v1/system_users/theme",
                                         {{"Cookie", cookie},
                                          {"Origin", "http://127.0.0.1"},  // the Host this client sends
                                          {"Content-Type", "application/json"}},
                                         theme));
  // Only the two refusals are ruled out. What the theme endpoint itself answers is not the subject
  // here.
  EXPECT_NE(own.status, 401);
  EXPECT_NE(own.status, 403);
  // The refused request is audited as anonymous although it carried alice's valid cookie.
  EXPECT_THAT(AuditMessages(),
              ::testing::Contains("[127.0.0.1] (anonymous/web) PUT /api/v1/system_users/theme → FORBIDDEN"));
}

TEST_F(LoginTest, OriginMustMatchSchemeHostAndPortAndForwardedHeadersNeedATrustedProxy) {
  Start({{"alice", UserFile("alice", "wonderland", R"("admin")", false)}});
  const std::string cookie = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  struct Case {
    const char* name;
    HttpRequest::HeaderList headers;
  };
  // The first two cases keep the right host and change only the scheme or the port. In the third,
  // Origin and X-Forwarded-Host agree with each other, so it would pass if the forwarded header
  // were believed from this peer.
  const Case cases[] = {
      {"https on the plain HTTP console", {{"Origin", "https://127.0.0.1"}}},
      {"another port", {{"Origin", "http://127.0.0.1:9000"}}},
      {"forwarded host from a peer that is no proxy",
       {{"Origin", "http://evil.example"}, {"X-Forwarded-Host", "evil.example"}}},
  };
  for (const Case& c : cases) {
    HttpRequest::HeaderList headers = c.headers;
    headers.emplace_back("Cookie", cookie);
    headers.emplace_back("Content-Type", "application/json");
    auto answer = Fetch(kLoginConsole, HttpRequest("PUT", "/api/v1/system_users/theme", headers, R"({"theme":"dark"})"));
    EXPECT_EQ(answer.status, 403) << c.name;
  }
}

TEST_F(LoginTest, ATypedUserNameCannotWriteALogLineOfItsOwn) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  // Starts with the same timestamp as the other forged text, so one prefix check further down
  // finds either of them if it gets a line to itself.
  const std::string forged = "2026-01-01T00:00:00Z AUDIT: [10.0.0.1] (admin/web) DELETE /api/v1/network/office";
  // The form decoding turns %0A into a line feed, and %0D%0A in the next login into a carriage
  // return with a line feed.
  Fetch(kLoginConsole, LoginForm("bob%0A" + std::string("2026-01-01T00:00:00Z%20AUDIT:%20forged"), "x"));
  Fetch(kLoginConsole, LoginForm("bob%0D%0A" + forged, "x"));
  // NEXT LINE, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for
  // readers that follow Unicode.
  for (const char* line_break : {"%C2%85", "%E2%80%A8", "%E2%80%A9"}) {
    Fetch(kLoginConsole, LoginForm("bob" + std::string(line_break) + forged, "x"));
  }
  auto log = ReadWholeFile(kPanelLog);
  ASSERT_TRUE(log);
  // Splitting at the line feed shows whether a typed one got through: the forged part would then
  // stand at the start of a line. The other separators do not split here, so their raw bytes are
  // searched for within each line.
  for (const std::string& line : SplitString(*log, '\n')) {
    EXPECT_THAT(line, Not(::testing::StartsWith("2026-01-01T00:00:00Z"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("\r")));
    // The UTF-8 bytes of U+0085, U+2028 and U+2029, the same three that were sent percent-encoded
    // above.
    for (const char* line_break : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      EXPECT_THAT(line, Not(HasSubstr(line_break))) << line;
    }
  }
}

TEST_F(LoginTest, AnUnknownUserTakesAsLongAsAWrongPassword) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  // A bcrypt comparison at the stored cost takes far longer than this on
  // any machine; a look-up that stops at the missing user takes a few
  // milliseconds.
  constexpr auto kBcryptAtLeast = std::chrono::milliseconds(60);
  // Both names go through the same check: "alice" shows that the limit holds for a real password
  // comparison, "nobody" that a missing user costs as much. Only a lower bound is tested, so a
  // slow machine cannot fail it.
  for (const char* name : {"nobody", "alice"}) {
    auto start = std::chrono::steady_clock::now();
    auto refused = Fetch(kLoginConsole, LoginForm(name, "not-the-password"));
    auto took = std::chrono::steady_clock::now() - start;
    // Makes sure the time belongs to a refused password and not to some other answer. Two failures
    // stay below the five that lock the address out.
    ASSERT_THAT(refused.body, HasSubstr("Invalid username or password")) << name;
    EXPECT_GE(took, kBcryptAtLeast) << name;
  }
}

TEST_F(LoginTest, APasswordChangeEndsTheUsersOtherSessions) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", true)}});
  // Two logins of one user give two independent sessions; the ASSERT_NE makes sure of that before
  // one is expected to outlive the other.
  const std::string here = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  const std::string there = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  ASSERT_NE(here, there);
  auto changed = Fetch(kLoginConsole, HttpRequest("PUT", "/api/v1/change_password",
                                             {{"Cookie", here}, {"Content-Type", "application/json"}},
                                             R"({"password":"looking-glass"})"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(GetPage("/api/v1/profile", {{"Cookie", here}}).status, 200) << "the session that changed it goes on";
  // 401 means the session no longer exists. A session merely waiting for a password change would
  // get 403 at most endpoints and could still read its profile.
  EXPECT_EQ(GetPage("/api/v1/profile", {{"Cookie", there}}).status, 401) << "the other one ends";
}

TEST_F(LoginTest, WrongPasswordsLockTheAddressOut) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  for (int i = 0; i < 5; ++i) {
    auto refused = Fetch(kLoginConsole, LoginForm("alice", "guess" + std::to_string(i)));
    ASSERT_EQ(refused.status, 200);
    ASSERT_THAT(refused.body, HasSubstr("Invalid username or password"));
  }
  // The sixth try uses the right password, which shows that the lock-out holds whatever is typed
  // and that no session is handed out meanwhile.
  auto locked = Fetch(kLoginConsole, LoginForm("alice", "wonderland"));
  EXPECT_EQ(locked.status, 200);
  EXPECT_THAT(locked.body, HasSubstr("Too many failed attempts. Try again later."));
  EXPECT_FALSE(locked.Has("Set-Cookie"));
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains("WARN: [127.0.0.1] Login locked out (5 failed attempts)"));

  HttpTarget elsewhere(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(Fetch(elsewhere, LoginForm("alice", "wonderland")).status, 303) << "only that address is locked";
}

TEST_F(LoginTest, WrongPasswordsSentAtOnceAreCheckedNoMoreThanTheLockOutAllows) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  // All 64 logins are joined before the log is counted. If failures were counted only after the
  // slow password comparison, many parallel tries could slip past the limit together.
  for (std::thread& login : WrongLoginsAtOnce({"127.0.0.1"}, 64)) login.join();
  EXPECT_LE(FailedAuthorizationLines("127.0.0.1"), 5);
  // The right password is refused as well, so the burst did lead to a lock-out.
  EXPECT_THAT(Fetch(kLoginConsole, LoginForm("alice", "wonderland")).body,
              HasSubstr("Too many failed attempts. Try again later."));
}

TEST_F(LoginTest, WrongLoginsFromManyAddressesLeaveALoginFromAnotherOneServed) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  std::vector<std::string> flooding;
  for (int i = 10; i < 26; ++i) flooding.push_back("127.0.0." + std::to_string(i));
  std::vector<std::thread> flood = WrongLoginsAtOnce(flooding, 32);
  // Waits until the panel is working on the flood; otherwise the quiet login might be served
  // before there is anything to compete with.
  ASSERT_TRUE(panel_->WaitForLog("Failed Authorization"));
  HttpTarget quiet(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  const HttpAnswer login = Fetch(quiet, LoginForm("alice", "wonderland"));
  for (std::thread& attempt : flood) attempt.join();
  EXPECT_EQ(login.status, 303) << login.body;
  for (const std::string& address : flooding) EXPECT_LE(FailedAuthorizationLines(address), 5) << address;
}

// One host with an IPv6 /64 may send from as many addresses as it likes:
// they are one address to the lock-out and to the password checks' turns,
// and the administrator typing the right password elsewhere is let in.
TEST_F(LoginTest, WrongLoginsFromManyAddressesOfOneSlash64LeaveTheAdministratorsLoginServed) {
  // Makes the whole /64 reachable over loopback, so that the guessers can send from addresses in
  // it.
  ASSERT_TRUE(RouteToLoopback("2001:db8:64::/64"));
  // Listening on "::" lets the guessers in over IPv6, while the administrator below still connects
  // to 127.0.0.1.
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}}, {"WebIP=::"});
  // Read by 256 threads through a reference, so it has to be atomic and must outlive them; they
  // are joined before it goes out of scope.
  std::atomic<bool> stop = false;
  std::vector<std::thread> flood;
  for (int i = 1; i <= 256; ++i) {
    flood.emplace_back([&stop, i] {
      // The decimal digits of `i` are read as one hexadecimal group, which still gives 256
      // different addresses. They share the first 64 bits, 2001:db8:64:0.
      HttpTarget guesser(kDefaultWebPort, "::1", "2001:db8:64::" + std::to_string(i));
      for (int guess = 0; !stop; ++guess) {
        // A connection the listener refused is tried again a little later.
        if (Fetch(guesser, LoginForm("alice", "guess" + std::to_string(guess))).status == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  ASSERT_TRUE(panel_->WaitForLog("Failed Authorization"));
  HttpTarget administrator(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  std::vector<int> logins;
  // Five logins with a second after each, so they are spread over the running flood instead of
  // meeting one lucky moment. The statuses are collected and judged once the guessers have
  // stopped.
  for (int i = 0; i < 5; ++i) {
    logins.push_back(Fetch(administrator, LoginForm("alice", "wonderland")).status);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  for (std::thread& guesser : flood) guesser.join();
  EXPECT_THAT(logins, ::testing::Each(303)) << "every login of the administrator is let in";
  long guesses = 0;
  // The prefix stops before the last part of the address and has no closing bracket, so the
  // failures of all guessers add up to one number, unlike in FailedAuthorizationLines.
  for (const std::string& m : PanelLogMessages()) {
    guesses += m.starts_with("ERROR: [2001:db8:64:") && m.ends_with(") Failed Authorization");
  }
  EXPECT_LE(guesses, 5) << "the /64 has the tries of one address";
}

TEST_F(LoginTest, LogoutEndsTheSession) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  const std::string cookie = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  auto logout =
      Fetch(kLoginConsole, HttpRequest("POST", "/logout", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1"}}));
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(logout.Header("Location"), "/login");
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains("INFO: [127.0.0.1] (alice) Successful logout"));

  auto page = GetPage("/login", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200) << "the session is gone, so the login page shows";
  // The page must not show an error: coming back with an ended session is no failed login.
  EXPECT_THAT(page.body, Not(HasSubstr("alert")));
  // A second logout with the same cookie still leads on with 303, but the log calls it failed and
  // has no user name to give.
  EXPECT_EQ(Fetch(kLoginConsole, HttpRequest("POST", "/logout", {{"Cookie", cookie}})).status, 303);
  EXPECT_THAT(PanelLogMessages(), ::testing::Contains("ERROR: [127.0.0.1] () Failed logout"));
}

// Credentials travel in a posted form's body only, and a session ends only
// by a posted form of the console itself: a link, a URL in the history or a
// page of another site neither logs in nor out.
TEST_F(LoginTest, OnlyTheConsolesOwnFormsLogInAndOut) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  // One session serves all cases, and the loop reads the profile with it after each, so a case
  // that ended it would be named by its label.
  const std::string cookie = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  const std::string credentials = "username=alice&password=wonderland&submit=submit";
  struct Case {
    const char* label;
    HttpRequest request;
    int status;
  };
  // For the two logins by URL, 200 is the login page shown again where a login would give 303. The
  // logout link gets 404, and the forms of another site 403.
  const Case cases[] = {
      {"credentials in the URL of a GET", HttpRequest("GET", "/login?" + credentials), 200},
      {"credentials in the URL of a POST",
       HttpRequest("POST", "/login?" + credentials, {{"Content-Type", "application/x-www-form-urlencoded"}}, ""), 200},
      {"a login form of another site", LoginForm("alice", "wonderland", {{"Origin", "http://evil.example"}}), 403},
      {"a logout link", HttpRequest("GET", "/logout", {{"Cookie", cookie}}), 404},
      {"a logout form of another site",
       HttpRequest("POST", "/logout", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}), 403},
  };
  for (const Case& c : cases) {
    auto answer = Fetch(kLoginConsole, c.request);
    EXPECT_EQ(answer.status, c.status) << c.label;
    EXPECT_FALSE(answer.Has("Set-Cookie")) << c.label;
    EXPECT_EQ(GetPage("/api/v1/profile", {{"Cookie", cookie}}).status, 200) << c.label << ": the session goes on";
  }
}

TEST_F(LoginTest, GuessesAtTheCurrentPasswordCountAsFailedLogins) {
  Start({{"alice", UserFile("alice", "wonderland", R"("viewer")", false)}});
  const std::string cookie = SessionCookie(Fetch(kLoginConsole, LoginForm("alice", "wonderland")));
  // Each call asks for the same new password and varies only the current one, so the refusals
  // depend on that field alone.
  auto change = [&](const std::string& current) {
    return Fetch(kLoginConsole,
                 HttpRequest("PUT", "/api/v1/profile", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                             R"({"email":"a@example.org","password":"through-the-glass","current_password":")" +
                                 current + R"("})"));
  };
  for (int i = 0; i < 5; ++i) {
    auto refused = change("guess" + std::to_string(i));
    ASSERT_EQ(refused.status, 400) << refused.body;
    ASSERT_THAT(refused.body, HasSubstr("Current password is incorrect"));
  }
  // The sixth try gives the correct current password and gets 429, not 400: the guesses were
  // counted although they came through the API with a valid session.
  auto locked = change("wonderland");
  EXPECT_EQ(locked.status, 429);
  EXPECT_THAT(locked.body, HasSubstr("Too many failed attempts. Try again later."));
  EXPECT_THAT(Fetch(kLoginConsole, LoginForm("alice", "wonderland")).body,
              HasSubstr("Too many failed attempts. Try again later."))
      << "the console login of that address is locked out too";
  HttpTarget elsewhere(kDefaultWebPort, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(Fetch(elsewhere, LoginForm("alice", "wonderland")).status, 303) << "the password did not change";
}

// A passphrase of `bytes` bytes, as an operator would set it.
std::string Passphrase(size_t bytes) {
  // The phrase has 29 bytes, so three rounds make 87: that length is returned uncut, while 72 and
  // 73 are cut from it. The 73 and 87 byte results therefore begin with the 72 byte one, and
  // cutting them off at bcrypt's limit would give the same password.
  std::string text;
  while (text.size() < bytes) text += "correct-horse-battery-staple-";
  return text.substr(0, bytes);
}

// The initial administrator password makes the first administrator at the
// first start and resets "admin" at a recovery. bcrypt holds 72 bytes: a
// longer password is refused there and then, on standard error with the
// limit, the process ends non-zero and nothing is stored; an administrator
// there before keeps the password it had.
TEST_F(LoginTest, AnInitialPasswordBcryptCannotHoldIsRefusedAndNothingIsStored) {
  constexpr char kOldPassword[] = "old-password-5521";
  const std::string admin_file = std::string(kPanelDataDir) + "users/admin";
  struct Case {
    const char* name;
    bool recovery;  // else the first start of a host with no user
    size_t bytes;
    bool taken;
  };
  const Case cases[] = {
      {"first start, 72 bytes", false, 72, true},  {"first start, 73 bytes", false, 73, false},
      {"first start, 87 bytes", false, 87, false}, {"recovery, 72 bytes", true, 72, true},
      {"recovery, 73 bytes", true, 73, false},     {"recovery, 87 bytes", true, 87, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string initial = Passphrase(c.bytes);
    PrepareHost({});
    if (c.recovery) WriteDataFile("users/admin", UserFile("admin", kOldPassword, R"("admin")", false));
    // Taken before the panel or the recovery runs, and read again with the same helper after a
    // refusal, so it serves both with and without an existing administrator.
    const std::string before = TextOf(admin_file);
    ::setenv("CORVATEL_ADMIN_PASSWORD", initial.c_str(), 1);
    // A first start that takes the password leaves this at 0, since the panel keeps running; the
    // login further down is the real proof in that case.
    int status = 0;
    std::string said;
    if (c.recovery) {
      // Standard error alone, then the exit status.
      said = Shell(std::string(CORVATEL_BINARY) + " -recover 2>&1 >/dev/null; echo \"exit $?\"");
      // Any other ending, such as a crash with a different status, becomes -1 and so passes
      // neither as success nor as refusal.
      status = said.ends_with("exit 0\n") ? 0 : said.ends_with("exit 1\n") ? 1 : -1;
    } else {
      panel_.emplace();
      if (!c.taken) {
        // The process must have ended before its standard error is read, or the message might not
        // be complete yet.
        status = panel_->WaitForExit();
        said = TextOf(kPanelStderr);
        panel_.reset();
      }
    }
    ::unsetenv("CORVATEL_ADMIN_PASSWORD");
    if (c.taken) {
      EXPECT_EQ(status, 0) << said;
    } else {
      EXPECT_EQ(status, 1) << said;
      EXPECT_THAT(said, HasSubstr("initial administrator password (setting CORVATEL_ADMIN_PASSWORD) is refused: "
                                  "Password must be at most 72 bytes."));
      EXPECT_EQ(TextOf(admin_file), before) << "nothing is stored";
      // After a refused first start there is no administrator to log in as, so the case ends here.
      if (!c.recovery) continue;
    }
    // After a recovery no panel is running yet. It starts here with the environment variable
    // removed again, so the logins judge what the recovery left on disk.
    if (!panel_) panel_.emplace();
    ASSERT_TRUE(panel_->WaitForLog("All configuration loaded successfully"));
    const std::string works = c.taken ? initial : kOldPassword;
    auto login = Fetch(kLoginConsole, LoginForm("admin", works));
    EXPECT_EQ(login.status, 303) << "the password that works: " << works.size() << " bytes";
    // A password set from the environment has to be changed at the first login, while an
    // administrator whose old one was kept goes straight to the console.
    EXPECT_EQ(login.Header("Location"), c.taken ? "/change_password" : "/");
    if (c.recovery) {
      EXPECT_EQ(Fetch(kLoginConsole, LoginForm("admin", c.taken ? kOldPassword : initial)).status, 200)
          << "the other password is refused";
    }
    // Stops the panel before the next case prepares the host anew.
    panel_.reset();
  }
}

}  // namespace
}  // namespace corvatel::testing
