#include "corvatel/accounts/user_theme.h"

#include <optional>

#include "corvatel/accounts/accounts.h"

namespace corvatel {

ThemeChange SetUserTheme(const std::string& username, const std::string& theme) {
  if (theme != "" && theme != "light" && theme != "dark") return ThemeChange::kInvalidTheme;
  std::optional<User> user = Users.GetUser(username);
  if (!user) return ThemeChange::kUserNotFound;
  user->Theme = theme;
  if (!user->Write()) return ThemeChange::kNotSaved;
  Users.SetUser(*user);
  return ThemeChange::kStored;
}

}  // namespace corvatel
