/*
 * Keeps the console's sessions and the failed-login counts per address, and runs the login that
 * joins them. Authorization tests lock-out, client address and empty fields first, then hands the
 * password to CheckTypedPassword, which counts the check before running it and clears the count on
 * a match; only after that is a session stored and its cookie set. PasswordAccepted, the check
 * that a login runs, may also replace an older digest. Two sweeper loops trim the two tables, and
 * both tables lock inside their own methods.
 */
#include "web/core/sessions.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/system/system_settings.h"
#include "web/core/address_share.h"
#include "web/core/password_check_gate.h"

namespace corvatel::web {

SessionStore Sessions;
LoginAttemptTable loginAttempts;

namespace {

constexpr size_t kSessionTokenBytes = 60;
constexpr std::chrono::seconds kSessionSweepEvery{60};
constexpr std::chrono::seconds kLoginAttemptSweepEvery{600};

// Read without a lock, which is why it may be replaced only while no request or sweeper is
// running.
std::function<TimePoint()> login_clock;  // empty: the system clock

void LogLockedOut(const std::string& address, int64_t count) {
  LogWARN("[" + address + "] Login locked out (" + std::to_string(count) + " failed attempts)");
}

// "[<address>] (<name>) <outcome>", the line of every login attempt.
std::string LoginLine(const std::string& address, const std::string& name, const char* outcome) {
  return "[" + address + "] (" + name + ") " + outcome;
}

// The login's own address test, looser than the allow-list of the guards:
// the whole AllowedWebIP text also counts as one address.
bool LoginAddressAllowed(const std::string& ip, const std::string& client_address) {
  if (ip == Config.AllowedWebIP || Config.AllowedWebIP == "0.0.0.0") return true;
  return std::find(Config.AllowedWebIPs.begin(), Config.AllowedWebIPs.end(), client_address) !=
         Config.AllowedWebIPs.end();
}

// SameSite=Lax keeps the browser from sending the session along with a
// request that another site starts (a form posted from elsewhere), and
// HttpOnly keeps it out of reach of page scripts. Secure only where the
// console is served over TLS: on plain HTTP the browser would drop it.
void SetSessionCookie(Context& c, const std::string& token, int64_t max_age_seconds) {
  std::string cookie = "token=" + token + "; Path=/; Max-Age=" + std::to_string(max_age_seconds) + "; HttpOnly";
  if (Config.LetsEncrypSSL == "yes") cookie += "; Secure";
  cookie += "; SameSite=Lax";
  c.response().headers.emplace("Set-Cookie", cookie);
}

// The user `name` when `password` is its password. An older digest that
// matches is replaced by its bcrypt hash on the way.
std::optional<User> PasswordAccepted(const std::string& name, const std::string& password) {
  std::optional<User> user = Users.GetUser(name);
  // An unknown name goes through a check as well instead of returning here. Whatever that check
  // says, `user` stays empty, so such a login cannot succeed.
  PasswordCheck check = user ? CheckPassword(password, user->Password) : CheckPasswordOfNobody(password);
  if (!check.matches) return std::nullopt;
  if (!check.new_hash.empty()) {
    // The older digest stays in use until the new hash is on disk. Only the
    // user as it is stored now is upgraded: one that a change or a restore
    // removed or replaced since the look-up is not written back.
    auto changing = LockAccountChanges();
    std::optional<User> stored = Users.GetUser(name);
    if (stored && stored->Password == user->Password) {
      stored->Password = check.new_hash;
      // Disk first, then memory: if the write fails, the old digest stays valid in both places,
      // and this login is still accepted.
      if (stored->Write()) {
        Users.SetUser(*stored);
        LogINFO("Upgraded password hash to bcrypt for user: " + name);
      }
    }
  }
  // After an upgrade this copy still carries the old digest; Authorization uses only its
  // AccountId.
  return user;
}

}  // namespace

TimePoint LoginNow() { return login_clock ? login_clock() : std::chrono::system_clock::now(); }

void SetLoginClock(std::function<TimePoint()> clock) { login_clock = std::move(clock); }

// The comparison is strict: a session whose Expiry equals `now` is still alive.
bool isExpired(const Session& session, TimePoint now) { return session.Expiry < now; }

std::string tokenGenerator() {
  return RandomLowerHex(kSessionTokenBytes);
}

void SessionStore::AddNewSession(const Session& session) {
  std::unique_lock lock(mu_);
  sessions_[session.Token] = session;
}

void SessionStore::DeleteSession(const std::string& token) {
  std::unique_lock lock(mu_);
  sessions_.erase(token);
}

// Returns a copy, so the caller can use it after the lock is released. An expired session is still
// found until the sweeper removes it; judging its expiry is left to the caller.
std::optional<Session> SessionStore::GetSession(const std::string& token) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::DeleteExpired(TimePoint now) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [now](const auto& entry) { return isExpired(entry.second, now); });
}

