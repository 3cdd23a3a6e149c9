// Panel users (for holders of the system_users permissions) and the caller's
// own profile: e-mail and password, permissions, API tokens, the forced
// password change and the console theme.
//
// No answer carries a password hash: every user answered has `password`
// blanked.
#include "web/controllers_api/users.h"

#include <map>
#include <string>
#include <vector>

#include "base/record_guard.h"
#include "base/validators.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/accounts/rights.h"
#include "corvatel/accounts/user_theme.h"
#include "web/api_routes.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"
#include "web/core/sessions.h"

namespace corvatel::web {

namespace {

// A new password ends the user's other console sessions: one opened with
// the old password, perhaps by whoever learned it, must not outlive it. The
// caller's own session goes on; API tokens are credentials of their own and
// stay.
void EndOtherSessions(const AuthResult& caller, const std::string& username) {
  Sessions.DeleteUserSessions(username, caller.Session.Token);
}

constexpr const char* kUserNotFound = "User not found";

struct ProfileReq {
  std::string Password;
  std::string Email;
  std::string CurrentPassword;  // asked for with a new password

  static const RecordFields<ProfileReq>& Fields() {
    static const RecordFields<ProfileReq> fields = {
        Field("password", &ProfileReq::Password),
        Field("email", &ProfileReq::Email),
        Field("current_password", &ProfileReq::CurrentPassword),
    };
    return fields;
  }
};

// The present password, asked for with a new one of the caller's own, so
// that a session left open (or stolen) cannot shut the owner out.
struct CurrentPasswordReq {
  std::string CurrentPassword;

  static const RecordFields<CurrentPasswordReq>& Fields() {
    static const RecordFields<CurrentPasswordReq> fields = {
        Field("current_password", &CurrentPasswordReq::CurrentPassword),
    };
    return fields;
  }
};

struct OwnTokenReq {
  std::string Name;
  std::string IP;
  std::string ExpiresAt;

  static const RecordFields<OwnTokenReq>& Fields() {
    static const RecordFields<OwnTokenReq> fields = {
        Field("name", &OwnTokenReq::Name),
        Field("ip", &OwnTokenReq::IP),
        Field("expires_at", &OwnTokenReq::ExpiresAt),
    };
    return fields;
  }
};

struct ChangeReq {
  std::string Password;

  static const RecordFields<ChangeReq>& Fields() {
    static const RecordFields<ChangeReq> fields = {Field("password", &ChangeReq::Password)};
    return fields;
  }
};

struct ThemeReq {
  std::string Theme;

