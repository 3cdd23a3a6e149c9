#include "corvatel/accounts/account_operations.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/record_file.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"

namespace corvatel {

namespace {

constexpr const char* kRecoveredAdminEmail = "admin@localhost";
constexpr const char* kAdminUserKept = "The 'admin' user cannot be deleted.";
constexpr const char* kLastAdministratorKept = "Cannot delete the last administrator";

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

void RecoverAdmin() {
  std::cout << "=== CORVATEL Recovery Mode ===\n";
  (void)MakeDirectories(std::filesystem::path(Config.DataDir) / "groups");
  (void)MakeDirectories(UsersDir());

  PermissionGroup adminGroup{"admin", "Full access to all resources", {"*"}};
  if (!adminGroup.write()) std::cout << "[ERROR] Admin group could not be saved\n";
  std::cout << "[OK] Admin group reset to full access (*)\n";

  Users.read();
  if (auto existing = Users.GetUser("admin")) {
    User admin = *existing;
    admin.Password = GetBcryptHash(InitialAdminPassword());
    admin.ForcePasswordChange = true;
    if (HasGroup(admin, "admin")) {
      std::cout << "[OK] Admin user: already in admin group\n";
    } else {
      admin.Groups.push_back("admin");
      std::cout << "[OK] Admin user: added to admin group\n";
    }
    if (!admin.Write()) std::cout << "[ERROR] Admin user could not be saved\n";
    Users.SetUser(admin);
    std::cout << "[OK] Admin password reset to the initial administrator password "
                 "(setting CORVATEL_ADMIN_PASSWORD) (password change will be required)\n";
  } else {
    User admin = InitialAdmin(kRecoveredAdminEmail);
    if (!admin.Write()) std::cout << "[ERROR] Admin user could not be saved\n";
    Users.SetUser(admin);
    std::cout << "[OK] Admin user created: admin, with the initial administrator password "
                 "(setting CORVATEL_ADMIN_PASSWORD)\n";
  }

  PermGroups.read();
  PermGroups.SetGroup(adminGroup);
  PermGroups.CreateDefaults();

  std::cout << "\n"
               "Recovery complete. Log in as admin with the initial administrator password "
               "(setting CORVATEL_ADMIN_PASSWORD).\n"
               "You will be prompted to change the password on first login.\n";
  std::cout.flush();
}

}  // namespace corvatel