void SessionStore::Clear() {
  std::unique_lock lock(mu_);
  sessions_.clear();
}

// Sessions store the lower-case name, so the argument is folded the same way before the walk;
// otherwise "Admin" would match none of the sessions of "admin".
void SessionStore::DeleteUserSessions(const std::string& username, const std::string& keep_token) {
  const std::string name = AsciiLower(username);
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.Username == name && entry.first != keep_token;
  });
}

// With 5 attempts and 15 minutes, a fifth failure at 10:00 locks until 10:15; a call at 10:15
// deletes the entry and finds no lock. An address with 4 failures is left as it is, its count
// kept.
std::optional<int64_t> LoginAttemptTable::LockedOutCount(const std::string& address, int64_t max_attempts,
                                                         int64_t lockout_minutes, TimePoint now) {
  std::lock_guard lock(loginAttemptMu);
  auto it = attempts_.find(AddressShare(address));
  if (it == attempts_.end() || it->second.Count < max_attempts) return std::nullopt;
  if (now - it->second.LockedAt < std::chrono::minutes(lockout_minutes)) return it->second.Count;
  attempts_.erase(it);
  return std::nullopt;
}

// A new address starts from a zero count. Each failure moves LockedAt forward, so the lock-out
// time runs from the latest failure, not the first.
void LoginAttemptTable::RecordFailure(const std::string& address, TimePoint now) {
  std::lock_guard lock(loginAttemptMu);
  LoginAttempt& attempt = attempts_[AddressShare(address)];
  ++attempt.Count;
  attempt.LockedAt = now;
}

// With a limit of 5 and 4 earlier failures, the first of two simultaneous calls gets
// failures_before 4 and raises the count to 5; the second then finds the address locked out. With
// lockout_minutes at 0 or below, the check is still counted but never refused.
LoginAttemptTable::CountedCheck LoginAttemptTable::CountCheck(const std::string& address, int64_t max_attempts,
                                                              int64_t lockout_minutes, TimePoint now) {
  const std::string share = AddressShare(address);
  std::lock_guard lock(loginAttemptMu);
  auto it = attempts_.find(share);
  if (it != attempts_.end() && lockout_minutes > 0 && it->second.Count >= max_attempts) {
    if (now - it->second.LockedAt < std::chrono::minutes(lockout_minutes)) return {it->second.Count};
    // The lock has run out, so the entry is made anew below and this check becomes its first
    // failure.
    attempts_.erase(it);
  }
  LoginAttempt& attempt = attempts_[share];
  const int64_t before = attempt.Count++;
  attempt.LockedAt = now;
  return {std::nullopt, before};
}

// Subtracts one rather than erasing, since other checks of the same share may have been counted in
// the meantime. The entry may also be gone already, cleared by a match or swept. LockedAt keeps
// its later time.
void LoginAttemptTable::Uncount(const std::string& address) {
  std::lock_guard lock(loginAttemptMu);
  auto it = attempts_.find(AddressShare(address));
  if (it == attempts_.end()) return;
  if (--it->second.Count <= 0) attempts_.erase(it);
}

void LoginAttemptTable::Clear(const std::string& address) {
  std::lock_guard lock(loginAttemptMu);
  attempts_.erase(AddressShare(address));
}

// Counts below the limit are dropped too: once the last failure is older than this, an address
// starts again from zero.
void LoginAttemptTable::DeleteOlderThan(int64_t minutes, TimePoint now) {
  std::lock_guard lock(loginAttemptMu);
  std::erase_if(attempts_, [&](const auto& entry) {
    return now - entry.second.LockedAt > std::chrono::minutes(minutes);
  });
}

void LoginAttemptTable::ClearAll() {
  std::lock_guard lock(loginAttemptMu);
  attempts_.clear();
}

// Sessions are stored under this form of the name, and DeleteUserSessions relies on it.
std::string LoginName(std::string typed) {
  return AsciiLower(typed);
}

