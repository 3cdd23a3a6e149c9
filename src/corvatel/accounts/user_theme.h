// The console theme a user chose, kept in the user's record and file.
#pragma once

#include <string>

namespace corvatel {

enum class ThemeChange { kStored, kInvalidTheme, kUserNotFound, kNotSaved };

inline constexpr const char* kInvalidTheme = "Invalid theme value. Must be empty, 'light', or 'dark'";

// Stores `theme` ("", "light" or "dark") as the theme of the user
// `username`, in the users' store and the user's file.
ThemeChange SetUserTheme(const std::string& username, const std::string& theme);

}  // namespace corvatel
