#include "corvatel/accounts/accounts.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/accounts/user_theme.h"

namespace corvatel {

UsersStore Users;

namespace {

constexpr const char* kUsernameInvalid = "Invalid username. Must be only letters.";
constexpr const char* kPasswordTooLong = "Password must be at most 72 bytes.";
constexpr const char* kPasswordControl = "Password must not hold a line break or other control character.";
constexpr const char* kEmailInvalid = "Invalid e-mail address";
constexpr const char* kLastAdministratorStays = "The last administrator stays in the admin group";
// Only reachable when the secure random source or libxcrypt fails.
constexpr const char* kPasswordNotHashed = "Password could not be hashed.";
constexpr std::string_view kUserWhat = "the user";

// A password no login form can type (a line break, a tab, an escape) would
// lock the user out; bcrypt also stops reading at a NUL.
Outcome CheckNewPassword(const std::string& password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Outcome::Refused(kPasswordTooLong, "password");
  if (HasControlCharacter(password)) return Outcome::Refused(kPasswordControl, "password");
  return Outcome::Done();
}
constexpr int kBcryptCost = 12;
// The least cost bcrypt itself takes.
constexpr int kBcryptMinCost = 4;

// bcrypt reads at most 72 bytes and stops at the first NUL, so a longer
// password or one holding a NUL would be hashed as a shorter one that
// nobody typed.
std::optional<std::string> BcryptRefusal(const std::string& password) {
  if (password.size() > kBcryptMaxPasswordBytes) return "password length exceeds 72 bytes";
  if (password.find('\0') != std::string::npos) return "password contains a NUL byte";
  return std::nullopt;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// crypt_data is tens of kilobytes: too large for a handler thread's stack.
std::optional<std::string> Crypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r requires
  const char* hashed = crypt_r(phrase.c_str(), setting, data.get());
  // libxcrypt answers a text starting with "*" (or NULL) instead of a hash.
  if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
  return std::string(hashed);
}

bool BcryptMatches(const std::string& plaintext, const std::string& storedHash) {
  if (BcryptRefusal(plaintext)) return false;
  auto hashed = Crypt(plaintext, storedHash.c_str());
  return hashed && ConstantTimeEquals(*hashed, storedHash);
}

}  // namespace

std::filesystem::path UsersDir() { return std::filesystem::path(Config.DataDir) / "users"; }

std::filesystem::path UserFile(const std::string& username) { return UsersDir() / username; }

User InitialAdmin(std::string email, std::string password_hash) {
  User admin;
  admin.Username = "admin";
  admin.Email = std::move(email);
  admin.Password = std::move(password_hash);
  admin.Groups = {"admin"};
  admin.ForcePasswordChange = true;
  return admin;
}

bool HasGroup(const User& user, const std::string& group) {
  for (const auto& g : user.Groups) {
    if (g == group) return true;
  }
  return false;
}

const RecordFields<User>& User::Fields() {
  static const RecordFields<User> fields = {
      Field("username", &User::Username),
      Field("email", &User::Email),
      Field("password", &User::Password),
      Field("groups", &User::Groups),
      Field("theme", &User::Theme, kOmitEmpty),
      Field("force_password_change", &User::ForcePasswordChange, kOmitEmpty),
  };
  return fields;
}

// The name becomes a path: anything but a valid user name could point
// outside the users folder.
Result<void> User::Write() const {
  if (!IsLetter(Username)) return Error{"invalid user name"};
  return WriteRecordFileOverReadable(UserFile(Username), *this, kModeSecret);
}

RecordFileRead User::read() {
  if (!IsLetter(Username)) return {};
  RecordFileRead read = ReadRecordFileChecked(UserFile(Username), *this);
  if (!read.Read()) return read;
  // Records of the older layout had no groups; their users were all
  // administrators. Only a file read as a user's gets here: a damaged one
  // is not overwritten with what little could be read.
  if (Groups.empty()) {
    Groups = {"admin"};
    (void)Write();
    LogINFO("Migration: assigned admin group to user " + Username);
  }
  return read;
}

bool User::Decode(const std::string& content) {
  if (!DecodeRecordOver(content, *this) || !Groups.empty()) return false;
  Groups = {"admin"};
  return true;
}

namespace {

// The theme and the groups a change gives the user, against what `stored`
// already has: a group the user is given must exist (a group made later
// under that name would otherwise hand its rights to the user), while one
// it already held and that has since been deleted may stay listed.
Outcome CheckThemeAndGroups(const User& change, const User& stored) {
  if (!IsUserTheme(change.Theme)) return Outcome::Refused(kInvalidTheme, "theme");
  for (const std::string& group : change.Groups) {
    if (HasGroup(stored, group)) continue;
    if (!IsLetterNum(group) || !PermGroups.GetGroup(group)) {
      return Outcome::Refused(std::string(kGroupDoesNotExist) + ": " + group.substr(0, kMaxNameLength), "groups");
    }
  }
  return Outcome::Done();
}

}  // namespace

Outcome User::Add() {
  auto changing = LockAccountChanges();
  if (Users.GetUser(Username)) return Outcome::Refused("User already exists", "username");
  if (auto problem = Users.UnreadableFile(Username)) return KeptUnreadable(*problem);
  if (Username.empty()) return Outcome::Refused("Username must be filled.", "username");
  // A login looks the typed name up in lower case: a name with capitals
  // could never log in.
  if (!IsLetter(Username) || Username != AsciiLower(Username)) return Outcome::Refused(kUsernameInvalid, "username");
  if (Password.empty()) return Outcome::Refused("Password must be filled.", "password");
  if (Outcome password = CheckNewPassword(Password); !password.IsDone()) return password;
  if (Email.empty()) return Outcome::Refused("E-mail must be filled.", "email");
  if (!IsEmailAddress(Email)) return Outcome::Refused(kEmailInvalid, "email");
  if (Outcome checked = CheckThemeAndGroups(*this, User{}); !checked.IsDone()) return checked;

  Result<std::string> hash = HashNewPassword(Password);
  if (!hash) return Outcome::Refused(hash.error().message, "password");
  Password = std::move(*hash);
  if (Groups.empty()) Groups = {kDefaultUserGroup};
  if (!Write()) return WriteFailed<User>(UserFile(Username), CouldNotSave(kUserWhat));
  Users.SetUser(*this);
  LogINFO("New system user created: " + Username);
  return Outcome::Done();
}

Outcome User::Edit() {
  if (!IsLetter(Username)) return Outcome::Refused(kUsernameInvalid, "username");
  if (Outcome password = CheckNewPassword(Password); !password.IsDone()) return password;
  auto changing = LockAccountChanges();
  if (auto problem = Users.UnreadableFile(Username)) return KeptUnreadable(*problem);
  const User stored = Users.GetUser(Username).value_or(User{});
  if (Outcome checked = CheckThemeAndGroups(*this, stored); !checked.IsDone()) return checked;
  if (!Groups.empty() && HasGroup(stored, kAdminGroup) && !HasGroup(*this, kAdminGroup) &&
      !Users.AnotherAdministrator(Username)) {
    return Outcome::Refused(kLastAdministratorStays, "groups");
  }

  // An address stored before addresses were checked stays until it is
  // changed; a new one must be an address.
  if (!Email.empty() && Email != stored.Email && !IsEmailAddress(Email)) {
    return Outcome::Refused(kEmailInvalid, "email");
  }
  if (Email.empty()) {
    Email = stored.Email;
    // A user who must change the password may not have an e-mail yet (the
    // first administrator has none).
    if (Email.empty() && !ForcePasswordChange && !stored.ForcePasswordChange) {
      return Outcome::Refused("E-mail must be filled.", "email");
    }
  }
  if (Password.empty()) {
    Password = stored.Password;
  } else {
    Result<std::string> hash = HashNewPassword(Password);
    if (!hash) return Outcome::Refused(hash.error().message, "password");
    Password = std::move(*hash);
    ForcePasswordChange = false;
  }
  if (Groups.empty()) Groups = stored.Groups;
  if (Theme.empty()) Theme = stored.Theme;

  if (!Write()) return WriteFailed<User>(UserFile(Username), CouldNotSave(kUserWhat));
  Users.SetUser(*this);
  LogINFO("User data has been modified: " + Username);
  return Outcome::Done();
}

std::optional<User> UsersStore::GetUser(const std::string& username) const {
  std::shared_lock lock(mu);
  auto it = Users.find(username);
  if (it == Users.end()) return std::nullopt;
  return it->second;
}

void UsersStore::SetUser(const User& user) {
  std::unique_lock lock(mu);
  auto it = Users.find(user.Username);
  const uint64_t account = it != Users.end() ? it->second.AccountId : ++last_account_id_;
  User& stored = Users[user.Username] = user;
  stored.AccountId = account;
}

bool UsersStore::AnotherAdministrator(const std::string& username) const {
  std::shared_lock lock(mu);
  for (const auto& [name, user] : Users) {
    if (name != username && HasGroup(user, kAdminGroup)) return true;
  }
  return false;
}

std::unique_lock<std::recursive_mutex> LockAccountChanges() {
  static std::recursive_mutex account_changes;
  return std::unique_lock(account_changes);
}

void UsersStore::DeleteUser(const std::string& username) {
  std::unique_lock lock(mu);
  Users.erase(username);
}

std::map<std::string, User> UsersStore::GetAllUsers() const {
  std::shared_lock lock(mu);
  return Users;
}

// The files are read before the lock is taken, so logins are not held up by
// the disk; the map is then replaced in one step.
void UsersStore::read() {
  auto entries = ListDirectory(UsersDir());
  if (!entries) return;
  std::map<std::string, User> loaded;
  std::map<std::string, std::string> unreadable;
  for (const std::string& name : *entries) {
    // Leftover temporary files of an interrupted write start with "." and
    // are skipped here too.
    if (!IsLetter(name)) continue;
    User user;
    user.Username = name;
    RecordFileRead read = user.read();
    if (read.Read()) loaded[name] = std::move(user);
    if (read.Unreadable()) {
      LogERROR("User " + name + " not loaded: " + read.problem);
      unreadable[name] = std::move(read.problem);
    }
  }
  std::unique_lock lock(mu);
  // A name the store holds stays the same account across a reload.
  for (auto& [name, user] : loaded) {
    auto held = Users.find(name);
    user.AccountId = held != Users.end() ? held->second.AccountId : ++last_account_id_;
  }
  Users = std::move(loaded);
  Unreadable = std::move(unreadable);
}

std::optional<std::string> UsersStore::UnreadableFile(const std::string& username) const {
  std::shared_lock lock(mu);
  auto it = Unreadable.find(username);
  if (it == Unreadable.end()) return std::nullopt;
  return it->second;
}

void UsersStore::CreateDefaultUser() {
  User admin;
  {
    std::unique_lock lock(mu);
    if (!Users.empty()) return;
    // Users that cannot be read are users still: an administrator with the
    // initial password would stand in for them (or write over one).
    if (!Unreadable.empty()) {
      LogERROR("No default user created: the users' files cannot be read; mend or restore them");
      return;
    }
    Result<std::string> hash = InitialAdminPasswordHash();
    if (!hash) {
      LogERROR(
          "No default user created: the initial administrator password (setting CORVATEL_ADMIN_PASSWORD) "
          "is refused: " +
          hash.error().message);
      return;
    }
    admin = InitialAdmin("", std::move(*hash));
    admin.AccountId = ++last_account_id_;
    Users[admin.Username] = admin;
  }
  if (!admin.Write()) LogERROR("The user admin could not be saved");
}

std::string InitialAdminPassword() {
  const char* configured = std::getenv("CORVATEL_ADMIN_PASSWORD");
  if (configured == nullptr || *configured == '\0') return "tulip";
  return configured;
}

Result<std::string> InitialAdminPasswordHash() { return HashNewPassword(InitialAdminPassword()); }

bool UsersFolderHoldsNoUser() {
  auto entries = ListDirectory(UsersDir());
  return !entries ||
         std::none_of(entries->begin(), entries->end(), [](const std::string& name) { return IsLetter(name); });
}

Result<std::string> HashNewPassword(const std::string& password) {
  if (Outcome checked = CheckNewPassword(password); !checked.IsDone()) return Error{checked.message()};
  std::string hash = GetBcryptHash(password);
  if (hash.empty()) return Error{kPasswordNotHashed};
  return hash;
}

std::string GetBcryptHash(const std::string& password) {
  if (auto refusal = BcryptRefusal(password)) {
    LogERROR("bcrypt hash error: " + *refusal);
    return "";
  }
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    LogERROR("bcrypt hash error: secure random source failed");
    return "";
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt,
                       setting, sizeof setting) == nullptr) {
    LogERROR(std::string("bcrypt hash error: ") + std::strerror(errno));
    return "";
  }
  auto hashed = Crypt(password, setting);
  if (!hashed) {
    LogERROR("bcrypt hash error: crypt failed");
    return "";
  }
  return *hashed;
}

