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

bool IsUrlEncodedForm(const Request& request) {
  return request.Header("Content-Type").starts_with("application/x-www-form-urlencoded");
}

// A field of the login form: from a url-encoded body, which has the syntax
// of a query, else from the query itself.
std::string FormField(const Request& request, const std::string& name) {
  if (IsUrlEncodedForm(request)) {
    Request body_form;
    body_form.query = request.body;
    if (std::string value = body_form.QueryValue(name); !value.empty()) return value;
  }
  return request.QueryValue(name);
}

// A successful login answers a redirect and a refused one the login page,
// so the audit line is told how it went rather than left to read the
// status.
void SetAuditOutcome(Context& c, bool logged_in) { c.Set(kAuditOutcomeKey, std::string(logged_in ? "OK" : "ERROR")); }

bool MustChangePassword(const std::string& typed_name) {
  std::optional<User> user = Users.GetUser(LoginName(typed_name));
  return user && user->ForcePasswordChange;
}

void ShowLoginPage(Context& c, const std::string& message) {
  ctemplate::TemplateDictionary data("login");
  data.SetValueAndShowSection("message", message, "message");
  c.Data(200, "text/html; charset=utf-8", RenderTemplate("Login", data));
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
  if (IsCrossSiteChange(request)) {
    c.String(403, kCrossSiteRefused);
    return;
  }
  std::string message;
  if (!FormField(request, "submit").empty()) {
    Credentials credentials{FormField(request, "username"), FormField(request, "password"),
                            request.client_address};
    message = Authorization(credentials, c);
    SetAuditOutcome(c, message == "OK");
    if (message == "OK") {
      c.Redirect(303, MustChangePassword(credentials.Username) ? "/change_password" : "/");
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
