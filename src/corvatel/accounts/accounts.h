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
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"

namespace corvatel {

struct User {
  std::string Username;
  std::string Email;
  std::string Password;  // bcrypt hash (or an older MD5 digest until next login)
  std::vector<std::string> Groups;
  std::string Theme;
  bool ForcePasswordChange = false;

  static const RecordFields<User>& Fields();

  // Writes the record to its file. A name that is not a valid user name
  // has no file and is never written.
  Result<void> Write() const;
  // Loads the record named by Username; false when its file is missing or
  // cannot be opened. A record without groups gets "admin" and is rewritten.
  bool read();
  // Add and Edit leave the stored record (password hashed) in this object
  // too; a password bcrypt cannot take whole is refused and nothing is
  // stored, and a record whose file could not be written is could not
  // save. Every refusal of Add is about the user name: the add form shows
  // it there, whatever it says.
  Outcome Add();
  // Merges this change into the stored user of that name (or creates it).
  Outcome Edit();
  // Removes the user's file, the user and every API token of the user; a
  // user that is not there, or whose file stays, is a refusal. Defined with
  // the operations that span users and tokens (account_operations.cpp).
  Outcome Delete();
};

class UsersStore {
 public:
  UsersStore() = default;
  UsersStore(const UsersStore&) = delete;
  UsersStore& operator=(const UsersStore&) = delete;

  // A copy of the stored user, if there is one.
  std::optional<User> GetUser(const std::string& username) const;
  void SetUser(const User& user);
  void DeleteUser(const std::string& username);
  std::map<std::string, User> GetAllUsers() const;

  // Replaces the map with the users found in DataDir + "users/" (entries
  // that are no valid user name are skipped); leaves it as it is when the
  // folder is missing or cannot be listed.
  void read();
  // Creates "admin" (groups "admin", forced password change) when the store
  // holds no user.
  void CreateDefaultUser();

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, User> Users;  // guarded by mu
};

extern UsersStore Users;

// The initial administrator password of this deployment.
std::string InitialAdminPassword();

// bcrypt reads no further than this; longer passwords are refused rather
// than silently shortened.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// The bcrypt ($2a$, cost 12) hash, or "" (with an ERROR line) when hashing
// fails.
std::string GetBcryptHash(const std::string& password);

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

// The folder of the user files and the file of one user.
std::filesystem::path UsersDir();
std::filesystem::path UserFile(const std::string& username);

// The user "admin" with the initial administrator password, to be changed
// at the first login.
User InitialAdmin(std::string email);

bool HasGroup(const User& user, const std::string& group);

}  // namespace corvatel