PasswordCheck CheckPassword(const std::string& plaintext, const std::string& storedHash) {
  if (StartsWith(storedHash, "$2a$") || StartsWith(storedHash, "$2b$")) {
    return {BcryptMatches(plaintext, storedHash), ""};
  }
  // Every check costs one bcrypt comparison, whatever the stored value.
  (void)CheckPasswordOfNobody(plaintext);
  if (storedHash.size() == 32 && ConstantTimeEquals(storedHash, GetMD5Hash(plaintext))) {
    return {true, GetBcryptHash(plaintext)};
  }
  return {};
}

namespace {

// "$2a$" or "$2b$", two digits of cost, "$" and 53 characters of salt and
// hash.
bool IsBcryptHash(const std::string& storedHash) {
  constexpr size_t kBcryptHashLength = 60;
  return (StartsWith(storedHash, "$2a$") || StartsWith(storedHash, "$2b$")) &&
         storedHash.size() == kBcryptHashLength && std::isdigit(static_cast<unsigned char>(storedHash[4])) &&
         std::isdigit(static_cast<unsigned char>(storedHash[5])) && storedHash[6] == '$';
}

}  // namespace

bool IsUsablePasswordHash(const std::string& storedHash) {
  if (StartsWith(storedHash, "$2a$") || StartsWith(storedHash, "$2b$")) return IsBcryptHash(storedHash);
  return storedHash.size() == 32 &&
         std::all_of(storedHash.begin(), storedHash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Outcome CheckStoredUser(const User& user) {
  // As an add takes it: a login looks the typed name up in lower case.
  if (!IsLetter(user.Username) || user.Username != AsciiLower(user.Username)) {
    return Outcome::Refused(kUsernameInvalid, "username");
  }
  if (!IsUsablePasswordHash(user.Password)) {
    return Outcome::Refused("Password is not a password hash: nobody could log in as this user", "password");
  }
  // Every login attempt pays the cost of the stored hash, doubled with each
  // step: a cost above the panel's own would let one attempt hold a core
  // for hours.
  if (IsBcryptHash(user.Password)) {
    const int cost = (user.Password[4] - '0') * 10 + (user.Password[5] - '0');
    if (cost < kBcryptMinCost || cost > kBcryptCost) {
      return Outcome::Refused("Password hash cost must be between " + std::to_string(kBcryptMinCost) + " and " +
                                  std::to_string(kBcryptCost),
                              "password");
    }
  }
  return Outcome::Done();
}

PasswordCheck CheckPasswordOfNobody(const std::string& plaintext) {
  // The hash of a long random text at the cost of every stored hash.
  static constexpr char kNobodysHash[] = "$2b$12$IV1lLkZdvoeNlOw1Bhm23eeQUKhrs1RbyuZSAe5w4izl4kvGoOe/W";
  (void)BcryptMatches(plaintext, kNobodysHash);
  return {};
}

}  // namespace corvatel