  static const RecordFields<ThemeReq>& Fields() {
    static const RecordFields<ThemeReq> fields = {Field("theme", &ThemeReq::Theme)};
    return fields;
  }
};

Json UserAnswer(User user) {
  user.Password.clear();
  return JsonCodec<User>::Encode(user);
}

// The stored user named by the path, or a 404 answer. A name that breaks
// the user-name rule cannot be stored, and is never looked up.
std::optional<User> PathUserOrNotFound(Context& c) {
  const std::string username = c.Param("username");
  std::optional<User> stored = IsLetter(username) ? Users.GetUser(username) : std::nullopt;
  if (!stored) RespondError(c, 404, kUserNotFound);
  return stored;
}

std::optional<User> CallerUserOrNotFound(Context& c, const AuthResult& caller) {
  std::optional<User> stored = Users.GetUser(caller.User.Username);
  if (!stored) RespondError(c, 404, kUserNotFound);
  return stored;
}

bool RefuseShortPassword(Context& c, const std::string& password) {
  if (PasswordLongEnough(password)) return false;
  RefuseField(c, kPasswordTooShort, "password", kPasswordTooShortHint);
  return true;
}

// Answers unless `current` is the password of `user`: a guess at the
// password here is a guess at a login, counted and locked out with the
// console login's counters.
bool RefuseWrongCurrentPassword(Context& c, const User& user, const std::string& current) {
  if (current.empty()) {
    RefuseField(c, "Current password is required", "current_password");
    return true;
  }
  const std::string& address = c.request().client_address;
  switch (CheckTypedPassword(address, [&] { return CheckPassword(current, user.Password).matches; })) {
    case PasswordCheckOutcome::kMatches:
      return false;
    case PasswordCheckOutcome::kWrong:
      LogFailedAuthorization(address, user.Username);
      RefuseField(c, "Current password is incorrect", "current_password");
      return true;
    case PasswordCheckOutcome::kLockedOut:
      RespondError(c, 429, kLoginLockedOut);
      return true;
    case PasswordCheckOutcome::kBusy:
      c.response().SetHeader("Retry-After", kPasswordCheckRetryAfter);
      RespondError(c, 503, kPasswordCheckBusy);
      return true;
  }
  return true;
}

void SystemUsersList(Context& c) {
  Json users = Json::object();
  for (const auto& [name, user] : Users.GetAllUsers()) users[name] = UserAnswer(user);
  RespondOK(c, users);
}

void SystemUsersGet(Context& c) {
  if (std::optional<User> user = PathUserOrNotFound(c)) RespondOK(c, UserAnswer(*user));
}

void SystemUsersAdd(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  User user;
  if (RefusedUnbound(c, BindRequestJSON(c.request(), user), "username", "Username is required")) return;
  if (user.Username.empty()) return RefuseField(c, "Username is required", "username");
  if (!IsLetter(user.Username)) return RefuseField(c, "Invalid username", "username", "Only letters allowed");
  if (AnsweredUnlessDone(c, RefuseNameShadowingRoute("/system_users/:username", user.Username, "username"))) return;
  if (user.Password.empty()) return RefuseField(c, "Password is required", "password");
  if (RefuseShortPassword(c, user.Password)) return;
  if (user.Email.empty()) return RefuseField(c, "E-mail is required", "email");
  auto changing = LockAccountChanges();
  const std::vector<std::string> groups =
      user.Groups.empty() ? std::vector<std::string>{kDefaultUserGroup} : user.Groups;
  if (auto refusal = UserChangeRefusal(AccountNow(caller->User), std::nullopt, groups)) {
    return RespondError(c, 403, *refusal);
  }
  if (AnsweredUnlessDone(c, user.Add())) return;
  RespondOK(c, UserAnswer(user));
}

void SystemUsersEdit(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  // Looked up first (under the lock of account changes, so that what the
  // check sees is what the edit changes): an edit of an unknown name would
  // otherwise create a user, past the checks of the add.
  auto changing = LockAccountChanges();
  // A user whose file cannot be read is there still: its edit is the same
  // conflict as its add, naming the file.
  if (auto problem = Users.UnreadableFile(c.Param("username"))) {
    (void)AnsweredUnlessDone(c, KeptUnreadable(*problem));
    return;
  }
  std::optional<User> stored = PathUserOrNotFound(c);
  if (!stored) return;
  User user;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), user))) return;
  user.Username = stored->Username;
  if (auto refusal =
          UserChangeRefusal(AccountNow(caller->User), stored, user.Groups.empty() ? stored->Groups : user.Groups)) {
    return RespondError(c, 403, *refusal);
  }
  // One's own password is changed knowing it, as on the profile: the
  // users route is no way around that.
  if (!user.Password.empty() && stored->Username == caller->User.Username) {
    CurrentPasswordReq current;
    if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), current))) return;
    if (RefuseWrongCurrentPassword(c, *stored, current.CurrentPassword)) return;
  }
  if (!user.Password.empty() && RefuseShortPassword(c, user.Password)) return;
  // Only a new password settles a pending forced change; an edit of the
  // e-mail or the groups leaves it pending.
  user.ForcePasswordChange = user.ForcePasswordChange || stored->ForcePasswordChange;
  const bool new_password = !user.Password.empty();
  if (AnsweredUnlessDone(c, user.Edit())) return;
  if (new_password) EndOtherSessions(*caller, user.Username);
  RespondOK(c, UserAnswer(user));
}

void SystemUsersDelete(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  const std::string username = c.Param("username");
  auto changing = LockAccountChanges();
  std::optional<User> stored = IsLetter(username) ? Users.GetUser(username) : std::nullopt;
  if (!stored) {
    AnsweredUnlessDone(c, Outcome::Refused("User does not exist"));
    return;
  }
  if (auto refusal = UserDeleteRefusal(AccountNow(caller->User), *stored)) return RespondError(c, 403, *refusal);
  User user;
  user.Username = username;
  if (AnsweredUnlessDone(c, user.Delete())) return;
  // The account's sessions end with it; a user made later under the same
  // name is another account and could not take them over anyway.
  Sessions.DeleteUserSessions(username);
  RespondOK(c, "deleted");
}

void ProfileGet(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  if (std::optional<User> user = CallerUserOrNotFound(c, *caller)) RespondOK(c, UserAnswer(*user));
}

