#include "corvatel/accounts/account_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"

namespace corvatel {

namespace {

constexpr const char* kAdminUser = "admin";
constexpr const char* kRecoveredAdminEmail = "admin@localhost";
constexpr const char* kAdminUserKept = "The 'admin' user cannot be deleted.";
constexpr const char* kLastAdministratorKept = "Cannot delete the last administrator";

PermissionGroup RecoveredAdminGroup() { return {kAdminGroup, "Full access to all resources", {"*"}}; }

// A name beside `path` that nothing stands at and that no store reads as a
// record ("." is in no record's name): NAME.unreadable, then
// NAME.unreadable.2 and on.
std::filesystem::path AsideName(const std::filesystem::path& path) {
  auto taken = [](const std::filesystem::path& name) {
    struct stat entry {};
    return ::lstat(name.c_str(), &entry) == 0 || errno != ENOENT;
  };
  std::filesystem::path aside = path.string() + ".unreadable";
  for (int n = 2; taken(aside); ++n) {
    aside = path.string() + ".unreadable." + std::to_string(n);
  }
  return aside;
}

// Moves what stands at `path` (a damaged file, a link, a folder) to a name
// that says it could not be read, so that a fresh record can be written
// there and the operator still has every byte of the old one.
bool MoveAside(const std::filesystem::path& path, const std::string& problem) {
  const std::filesystem::path aside = AsideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    std::cout << "[ERROR] " << problem << "; it could not be moved aside: " << std::strerror(errno) << "\n";
    return false;
  }
  std::cout << "[OK] " << problem << "; moved aside to " << aside.string() << "\n";
  return true;
}

// The folder `dir`, made when missing; a file or link standing in its
// place is moved aside first.
bool MakeFolder(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_filename() ? path : path.parent_path();
  struct stat entry {};
  if (::lstat(dir.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode) &&
      !MoveAside(dir, dir.string() + ": is not a folder")) {
    return false;
  }
  if (auto made = MakeDirectories(dir); !made) {
    std::cout << "[ERROR] The folder " << dir.string() << " could not be made: " << made.error().message << "\n";
    return false;
  }
  return true;
}

// Moves the record file at `path` aside when it is there but cannot be
// read as an R: true when there is nothing unreadable left at `path`.
template <Record R>
bool MoveAsideUnreadable(const std::filesystem::path& path) {
  auto problem = UnreadableRecordProblem<R>(path);
  return !problem || MoveAside(path, *problem);
}

bool RecoverAdminGroup(const std::filesystem::path& file) {
  if (!MoveAsideUnreadable<PermissionGroup>(file)) {
    std::cout << "[ERROR] Admin group could not be saved: its file is in the way\n";
    return false;
  }
  if (auto written = RecoveredAdminGroup().write(); !written) {
    std::cout << "[ERROR] Admin group could not be saved: " << written.error().message << "\n";
    return false;
  }
  std::cout << "[OK] Admin group reset to full access (*)\n";
  return true;
}

bool RecoverAdminUser(const std::string& password_hash) {
  if (!MoveAsideUnreadable<User>(UserFile(kAdminUser))) {
    std::cout << "[ERROR] Admin user could not be saved: its file is in the way\n";
    return false;
  }
  Users.read();
  std::vector<std::string> done;
  User admin;
  if (auto existing = Users.GetUser(kAdminUser)) {
    admin = *existing;
    admin.Password = password_hash;
    admin.ForcePasswordChange = true;
    if (HasGroup(admin, kAdminGroup)) {
      done.push_back("[OK] Admin user: already in admin group");
    } else {
      admin.Groups.push_back(kAdminGroup);
      done.push_back("[OK] Admin user: added to admin group");
    }
    done.push_back(
        "[OK] Admin password reset to the initial administrator password "
        "(setting CORVATEL_ADMIN_PASSWORD) (password change will be required)");
  } else {
    admin = InitialAdmin(kRecoveredAdminEmail, password_hash);
    done.push_back(
        "[OK] Admin user created: admin, with the initial administrator password "
        "(setting CORVATEL_ADMIN_PASSWORD)");
  }
  // The lines tell what the file now holds: printed once it is written.
  if (auto written = admin.Write(); !written) {
    std::cout << "[ERROR] Admin user could not be saved: " << written.error().message << "\n";
    return false;
  }
  Users.SetUser(admin);
  for (const std::string& line : done) std::cout << line << "\n";
  return true;
}

}  // namespace

Outcome User::Delete() {
  auto changing = LockAccountChanges();
  std::optional<User> stored = IsLetter(Username) ? Users.GetUser(Username) : std::nullopt;
  if (!stored) return Outcome::Refused("User does not exist");
  if (Username == "admin") return Outcome::Refused(kAdminUserKept);
  if (HasGroup(*stored, kAdminGroup) && !Users.AnotherAdministrator(Username)) {
    return Outcome::Refused(kLastAdministratorKept);
  }
  std::error_code ec;
  if (!std::filesystem::remove(UserFile(Username), ec)) {
    LogERROR("Failed to delete user: " + Username);
    return Outcome::Refused("Failed to delete user: " + Username);
  }
  Users.DeleteUser(Username);
  ApiTokens.DeleteAllUserTokens(Username);
  LogWARN("User has been deleted: " + Username);
  return Outcome::Done();
}

std::optional<std::string> InitialAdminPasswordHashOrSayWhy() {
  Result<std::string> hash = InitialAdminPasswordHash();
  if (hash) return std::move(*hash);
  std::cerr << "The initial administrator password (setting CORVATEL_ADMIN_PASSWORD) is refused: "
            << hash.error().message << " Nothing was stored: set a password that fits and run again.\n";
  std::cerr.flush();
  return std::nullopt;
}

bool RecoverAdmin() {
  std::cout << "=== CORVATEL Recovery Mode ===\n";
  std::cout.flush();
  // Before any step: a refused password leaves the admin's stored one,
  // which may still be known, rather than a hash nobody can log in with.
  const std::optional<std::string> password_hash = InitialAdminPasswordHashOrSayWhy();
  if (!password_hash) return false;
  const std::filesystem::path groups = std::filesystem::path(Config.DataDir) / "groups";
  bool recovered = MakeFolder(groups);
  recovered = MakeFolder(UsersDir()) && recovered;
  recovered = RecoverAdminGroup(groups / kAdminGroup) && recovered;
  recovered = RecoverAdminUser(*password_hash) && recovered;

  PermGroups.read();
  PermGroups.SetGroup(RecoveredAdminGroup());
  PermGroups.CreateDefaults();

  if (!recovered) {
    std::cout << "\n"
                 "Recovery failed: see the [ERROR] lines above. Mend what they name, then run the recovery again.\n";
    std::cout.flush();
    return false;
  }
  std::cout << "\n"
               "Recovery complete. Log in as admin with the initial administrator password "
               "(setting CORVATEL_ADMIN_PASSWORD).\n"
               "You will be prompted to change the password on first login.\n";
  std::cout.flush();
  return true;
}

}  // namespace corvatel
