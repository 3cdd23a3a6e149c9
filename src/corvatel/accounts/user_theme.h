// The console theme a user chose, kept in the user's record and file.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"

namespace corvatel {

inline constexpr const char* kInvalidTheme = "Invalid theme value. Must be empty, 'light', or 'dark'";

// A console theme: "" (the panel's default), "light" or "dark". The same
// three the system settings take as their default theme.
inline bool IsUserTheme(std::string_view theme) { return theme.empty() || theme == "light" || theme == "dark"; }

inline constexpr const char* kThemeUserNotFound = "User not found";

// Stores `theme` ("", "light" or "dark") as the theme of the user
// `username`, in the users' store and the user's file: done, refused
// (kInvalidTheme), not found (kThemeUserNotFound) or could not save.
Outcome SetUserTheme(const std::string& username, const std::string& theme);

}  // namespace corvatel