void ProfilePermissions(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  RespondOK(c, JsonCodec<std::vector<std::string>>::Encode(GetUserPermissions(caller->User)));
}

void ProfileEdit(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  ProfileReq request;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), request))) return;
  if (request.Email.empty()) return RefuseField(c, "E-mail is required", "email");
  std::optional<User> user = CallerUserOrNotFound(c, *caller);
  if (!user) return;
  if (!request.Password.empty()) {
    if (RefuseWrongCurrentPassword(c, *user, request.CurrentPassword)) return;
    if (RefuseShortPassword(c, request.Password)) return;
  }
  user->Email = request.Email;
  user->Password = request.Password;
  user->Groups.clear();  // the edit keeps the stored groups
  if (AnsweredUnlessDone(c, user->Edit())) return;
  if (!request.Password.empty()) EndOtherSessions(*caller, user->Username);
  RespondOK(c, UserAnswer(*user));
}

void ProfileTokensList(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  RespondOK(c, JsonCodec<std::vector<ApiToken>>::Encode(ApiTokens.GetUserTokens(caller->User.Username)));
}

void ProfileTokensCreate(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  OwnTokenReq request;
  if (RefusedUnbound(c, BindRequestJSON(c.request(), request), "name", kInvalidRequestBody)) return;
  if (request.Name.empty()) return RefuseField(c, "Token name is required", "name");
  if (!IsLetterNum(request.Name)) {
    return RefuseField(c, "Invalid token name", "name", "Only letters and numbers allowed");
  }
  AnswerTokenCreation(c, caller->User.Username, request.Name, request.IP, request.ExpiresAt);
}

void ProfileTokensDelete(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  const std::string name = c.Param("name");
  if (AnsweredUnlessDone(c, IsLetterNum(name) ? ApiTokens.DeleteToken(caller->User.Username, name)
                                              : Outcome::Refused(kTokenNotFound))) {
    return;
  }
  RespondOK(c, "deleted");
}

void ForceChangePassword(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  if (!caller->User.ForcePasswordChange) return RespondError(c, 400, "Password change not required");
  ChangeReq request;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), request))) return;
  if (request.Password.empty()) return RefuseField(c, "Password is required", "password");
  if (RefuseShortPassword(c, request.Password)) return;
  std::optional<User> user = CallerUserOrNotFound(c, *caller);
  if (!user) return;
  user->Password = request.Password;
  user->Groups.clear();  // the edit keeps the stored groups
  if (AnsweredUnlessDone(c, user->Edit())) return;
  EndOtherSessions(*caller, user->Username);
  RespondOK(c, "Password changed successfully");
}

void SystemUsersSetTheme(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  ThemeReq request;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), request))) return;
  if (AnsweredUnlessDone(c, SetUserTheme(caller->User.Username, request.Theme))) return;
  RespondOK(c, Json{{"theme", request.Theme}});
}

}  // namespace

std::vector<ApiRoute> UserApiRoutes() {
  // clang-format off
  return {
      // Each acts on the caller's own account, so being logged in is enough.
      AuthOnly("GET",    "/profile",              ProfileGet,          "getProfile"),
      AuthOnly("PUT",    "/profile",              ProfileEdit,         "updateProfile"),
      AuthOnly("GET",    "/profile/permissions",  ProfilePermissions,  "getProfilePermissions"),
      AuthOnly("GET",    "/profile/tokens",       ProfileTokensList,   "listProfileTokens"),
      AuthOnly("POST",   "/profile/tokens",       ProfileTokensCreate, "createProfileToken"),
      AuthOnly("DELETE", "/profile/tokens/:name", ProfileTokensDelete, "deleteProfileToken"),
      AuthOnly("PUT",    "/change_password",      ForceChangePassword, "forceChangePassword"),
      AuthOnly("PUT",    "/system_users/theme",   SystemUsersSetTheme, "systemUsersSetTheme"),

      Guarded("GET",    "/system_users",           "system_users:read",   SystemUsersList,   "listSystemUsers"),
      Guarded("GET",    "/system_users/:username", "system_users:read",   SystemUsersGet,    "getSystemUser"),
      Guarded("POST",   "/system_users",           "system_users:write",  SystemUsersAdd,    "createSystemUser"),
      Guarded("PUT",    "/system_users/:username", "system_users:write",  SystemUsersEdit,   "updateSystemUser"),
      Guarded("DELETE", "/system_users/:username", "system_users:delete", SystemUsersDelete, "deleteSystemUser"),
  };
  // clang-format on
}

}  // namespace corvatel::web
