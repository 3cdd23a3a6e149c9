// API tokens: bearer credentials with which scripts call the REST API as one
// panel user, with that user's permission groups.
//
// Only the SHA-256 digest of a token is kept; the token text is handed out
// once, when it is made, and never logged. Owns the token files,
// DataDir + "api_tokens/" + digest (mode 0600), the process-wide store
// `ApiTokens`, whose read-write lock `mu` guards the map and is held while a
// token file is written or removed, and the one-time conversion of the older
// API access file DataDir + "api/access". Moments are RFC 3339 texts in the
// host's local zone offset ("Z" for UTC).
//
// The last use of a token is kept in memory when a request is accepted and
// written to the token's file by PersistLastUse, which the background task
// KeepLastUse runs once a minute and once more when it stops: a request
// costs a digest and a look-up under the read lock, never a file write, and
// a stop that was not clean loses at most the last minute's uses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"

namespace corvatel {

struct ApiToken {
  std::string TokenHash;  // 64 lower-case hex digits; identity and file name
  std::string Username;
  std::string Name;  // unique per user
  std::string IP;    // allowed client addresses, comma-separated; empty: any
  std::string CreatedAt;
  std::string LastUsed;   // empty until first accepted use
  std::string ExpiresAt;  // empty: never; else refused from this moment on

  static const RecordFields<ApiToken>& Fields();

  // Fills the record from the file named by TokenHash; false when the file
  // is missing or cannot be opened, and for a TokenHash that is no digest.
  bool read();
  // Saves the record (mode 0600). Error for a TokenHash that is no digest.
  Result<void> write() const;
};

// 32 bytes of the secure random source as 64 lower-case hex digits. Throws
// std::runtime_error when the random source fails rather than hand out a
// guessable token.
std::string generateTokenString();

// The lower-case hex SHA-256 digest of `text` (64 characters).
std::string hashToken(const std::string& text);

inline constexpr const char* kTokenNotFound = "Token not found";

// Done when a token allowed from `ip` (comma-separated addresses; empty:
// any) until `expiresAt` (empty: never) is no looser than `maker`, the
// token of the caller that asks for it: every address it allows is one the
// maker allows, and it expires no later than the maker. Otherwise refused
// on the field "ip" or "expires_at". A token that could make a looser one
// would take its caller past the limits it was given.
Outcome WithinMakerLimits(const ApiToken& maker, const std::string& ip, const std::string& expiresAt);

struct TokenCreation {
  Outcome outcome;
  std::string token;  // empty unless the outcome is done
};

class ApiTokenStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ApiTokenStore() = default;
  ApiTokenStore(const ApiTokenStore&) = delete;
  ApiTokenStore& operator=(const ApiTokenStore&) = delete;

  // Makes a token for `username`. The address list and expiry are stored as
  // given; an expiry must be empty, an RFC 3339 moment or the console's
  // local "YYYY-MM-DDTHH:MM". A refusal of the expiry names the field
  // "expires_at", every other one "name". Asks the user store before
  // taking `mu`.
  TokenCreation CreateToken(const std::string& username, const std::string& name,
                            const std::string& ip, const std::string& expiresAt);

  // A copy of the token's record when `token` is known and not expired; an
  // accepted use sets LastUsed in memory (read lock), for PersistLastUse to
  // write.
  std::optional<ApiToken> ValidateToken(const std::string& token);
  // Writes the files of the tokens used since their last write (write lock);
  // a token whose file is gone gets none.
  void PersistLastUse();
  // Runs `replace`, which swaps the token folder for another (a restore),
  // with every use and write of a token held off, then reads the store from
  // the folder it left: no stamp held in memory reaches a file after the
  // swap, so the store is what the new folder holds. Answers `replace`'s
  // result.
  Result<void> WhileFilesReplaced(const std::function<Result<void>()>& replace);
  // PersistLastUse every kLastUsePersistPeriod until `stop` is requested,
  // then once more.
  void KeepLastUse(std::stop_token stop);

  // True when the token's address list is empty or holds `address` exactly
  // (entries trimmed of blanks; no prefixes, ranges or host names).
  static bool ValidateTokenIP(const std::string& address, const ApiToken& token);

  // Done, or refused with "Token not found" or "Failed to delete token".
  Outcome DeleteToken(const std::string& username, const std::string& name);
  // Removes every token of a deleted user; file failures are ignored.
  void DeleteAllUserTokens(const std::string& username);

  // Copies with TokenHash blanked, in no fixed order.
  std::vector<ApiToken> GetAllTokens() const;
  std::vector<ApiToken> GetUserTokens(const std::string& username) const;

  // Replaces the map with the tokens found in DataDir + "api_tokens/" (after
  // writing the uses not yet written); leaves it as it is when the folder is
  // missing or cannot be listed.
  void read();
  // Converts the older API access file into tokens of "admin" that no caller
  // can present, then removes it.
  void MigrateOldApiHashes();

  // The source of "now" for creation, use and expiry (the system clock
  // unless replaced, e.g. by a test).
  void SetClock(Clock clock);

 private:
  std::chrono::system_clock::time_point Now() const;
  bool NameTaken(const std::string& name) const;  // by any user; needs mu
  // The record with its last use not yet written; needs mu.
  ApiToken WithLastUse(const ApiToken& token) const;
  // Puts the token into the map with no use pending; needs mu for writing.
  void Store(const ApiToken& token);
  // PersistLastUse and read without the lock; need mu for writing.
  void PersistLastUseLocked();
  void ReadFilesLocked();

  mutable std::shared_mutex mu;
  std::map<std::string, ApiToken> Tokens;  // by TokenHash; guarded by mu
  // By TokenHash: the moment of the last use not yet written, as system
  // clock ticks, 0 when there is none. The map changes under mu held for
  // writing; a value changes under mu held either way, which is why it is
  // atomic.
  std::map<std::string, std::atomic<int64_t>> unwritten_use_;
  Clock clock_;  // guarded by mu
};

// How often the last uses of tokens reach their files.
inline constexpr std::chrono::minutes kLastUsePersistPeriod{1};

extern ApiTokenStore ApiTokens;

}  // namespace corvatel
