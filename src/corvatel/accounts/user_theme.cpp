#include "corvatel/accounts/user_theme.h"

#include <optional>

#include "base/record_file.h"
#include "base/record_guard.h"
#include "corvatel/accounts/accounts.h"

namespace corvatel {

Outcome SetUserTheme(const std::string& username, const std::string& theme) {
  if (!IsUserTheme(theme)) return Outcome::Refused(kInvalidTheme, "theme");
  // A user that a restore removes between the look-up and the write would
  // come back with its file.
  auto changing = LockAccountChanges();
  std::optional<User> user = Users.GetUser(username);
  if (!user) return Outcome::NotFound(kThemeUserNotFound);
  user->Theme = theme;
  if (!user->Write()) return WriteFailed<User>(UserFile(user->Username), CouldNotSave("the theme"));
  Users.SetUser(*user);
  return Outcome::Done();
}

}  // namespace corvatel
