#include "corvatel/accounts/api_tokens.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/address.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"

namespace corvatel {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// One entry of the older API access file.
struct OldApiHash {
  std::string name;
  std::string access_hash;
  std::string ip;
  std::string created_data;
  std::string last_login;

  static const RecordFields<OldApiHash>& Fields() {
    static const RecordFields<OldApiHash> fields = {
        Field("name", &OldApiHash::name),
        Field("access_hash", &OldApiHash::access_hash),
        Field("ip", &OldApiHash::ip),
        Field("created_data", &OldApiHash::created_data),
        Field("last_login", &OldApiHash::last_login),
    };
    return fields;
  }
};

struct OldApiAccess {
  std::map<std::string, OldApiHash> AccessHashs;

  static const RecordFields<OldApiAccess>& Fields() {
    static const RecordFields<OldApiAccess> fields = {
        Field("AccessHashs", &OldApiAccess::AccessHashs),
    };
    return fields;
  }
};

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path TokensDir() { return Config.DataDir + "api_tokens/"; }

// The digest becomes a file name; anything else (a record read from a stray
// file, say) must never name a path.
std::optional<std::filesystem::path> TokenFile(const std::string& digest) {
  if (!IsDigest(digest)) return std::nullopt;
  return TokensDir() / digest;
}

// Reads `count` decimal digits at `pos`.
bool ReadNumber(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

struct CivilTime {
  int year, month, day, hour, minute, second = 0;
};

// "YYYY-MM-DDTHH:MM", the common head of both accepted forms, range-checked.
bool ReadDateAndMinute(std::string_view text, CivilTime& t) {
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':') {
    return false;
  }
  if (!ReadNumber(text, 0, 4, t.year) || !ReadNumber(text, 5, 2, t.month) ||
      !ReadNumber(text, 8, 2, t.day) || !ReadNumber(text, 11, 2, t.hour) ||
      !ReadNumber(text, 14, 2, t.minute)) {
    return false;
  }
  using namespace std::chrono;
  return year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                        day{static_cast<unsigned>(t.day)}}
             .ok() &&
         t.hour < 24 && t.minute < 60;
}

// "Z", "+01:00" or "-05:30", and nothing after it.
std::optional<std::chrono::minutes> ReadZoneOffset(std::string_view text) {
  if (text == "Z") return std::chrono::minutes{0};
  int hh, mm;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' ||
      !ReadNumber(text, 1, 2, hh) || !ReadNumber(text, 4, 2, mm) || hh >= 24 || mm >= 60) {
    return std::nullopt;
  }
  std::chrono::minutes offset{hh * 60 + mm};
  return text[0] == '-' ? -offset : offset;
}

// "2026-03-01T14:05:09+01:00", "2026-03-01T13:05:09.25Z".
std::optional<TimePoint> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  CivilTime t;
  if (!ReadDateAndMinute(text, t) || text.size() < 20 || text[16] != ':' ||
      !ReadNumber(text, 17, 2, t.second) || t.second >= 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    size_t start = ++pos;
    long long scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds{(text[pos] - '0') * scale};
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::optional<minutes> offset = ReadZoneOffset(text.substr(pos));
  if (!offset) return std::nullopt;
  sys_days date = year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                 day{static_cast<unsigned>(t.day)}};
  auto moment = date + hours{t.hour} + minutes{t.minute} + seconds{t.second} + fraction - *offset;
  return time_point_cast<system_clock::duration>(moment);
}

