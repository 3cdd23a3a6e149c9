// Console sessions and the console login.
//
// Owns the session table `Sessions` (memory only: a restart logs every
// console user out), guarded by its read-write lock; the failed-login
// counters `loginAttempts` per client address with their lock-out, guarded
// by their own mutex `loginAttemptMu`; the login check `Authorization`; and
// the two sweepers that clear expired sessions and old counters. The login
// never holds the counters' mutex while it touches the session table or the
// user store, so the two locks never nest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/task_group.h"
#include "web/context.h"

namespace corvatel::web {

using TimePoint = std::chrono::system_clock::time_point;

// The moment sessions and failed-login counters are measured against: the
// system clock unless a test has put its own in place. SetLoginClock must
// not run while requests or sweepers do; an empty function restores the
// system clock.
TimePoint LoginNow();
void SetLoginClock(std::function<TimePoint()> clock);

struct Session {
  std::string Token;     // 120 lower-case hex digits
  std::string Username;  // lower case
  TimePoint Expiry;      // login time plus the session timeout; never extended
  std::string Ip;        // the client address of the login; valid from there only
  // The account that logged in (User::AccountId): a user deleted and made
  // again under the same name is another account, and this session is
  // not its.
  uint64_t AccountId = 0;
};

// True once the session's expiry lies before `now`.
bool isExpired(const Session& session, TimePoint now);

// A new session token: 60 bytes of the secure random source as 120
// lower-case hex digits. Throws std::runtime_error when the source fails,
// rather than hand out a guessable session.
std::string tokenGenerator();

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  void AddNewSession(const Session& session);
  void DeleteSession(const std::string& token);
  std::optional<Session> GetSession(const std::string& token) const;
  // Deletes every session expired at `now`; holds the write lock for the
  // whole walk.
  void DeleteExpired(TimePoint now);
  // Forgets every session (the web server starts with an empty table).
  void Clear();
  // Ends every session of `username` but the one of `keep_token` (empty:
  // all of them): a password change ends the sessions opened with the old
  // password.
  void DeleteUserSessions(const std::string& username, const std::string& keep_token = "");

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Session> sessions_;  // by token; guarded by mu_
};

extern SessionStore Sessions;

// The failed logins of one client address.
struct LoginAttempt {
  int64_t Count = 0;
  TimePoint LockedAt;  // the last counted failure
};

// Each call takes `loginAttemptMu` for its own short step only. Addresses
// count by their share (address_share.h): the failures of every address of
// one IPv6 /64 are counted, and locked out, together.
class LoginAttemptTable {
 public:
  LoginAttemptTable() = default;
  LoginAttemptTable(const LoginAttemptTable&) = delete;
  LoginAttemptTable& operator=(const LoginAttemptTable&) = delete;

  // The failure count when `address` is locked out at `now`: at least
  // `max_attempts` failures, the last less than `lockout_minutes` ago. An
  // entry whose lock has run out is deleted, so counting starts again.
  std::optional<int64_t> LockedOutCount(const std::string& address, int64_t max_attempts,
                                        int64_t lockout_minutes, TimePoint now);
  void RecordFailure(const std::string& address, TimePoint now);
  struct CountedCheck {
    // The failure count when the address is locked out (nothing counted).
    std::optional<int64_t> locked_out;
    // The address's failures before this check.
    int64_t failures_before = 0;
  };
  // Counts one password check of `address` as a failure before it runs,
  // unless the address is locked out at `now` (as LockedOutCount), when
  // nothing is counted. Test and count are one step, so checks that start
  // at the same moment cannot all pass the test.
  CountedCheck CountCheck(const std::string& address, int64_t max_attempts, int64_t lockout_minutes, TimePoint now);
  // Takes back a check that CountCheck counted but that never ran.
  void Uncount(const std::string& address);
  void Clear(const std::string& address);
  // Deletes the entries whose last failure lies more than `minutes` before
  // `now`.
  void DeleteOlderThan(int64_t minutes, TimePoint now);
  void ClearAll();

 private:
  std::mutex loginAttemptMu;
  std::map<std::string, LoginAttempt> attempts_;  // by address share; guarded by loginAttemptMu
};

extern LoginAttemptTable loginAttempts;

// The login input of the console.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string Ip;  // the client address of the login request
};

// Messages of Authorization besides "OK".
inline constexpr const char* kLoginLockedOut = "Too many failed attempts. Try again later.";
inline constexpr const char* kLoginForbiddenIP = "Forbidden IP";
inline constexpr const char* kLoginUsernameEmpty = "Username must be filled";
inline constexpr const char* kLoginPasswordEmpty = "Password must be filled";
inline constexpr const char* kLoginInvalid = "Invalid username or password";

// The user name a login looks up: the typed name in lower case.
std::string LoginName(std::string typed);

// Logs a console user in: "OK" when a session has been made and its cookie
// "token" set on the answer of `c`, else the refusal for the login page.
// Refusals of a known address count against it (see recordFailedLogin);
// every outcome is logged, never the password.
std::string Authorization(const Credentials& credentials, Context& c);

// Counts one failed login of `address`, unless max_login_attempts is 0.
void recordFailedLogin(const std::string& address);

// The lock-out test of a login from `address`: true, with the WARN line,
// while the address has max_login_attempts failures, the last less than
// login_lockout_time minutes ago; nothing is locked out while either is 0.
bool LoginLockedOut(const std::string& address);

// How a check of a password typed at an address went.
enum class PasswordCheckOutcome { kMatches, kWrong, kLockedOut, kBusy };
// Runs `matches`, the check of a user's password typed at `address` (a
// login, or the current password of a change, which counts as one). The
// check is counted as a failed login before it runs, so that however many
// start at once no more than max_login_attempts of an address are ever
// checked before its lock-out; a match clears the address's failures. It
// runs in its turn of PasswordChecks, behind the checks of addresses with
// fewer failures: kBusy when it got none, which is counted only from an
// address that has failed already (a guesser refused busy again and again
// still uses up its tries; a busy moment costs no one else a try).
// kLockedOut (with the WARN line) when the address is locked out. The
// caller logs a wrong password.
PasswordCheckOutcome CheckTypedPassword(const std::string& address, const std::function<bool()>& matches);

// Logs the ERROR line of a refused login (or password check) of `name`.
void LogFailedAuthorization(const std::string& address, const std::string& name);

// The answer's Retry-After, in seconds, when a check was answered busy.
inline constexpr const char* kPasswordCheckRetryAfter = "2";
// The message of a check answered busy.
inline constexpr const char* kPasswordCheckBusy = "server busy, try again later";

// The session sweeper: deletes the expired sessions of `store` at once and
// then every minute, until `stop` is requested.
void TokensCleanup(SessionStore& store, std::stop_token stop);

// The failed-login sweeper: every ten minutes deletes the counters whose
// last failure is older than login_lockout_time (nothing while that is 0),
// until `stop` is requested.
void LoginAttemptsCleanup(std::stop_token stop);

// The web server's start of console sessions: empties the session table and
// starts both sweepers in `tasks`, which stops them when it is stopped or
// destroyed.
void StartConsoleSessions(TaskGroup& tasks);

}  // namespace corvatel::web
