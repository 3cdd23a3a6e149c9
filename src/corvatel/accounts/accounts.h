// Panel users: the accounts that log in to the console and own API tokens.
//
// Owns the user records (one file per user, DataDir + "users/" + name, mode
// 0600 because it holds a password hash), the process-wide store `Users`
// guarded by its read-write lock `mu`, the password rule (bcrypt cost 12,
// older MD5 digests upgraded at login), the first administrator and the
// recovery mode. The initial administrator password is a deployment setting:
// the environment variable CORVATEL_ADMIN_PASSWORD, "tulip" when unset or
// empty. It is never logged or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/record_reading.h"

namespace corvatel {

struct User {
  std::string Username;
  std::string Email;
  std::string Password;  // bcrypt hash (or an older MD5 digest until next login)
  std::vector<std::string> Groups;
  std::string Theme;
  bool ForcePasswordChange = false;
  // Which account this is, in memory only: the store gives every user it
  // has not held before a number never given out before, and keeps it
  // while the name stays in the store. A user deleted and made again under
  // the same name is another account, so what was given to the first (a
  // console session) does not pass for the second. Ignored on the way in
  // to the store; never written.
  uint64_t AccountId = 0;

  static const RecordFields<User>& Fields();

  // Writes the record to its file. A name that is not a valid user name
  // has no file and is never written, nor is a file there that cannot be
  // read as a user's (the error then names it).
  Result<void> Write() const;
  // Loads the record named by Username when its file is a user's record;
  // absent, or unreadable (naming the file) when it is there but cannot be
  // read as one, and then nothing is loaded. A record without groups gets
  // "admin" and is rewritten.
  RecordFileRead read();
  // Decodes a user file's content over this record as read does; true when
  // the record had no groups and got "admin" (read then rewrites the file).
  bool Decode(const std::string& content);
  // Add and Edit leave the stored record (password hashed) in this object
  // too; a password bcrypt cannot take whole is refused and nothing is
  // stored, and a record whose file could not be written is could not
  // save. A new e-mail that is no plain address (base/validators.h
  // IsEmailAddress) is refused about "email"; every other refusal of Add is
  // about the user name: the add form shows it there, whatever it says.
  Outcome Add();
  // Merges this change into the stored user of that name (or creates it).
  // The last member of the group "admin" is not taken out of it.
  Outcome Edit();
  // Removes the user's file, the user and every API token of the user; a
  // user that is not there, or whose file stays, is a refusal, and so are
  // the user "admin" and the last member of the group "admin" (the console
  // would have no administrator left). Defined with the operations that
  // span users and tokens (account_operations.cpp).
  Outcome Delete();
};

class UsersStore {
 public:
  UsersStore() = default;
  UsersStore(const UsersStore&) = delete;
  UsersStore& operator=(const UsersStore&) = delete;

  // A copy of the stored user, if there is one.
  std::optional<User> GetUser(const std::string& username) const;
  // Stores the user under its name; its AccountId is the one the name has
  // in the store, or a new one when the name is new to it.
  void SetUser(const User& user);
  // Forgets the user in memory; its file is the caller's.
  void DeleteUser(const std::string& username);
  // Whether a user other than `username` is in the group "admin".
  bool AnotherAdministrator(const std::string& username) const;
  std::map<std::string, User> GetAllUsers() const;

  // Replaces the map with the users found in DataDir + "users/" (entries
  // that are no valid user name are skipped); leaves it as it is when the
  // folder is missing or cannot be listed. A file that cannot be read as a
  // user's is noted (UnreadableFile) with an ERROR line, and its name stays
  // taken: an add or edit of it is a conflict naming the file.
  void read();
  // Why the file of `username` could not be read at the last read, naming
  // it; nullopt when it was read or is not there.
  std::optional<std::string> UnreadableFile(const std::string& username) const;
  // Creates "admin" (groups "admin", forced password change) when the store
  // holds no user and no user file that cannot be read.
  void CreateDefaultUser();

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, User> Users;  // guarded by mu
  std::map<std::string, std::string> Unreadable;  // name -> why; guarded by mu
  uint64_t last_account_id_ = 0;      // guarded by mu
};

extern UsersStore Users;

// Every change of a panel user, of a permission group or of the tokens a
// user may hold is made under this one lock, together with the check of
// the caller's rights that allows it: what the check looked at (the stored
// user, the groups' lists) cannot change between the check and the change,
// and two changes cannot each leave the other the last administrator.
// Recursive, so that a check and the operation it guards can both take it;
// it is taken before any store's own lock, never while one is held.
std::unique_lock<std::recursive_mutex> LockAccountChanges();

// The group of administrators: it cannot be deleted, it grants "*" alone
// (permissions.h), and the console keeps at least one member in it.
inline constexpr const char* kAdminGroup = "admin";
// The group of a user added without one.
inline constexpr const char* kDefaultUserGroup = "viewer";

// The initial administrator password of this deployment.
std::string InitialAdminPassword();
// The hash of InitialAdminPassword() as HashNewPassword makes it, or why
// there is none.
Result<std::string> InitialAdminPasswordHash();

// bcrypt reads no further than this; longer passwords are refused rather
// than silently shortened.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// The bcrypt ($2a$, cost 12) hash, or "" (with an ERROR line) when hashing
// fails.
std::string GetBcryptHash(const std::string& password);

// The hash a new password is stored as, or the user's message why it
// cannot be: bcrypt cannot hold it whole (the message names the limit), no
// login form could type it, or hashing failed. Every door that stores a
// password it was given takes the hash from here, so none stores an empty
// hash that no password matches.
Result<std::string> HashNewPassword(const std::string& password);

// Whether `plaintext` is the password of `storedHash` ("$2a$"/"$2b$" bcrypt,
// or an older 32-digit MD5 digest, which then gets a bcrypt `new_hash` for
// the caller to store). Other hash forms and an empty stored value never
// match.
struct PasswordCheck {
  bool matches = false;
  std::string new_hash;  // set when an older digest matched and was rehashed
};
PasswordCheck CheckPassword(const std::string& plaintext, const std::string& storedHash);
// Never matches, after as long as CheckPassword takes on a user's bcrypt
// hash: a login for a user who does not exist must take as long as one with
// a wrong password, or the time tells which user names exist.
PasswordCheck CheckPasswordOfNobody(const std::string& plaintext);
// Whether CheckPassword can ever match `storedHash`: a whole bcrypt hash or
// an older MD5 digest.
bool IsUsablePasswordHash(const std::string& storedHash);

// A stored user record (a restored one) as the store and a login can use
// it: a name of letters only (the name of its file) and a password that
// CheckPassword can match. Done, or the refusal.
Outcome CheckStoredUser(const User& user);

// The folder of the user files and the file of one user.
std::filesystem::path UsersDir();
std::filesystem::path UserFile(const std::string& username);

// The user "admin" with `password_hash` (InitialAdminPasswordHash()), to
// be changed at the first login.
User InitialAdmin(std::string email, std::string password_hash);

// Whether the users' folder holds no user file, readable or not (or cannot
// be listed): a start then makes the first administrator.
bool UsersFolderHoldsNoUser();

bool HasGroup(const User& user, const std::string& group);

}  // namespace corvatel