// What the console's date-and-time field sends: "2026-03-01T14:05", in the
// host's local time.
std::optional<TimePoint> ParseConsoleLocal(std::string_view text) {
  CivilTime t;
  if (text.size() != 16 || !ReadDateAndMinute(text, t)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_isdst = -1;  // let the zone rules decide summer time
  time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<TimePoint> ParseExpiry(const std::string& text) {
  if (auto moment = ParseRFC3339(text)) return moment;
  return ParseConsoleLocal(text);
}

std::string FormatLocalRFC3339(TimePoint when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(text, n);
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
  return out + text;
}

// unlink's view of failure: a file that is already gone counts as one.
bool RemoveFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

// The entries of an address list that are addresses.
std::vector<IpAddress> ListedAddresses(const std::string& list) {
  std::vector<IpAddress> addresses;
  for (const std::string& entry : SplitString(list, ',')) {
    if (std::optional<IpAddress> address = IpAddress::Parse(TrimSpace(entry))) addresses.push_back(*address);
  }
  return addresses;
}

ApiToken Blanked(ApiToken token) {
  token.TokenHash.clear();
  return token;
}

}  // namespace

ApiTokenStore ApiTokens;

Outcome WithinMakerLimits(const ApiToken& maker, const std::string& ip, const std::string& expiresAt) {
  if (!maker.IP.empty()) {
    const std::vector<IpAddress> allowed = ListedAddresses(maker.IP);
    const std::vector<std::string> asked = ip.empty() ? std::vector<std::string>{} : SplitString(ip, ',');
    bool within = !asked.empty();
    for (const std::string& entry : asked) {
      std::optional<IpAddress> address = IpAddress::Parse(TrimSpace(entry));
      within = within && address && std::find(allowed.begin(), allowed.end(), *address) != allowed.end();
    }
    if (!within)
      return Outcome::Refused("A token made with an API token may only allow addresses that token allows", "ip");
  }
  if (!maker.ExpiresAt.empty()) {
    std::optional<TimePoint> limit = ParseExpiry(maker.ExpiresAt);
    std::optional<TimePoint> asked = expiresAt.empty() ? std::nullopt : ParseExpiry(expiresAt);
    if (!limit || !asked || *asked > *limit) {
      return Outcome::Refused("A token made with an API token cannot expire after that token", "expires_at");
    }
  }
  return Outcome::Done();
}

const RecordFields<ApiToken>& ApiToken::Fields() {
  static const RecordFields<ApiToken> fields = {
      Field("token_hash", &ApiToken::TokenHash),
      Field("username", &ApiToken::Username),
      Field("name", &ApiToken::Name),
      Field("ip", &ApiToken::IP),
      Field("created_at", &ApiToken::CreatedAt),
      Field("last_used", &ApiToken::LastUsed),
      Field("expires_at", &ApiToken::ExpiresAt),
  };
  return fields;
}

bool ApiToken::read() {
  auto path = TokenFile(TokenHash);
  return path && ReadRecordFile(*path, *this);
}

Result<void> ApiToken::write() const {
  auto path = TokenFile(TokenHash);
  if (!path) return Error{"invalid token digest"};
  return WriteRecordFileOverReadable(*path, *this, kModeSecret);
}

std::string generateTokenString() { return RandomLowerHex(32); }

namespace {

// Every API request hashes its token. Handed EVP_sha256(), OpenSSL 3.0
// looks the provider's implementation up again on each digest, under the
// method-store lock that all request threads share; fetched once, the
// digest skips that look-up. Kept for the life of the process.
const EVP_MD* TokenDigest() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::string hashToken(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, TokenDigest(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return LowerHex(digest, length);
}

TokenCreation ApiTokenStore::CreateToken(const std::string& username, const std::string& name,
                                         const std::string& ip, const std::string& expiresAt) {
  auto refuse = [](std::string message) { return TokenCreation{Outcome::Refused(std::move(message), "name"), ""}; };
  if (name.empty()) return refuse("Token name must be filled");
  if (!IsLetterNum(name)) return refuse("Invalid token name. Must be only letters and numbers.");
  // An expiry no one can read would be refused at every use: refuse it now,
  // while the user can still correct it.
  if (!expiresAt.empty() && !ParseExpiry(expiresAt)) return {Outcome::Refused("Invalid expiry date", "expires_at"), ""};
  // With the lock of account changes, the user cannot be deleted between
  // this look-up and the storing of its token, which would outlive it.
  auto changing = LockAccountChanges();
  std::optional<User> user = Users.GetUser(username);
  if (!user) return refuse("User does not exist");
  if (user->ForcePasswordChange) {
    return refuse("Password must be changed before creating API tokens");
  }

  std::unique_lock lock(mu);
  for (const auto& [digest, token] : Tokens) {
    if (token.Username == username && token.Name == name) {
      return refuse("Token with this name already exists");
    }
  }
  std::string text = generateTokenString();
  ApiToken token{hashToken(text), username, name, ip, FormatLocalRFC3339(Now()), "", expiresAt};
  // A token whose file could not be written would work until the next
  // start only: it is not handed out.
  if (!token.write()) return {Outcome::CouldNotSave(CouldNotSave("the token")), ""};
  Store(token);
  LogINFO("API token created: " + name + " for user " + username);
  return {Outcome::Done(), text};
}

std::optional<ApiToken> ApiTokenStore::ValidateToken(const std::string& token) {
  const std::string digest = hashToken(token);
  std::shared_lock lock(mu);
  auto it = Tokens.find(digest);
  if (it == Tokens.end()) return std::nullopt;
  const TimePoint now = Now();
  if (!it->second.ExpiresAt.empty()) {
    std::optional<TimePoint> expiry = ParseExpiry(it->second.ExpiresAt);
    if (!expiry || *expiry < now) return std::nullopt;
  }
  // Two requests of one token may race here: either moment will do.
  unwritten_use_.at(digest).store(now.time_since_epoch().count());
  ApiToken record = it->second;
  record.LastUsed = FormatLocalRFC3339(now);
  return record;
}

void ApiTokenStore::PersistLastUse() {
  std::unique_lock lock(mu);
  PersistLastUseLocked();
}

void ApiTokenStore::PersistLastUseLocked() {
  for (auto& [digest, use] : unwritten_use_) {
    if (use.load() == 0) continue;
    ApiToken& record = Tokens.at(digest);
    record = WithLastUse(record);
    use.store(0);
    // A stamp never brings back a token whose file is gone (a restore or a
    // hand removed it): the files are the tokens, and the next read drops it.
    auto path = TokenFile(digest);
    if (!path || !FileExists(*path)) continue;
    // Only the time of last use: a failed write loses nothing but that.
    (void)record.write();
  }
}

Result<void> ApiTokenStore::WhileFilesReplaced(const std::function<Result<void>()>& replace) {
  std::unique_lock lock(mu);
  // The uses so far go to the files they belong to before those files go.
  PersistLastUseLocked();
  Result<void> replaced = replace();
  ReadFilesLocked();
  return replaced;
}

void ApiTokenStore::KeepLastUse(std::stop_token stop) {
  while (SleepUnlessStopped(stop, kLastUsePersistPeriod)) PersistLastUse();
  PersistLastUse();
}

bool ApiTokenStore::ValidateTokenIP(const std::string& address, const ApiToken& token) {
  if (token.IP.empty()) return true;
  for (const std::string& entry : SplitString(token.IP, ',')) {
    if (TrimSpace(entry) == address) return true;
  }
  return false;
}

Outcome ApiTokenStore::DeleteToken(const std::string& username, const std::string& name) {
  std::unique_lock lock(mu);
  for (auto it = Tokens.begin(); it != Tokens.end(); ++it) {
    if (it->second.Username != username || it->second.Name != name) continue;
    auto path = TokenFile(it->first);
    if (!path || !RemoveFile(*path)) {
      LogERROR("Failed to delete API token: " + name);
      return Outcome::Refused("Failed to delete token");
    }
    unwritten_use_.erase(it->first);
    Tokens.erase(it);
    LogWARN("API token deleted: " + name + " for user " + username);
    return Outcome::Done();
  }
  return Outcome::Refused(kTokenNotFound);
}

void ApiTokenStore::DeleteAllUserTokens(const std::string& username) {
  std::unique_lock lock(mu);
  for (auto it = Tokens.begin(); it != Tokens.end();) {
    if (it->second.Username != username) {
      ++it;
      continue;
    }
    if (auto path = TokenFile(it->first)) RemoveFile(*path);
    LogINFO("Deleted API token '" + it->second.Name + "' for deleted user " + username);
    unwritten_use_.erase(it->first);
    it = Tokens.erase(it);
  }
}

std::vector<ApiToken> ApiTokenStore::GetAllTokens() const {
  std::shared_lock lock(mu);
  std::vector<ApiToken> tokens;
  tokens.reserve(Tokens.size());
  for (const auto& [digest, token] : Tokens) tokens.push_back(Blanked(WithLastUse(token)));
  return tokens;
}

std::vector<ApiToken> ApiTokenStore::GetUserTokens(const std::string& username) const {
  std::shared_lock lock(mu);
  std::vector<ApiToken> tokens;
  for (const auto& [digest, token] : Tokens) {
    if (token.Username == username) tokens.push_back(Blanked(WithLastUse(token)));
  }
  return tokens;
}

void ApiTokenStore::read() {
  std::unique_lock lock(mu);
  // The files are read back: what they lack would be lost.
  PersistLastUseLocked();
  ReadFilesLocked();
}

void ApiTokenStore::ReadFilesLocked() {
  const std::filesystem::path dir = TokensDir();
  auto entries = ListDirectory(dir);
  if (!entries) return;
  Tokens.clear();
  unwritten_use_.clear();
  for (const std::string& entry : *entries) {
    // A temporary file left by an interrupted write holds an older copy of
    // a token, perhaps of one deleted since: it must not bring it back.
    if (entry.starts_with(".")) continue;
    ApiToken token;
    token.TokenHash = entry;
    // A token whose file cannot be read lets no one in, and its file stays
    // for the audit to name.
    const RecordFileRead read = ReadRecordFileChecked(dir / entry, token);
    if (read.Unreadable()) LogERROR("API token not loaded: " + read.problem);
    if (!read.Read()) continue;
    // The stored digest names the file that a later delete removes.
    if (!IsDigest(token.TokenHash)) continue;
    Store(token);
  }
}

void ApiTokenStore::MigrateOldApiHashes() {
  const std::filesystem::path oldDir = Config.DataDir + "api";
  const std::filesystem::path oldFile = oldDir / "access";
  OldApiAccess old;
  if (!ReadRecordFile(oldFile, old) || old.AccessHashs.empty()) return;
  LogINFO("Migrating old API access hashes to new API tokens...");

  for (const auto& [key, entry] : old.AccessHashs) {
    const std::string base = entry.name.empty() ? "migrated" : entry.name;
    ApiToken token;
    {
      std::unique_lock lock(mu);
      std::string name = base;
      for (int counter = 1; NameTaken(name); ++counter) name = base + "_" + std::to_string(counter);
      // The digest of a token text nobody keeps: the old secret cannot be
      // carried over, so the migrated record can be listed but not used.
      token = ApiToken{hashToken(generateTokenString()), "admin", name, entry.ip,
                       entry.created_data, "", ""};
      Store(token);
      (void)token.write();
    }
    LogINFO("Migrated API hash '" + entry.name + "' → API token '" + token.Name + "'");
  }

  std::error_code ec;
  std::filesystem::remove(oldFile, ec);
  ::rmdir(oldDir.c_str());  // only when empty
  LogINFO("Old API access hashes migrated successfully");
}

void ApiTokenStore::SetClock(Clock clock) {
  std::unique_lock lock(mu);
  clock_ = std::move(clock);
}

TimePoint ApiTokenStore::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

ApiToken ApiTokenStore::WithLastUse(const ApiToken& token) const {
  auto use = unwritten_use_.find(token.TokenHash);
  if (use == unwritten_use_.end() || use->second.load() == 0) return token;
  ApiToken copy = token;
  copy.LastUsed = FormatLocalRFC3339(TimePoint(TimePoint::duration(use->second.load())));
  return copy;
}

void ApiTokenStore::Store(const ApiToken& token) {
  Tokens[token.TokenHash] = token;
  unwritten_use_[token.TokenHash].store(0);
}

bool ApiTokenStore::NameTaken(const std::string& name) const {
  for (const auto& [digest, token] : Tokens) {
    if (token.Name == name) return true;
  }
  return false;
}

}  // namespace corvatel
