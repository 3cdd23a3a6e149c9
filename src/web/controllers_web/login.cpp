#include "web/controllers_web/login.h"

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "web/core/auth.h"
#include "web/controllers_api/users.h"
#include "web/core/sessions.h"
#include "web/templates.h"

namespace corvatel::web {

namespace {

// A field of the login form, from a url-encoded body only (which has the
// syntax of a query): credentials in a URL end up in the browser's
// history, in proxies' logs and in links that log their reader in.
std::string FormField(const Request& request, const std::string& name) {
  if (!request.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) return "";
  Request body_form;
  body_form.query = request.body;
  return body_form.QueryValue(name);
}

// A successful login answers a redirect and a refused one the login page,
// so the audit line is told how it went rather than left to read the
// status.
void SetAuditOutcome(Context& c, bool logged_in) { c.Set(kAuditOutcomeKey, std::string(logged_in ? "OK" : "ERROR")); }

bool MustChangePassword(const std::string& typed_name) {
  std::optional<User> user = Users.GetUser(LoginName(typed_name));
  return user && user->ForcePasswordChange;
}

void ShowLoginPage(Context& c, const std::string& message, int status = 200) {
  ctemplate::TemplateDictionary data("login");
  data.SetValueAndShowSection("message", message, "message");
  c.Data(status, "text/html; charset=utf-8", RenderTemplate("Login", data));
}

// The page checks the API's own minimum before it sends anything.
void ShowChangePasswordPage(Context& c) {
  ctemplate::TemplateDictionary data("change_password");
  data.SetIntValue("min_password_length", static_cast<long>(kMinPasswordLength));
  c.Data(200, "text/html; charset=utf-8", RenderTemplate("ChangePassword", data));
}

}  // namespace

void Login(Context& c) {
  const Request& request = c.request();
  // A form of another site that logs the browser in to an account of its
  // choosing is refused whether or not the browser has a session here.
  if (request.method == "POST" && HasForeignOrigin(request)) {
    c.String(403, kCrossSiteRefused);
    return;
  }
  std::string message;
  if (request.method == "POST" && !FormField(request, "submit").empty()) {
    Credentials credentials{FormField(request, "username"), FormField(request, "password"),
                            request.client_address};
    message = Authorization(credentials, c);
    SetAuditOutcome(c, message == "OK");
    if (message == "OK") {
      c.Redirect(303, MustChangePassword(credentials.Username) ? "/change_password" : "/");
      return;
    }
    // The password was not looked at: the form comes back to be sent again.
    if (message == kPasswordCheckBusy) {
      c.response().SetHeader("Retry-After", kPasswordCheckRetryAfter);
      ShowLoginPage(c, message, 503);
      return;
    }
  }
  // A browser that is logged in never sees the form, not even the message of
  // a failed submission.
  std::optional<AuthResult> caller = WebAuthorize(c);
  if (!caller) return;
  if (caller->Authenticated) {
    c.Redirect(303, "/");
    return;
  }
  ShowLoginPage(c, message);
}

void ChangePassword(Context& c) {
  std::optional<AuthResult> caller = WebAuthorize(c);
  if (!caller) return;
  if (!caller->Authenticated) {
    c.Redirect(303, "/login");
  } else if (caller->User.ForcePasswordChange) {
    ShowChangePasswordPage(c);
  } else {
    c.Redirect(303, "/");
  }
}

void Logout(Context& c) {
  if (IsCrossSiteChange(c.request())) {
    c.String(403, kCrossSiteRefused);
    return;
  }
  const std::string& address = c.request().client_address;
  std::optional<AuthResult> caller = WebAuthorize(c);
  if (caller && caller->Authenticated) {
    Sessions.DeleteSession(caller->Session.Token);
    LogINFO("[" + address + "] (" + caller->Session.Username + ") Successful logout");
  } else {
    LogERROR("[" + address + "] () Failed logout");
  }
  // Without a caller the allow-list check has already answered.
  if (caller) c.Redirect(303, "/login");
}

}  // namespace corvatel::web
