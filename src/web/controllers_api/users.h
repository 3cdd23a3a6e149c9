// The rule that every route setting a panel user's password applies: the
// user endpoints of the API, and any console page that sets a password.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvatel::web {

// Counted in bytes of the UTF-8 text, as bcrypt sees the password.
inline constexpr std::size_t kMinPasswordLength = 8;

// The refusal: this message, with this hint on the field `password`.
inline constexpr const char* kPasswordTooShort = "Password too short";
inline constexpr const char* kPasswordTooShortHint = "Password must be at least 8 characters";

inline bool PasswordLongEnough(std::string_view password) { return password.size() >= kMinPasswordLength; }

}  // namespace corvatel::web