// The order matters: a locked-out address is turned away before anything else is examined, and a
// forbidden address is refused without being counted. Empty fields are counted here because they
// never reach CheckTypedPassword, which does its own counting.
std::string Authorization(const Credentials& credentials, Context& c) {
  const std::string& ip = credentials.Ip;
  if (LoginLockedOut(ip)) return kLoginLockedOut;
  if (!LoginAddressAllowed(ip, c.request().client_address)) {
    LogERROR(LoginLine(ip, credentials.Username, "Failed Authorization"));
    return kLoginForbiddenIP;
  }
  if (credentials.Username.empty()) {
    LogERROR(LoginLine(ip, "", "Failed Authorization"));
    recordFailedLogin(ip);
    return kLoginUsernameEmpty;
  }
  if (credentials.Password.empty()) {
    LogERROR(LoginLine(ip, credentials.Username, "Failed Authorization"));
    recordFailedLogin(ip);
    return kLoginPasswordEmpty;
  }
  const std::string name = LoginName(credentials.Username);
  std::optional<User> user;
  // The lambda fills `user` as a side effect, so on kMatches it is certain to hold a value for the
  // session below. The other outcomes all return.
  switch (CheckTypedPassword(ip, [&] { return (user = PasswordAccepted(name, credentials.Password)).has_value(); })) {
    case PasswordCheckOutcome::kMatches:
      break;
    case PasswordCheckOutcome::kWrong:
      LogFailedAuthorization(ip, name);
      return kLoginInvalid;
    case PasswordCheckOutcome::kLockedOut:
      return kLoginLockedOut;
    case PasswordCheckOutcome::kBusy:
      return kPasswordCheckBusy;
  }

  const int64_t timeout_minutes = Config.GetSessionTimeoutMinutes();
  // Expiry and the cookie's Max-Age come from the same timeout: 30 minutes gives an Expiry half an
  // hour ahead and a Max-Age of 1800.
  Session session{tokenGenerator(), name, LoginNow() + std::chrono::minutes(timeout_minutes), ip, user->AccountId};
  Sessions.AddNewSession(session);
  SetSessionCookie(c, session.Token, timeout_minutes * 60);
  LogINFO(LoginLine(ip, name, "Successful authorization"));
  return "OK";
}

void recordFailedLogin(const std::string& address) {
  if (SysConf.Get().MaxLoginAttempts > 0) loginAttempts.RecordFailure(address, LoginNow());
}

// This early test counts nothing and can be overtaken by a parallel login; the binding test is the
// one inside CountCheck.
bool LoginLockedOut(const std::string& address) {
  const SystemConfig settings = SysConf.Get();
  if (settings.MaxLoginAttempts <= 0 || settings.LoginLockoutTime <= 0) return false;
  auto count = loginAttempts.LockedOutCount(address, settings.MaxLoginAttempts, settings.LoginLockoutTime, LoginNow());
  if (!count) return false;
  LogLockedOut(address, *count);
  return true;
}

void LogFailedAuthorization(const std::string& address, const std::string& name) {
  LogERROR(LoginLine(address, name, "Failed Authorization"));
}

// One copy of the settings serves the whole call, so a change made meanwhile cannot split the
// counting from its undoing. With the limit at 0, `counted` keeps its defaults: not locked out, no
// earlier failures.
PasswordCheckOutcome CheckTypedPassword(const std::string& address, const std::function<bool()>& matches) {
  const SystemConfig settings = SysConf.Get();
  LoginAttemptTable::CountedCheck counted;
  if (settings.MaxLoginAttempts > 0) {
    counted = loginAttempts.CountCheck(address, settings.MaxLoginAttempts, settings.LoginLockoutTime, LoginNow());
    if (counted.locked_out) {
      LogLockedOut(address, *counted.locked_out);
      return PasswordCheckOutcome::kLockedOut;
    }
  }
  // `turn` lives until the function returns, so matches() runs while it is held.
  std::optional<PasswordCheckGate::Turn> turn = PasswordChecks.Enter(address, counted.failures_before);
  if (!turn) {
    // Only an address without earlier failures gets its count back; for the others the busy answer
    // stands as a failure.
    if (settings.MaxLoginAttempts > 0 && counted.failures_before == 0) loginAttempts.Uncount(address);
    return PasswordCheckOutcome::kBusy;
  }
  // The failure was counted before the check, so recording it here again would use up two tries
  // for one password.
  if (!matches()) return PasswordCheckOutcome::kWrong;
  // Drops this check's own provisional count together with the earlier failures.
  loginAttempts.Clear(address);
  return PasswordCheckOutcome::kMatches;
}

void TokensCleanup(SessionStore& store, std::stop_token stop) {
  do {
    store.DeleteExpired(LoginNow());
  } while (SleepUnlessStopped(stop, kSessionSweepEvery));
}

// Unlike TokensCleanup, this waits before its first sweep. The lock-out time is read anew each
// round, so a changed setting applies from the next sweep on.
void LoginAttemptsCleanup(std::stop_token stop) {
  while (SleepUnlessStopped(stop, kLoginAttemptSweepEvery)) {
    const int64_t lockout_minutes = SysConf.Get().LoginLockoutTime;
    if (lockout_minutes > 0) loginAttempts.DeleteOlderThan(lockout_minutes, LoginNow());
  }
}

// The table is emptied before the sweepers start and before new logins are expected to fill it.
void StartConsoleSessions(TaskGroup& tasks) {
  Sessions.Clear();
  tasks.Start([](std::stop_token stop) { TokensCleanup(Sessions, stop); });
  tasks.Start(LoginAttemptsCleanup);
}

}  // namespace corvatel::web
