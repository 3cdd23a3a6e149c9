#include "web/core/auth.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/system/system_settings.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// What a caller who must change the password may still reach: the change
// itself and the profile that tells the console so. Compared with the path
// as sent, so a disguised spelling of these paths is refused, never let
// through.
bool ReachableBeforePasswordChange(const Request& request) {
  return (request.method == "PUT" && request.path == "/api/v1/change_password") ||
         (request.method == "GET" && request.path == "/api/v1/profile");
}

bool IsStateChanging(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

// "host[:port]" in lower case, without the port that `scheme` implies, so
// that "http://panel.example" and a Host of "panel.example:80" agree.
std::string Authority(std::string_view host_and_port, std::string_view scheme) {
  std::string authority = AsciiLower(TrimSpace(host_and_port));
  std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) {
    authority.erase(authority.size() - default_port.size());
  }
  return authority;
}

// The first entry of a forwarding header a trusted proxy sent, in lower
// case; empty when the peer is no trusted proxy or sent none.
std::string Forwarded(const Request& request, std::string_view name) {
  if (!request.from_trusted_proxy) return "";
  std::string value = request.Header(name);
  if (value.empty()) return "";
  return AsciiLower(TrimSpace(SplitString(value, ',').front()));
}

// The scheme the browser used to reach the console: the listener's own, or
// what a trusted proxy in front of it reports.
std::string ConsoleScheme(const Request& request) {
  std::string forwarded = Forwarded(request, "X-Forwarded-Proto");
  if (!forwarded.empty()) return forwarded;
  return Config.LetsEncrypSSL == "yes" ? "https" : "http";
}

// Scheme, host and port of the Origin must be the console's own: another
// port of the same host, or the same port under another scheme, is another
// site.
bool OriginNamesThisHost(const Request& request) {
  std::string origin = AsciiLower(TrimSpace(request.Header("Origin")));
  size_t separator = origin.find("://");
  if (separator == std::string::npos) return false;
  std::string scheme = origin.substr(0, separator);
  if (scheme != ConsoleScheme(request)) return false;
  std::string origin_authority = Authority(std::string_view(origin).substr(separator + 3), scheme);
  if (origin_authority.empty() || origin_authority.find('/') != std::string::npos) return false;
  // A trusted proxy in front of the console may send its own address as
  // Host and the browser's in X-Forwarded-Host.
  std::string forwarded = Forwarded(request, "X-Forwarded-Host");
  return origin_authority == Authority(forwarded.empty() ? request.Header("Host") : forwarded, scheme);
}

std::optional<AuthResult> SessionCaller(const Request& request) {
  std::optional<std::string> token = RequestCookie(request, kSessionCookie);
  if (!token) return std::nullopt;
  std::optional<Session> session = Sessions.GetSession(*token);
  if (!session) return std::nullopt;
  if (isExpired(*session, LoginNow())) {
    Sessions.DeleteSession(session->Token);
    return std::nullopt;
  }
  // A session taken to another address stays in the table: it is still
  // good from its own address until it expires.
  if (session->Ip != request.client_address) return std::nullopt;
  // One whose account has gone never comes back, also not when a user of
  // the same name is made again: it ends here.
  std::optional<User> user = Users.GetUser(session->Username);
  if (!user || user->AccountId != session->AccountId) {
    Sessions.DeleteSession(session->Token);
    return std::nullopt;
  }
  AuthResult auth;
  auth.Authenticated = true;
  auth.User = std::move(*user);
  auth.Session = std::move(*session);
  return auth;
}

// Only "Bearer " exactly, and the rest taken as it is: a token with stray
// blanks is a wrong token.
std::optional<AuthResult> TokenCaller(const Request& request) {
  std::string header = request.Header("Authorization");
  if (!header.starts_with(kBearerPrefix)) return std::nullopt;
  std::optional<ApiToken> token = ApiTokens.ValidateToken(header.substr(kBearerPrefix.size()));
  if (!token || !ApiTokenStore::ValidateTokenIP(request.client_address, *token)) return std::nullopt;
  std::optional<User> user = Users.GetUser(token->Username);
  if (!user) return std::nullopt;
  AuthResult auth;
  auth.Authenticated = true;
  auth.User = std::move(*user);
  auth.IsApiToken = true;
  auth.TokenName = token->Name;
  auth.Token = std::move(*token);
  return auth;
}

void Refuse(Context& c, int status, const char* message) {
  RespondError(c, status, message);
  c.Abort();
}

void RefuseWithRedirect(Context& c, const std::string& location) {
  c.Redirect(303, location);
  c.Abort();
}

}  // namespace

bool AllowListAdmits(const std::string& client_address) {
  if (Config.AllowedWebIP.empty() || Config.AllowedWebIP == "0.0.0.0") return true;
  return std::find(Config.AllowedWebIPs.begin(), Config.AllowedWebIPs.end(), client_address) !=
         Config.AllowedWebIPs.end();
}

std::optional<std::string> RequestCookie(const Request& request, const std::string& name) {
  auto [first, last] = request.headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    for (const std::string& pair : SplitString(it->second, ';')) {
      std::string_view item = TrimSpace(pair);
      size_t equals = item.find('=');
      if (equals == std::string_view::npos || TrimSpace(item.substr(0, equals)) != name) continue;
      std::string_view value = item.substr(equals + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool HasForeignOrigin(const Request& request) { return request.HasHeader("Origin") && !OriginNamesThisHost(request); }

bool IsCrossSiteChange(const Request& request) {
  if (!IsStateChanging(request.method) || !RequestCookie(request, kSessionCookie)) return false;
  return HasForeignOrigin(request);
}

AuthResult Authenticate(const Context& c) {
  const Request& request = c.request();
  if (!AllowListAdmits(request.client_address)) return {};
  if (auto caller = SessionCaller(request)) return *caller;
  if (auto caller = TokenCaller(request)) return *caller;
  return {};
}

std::optional<AuthResult> WebAuthorize(Context& c) {
  if (!AllowListAdmits(c.request().client_address)) {
    c.Redirect(303, SysConf.Get().RedirectURL);
    return std::nullopt;
  }
  AuthResult auth = Authenticate(c);
  if (auth.IsApiToken) return AuthResult{};
  return auth;
}

const AuthResult* GetAuth(const Context& c) {
  const std::any* value = c.Get(kAuthKey);
  return value == nullptr ? nullptr : std::any_cast<AuthResult>(value);
}

HandlerFunc RequirePermission(std::string permission) {
  return [permission = std::move(permission)](Context& c) {
    if (IsCrossSiteChange(c.request())) return Refuse(c, 403, kCrossSiteRefused);
    AuthResult auth = Authenticate(c);
    if (!auth.Authenticated) return Refuse(c, 401, kNotAuthorized);
    if (auth.User.ForcePasswordChange) {
      return Refuse(c, 403, auth.IsApiToken ? kTokenNeedsPasswordChange : kPasswordMustBeChanged);
    }
    if (!HasPermission(permission, auth.User)) return Refuse(c, 403, kInsufficientPermissions);
    c.Set(kAuthKey, std::move(auth));
  };
}

HandlerFunc RequireAuth() {
  return [](Context& c) {
    if (IsCrossSiteChange(c.request())) return Refuse(c, 403, kCrossSiteRefused);
    AuthResult auth = Authenticate(c);
    if (!auth.Authenticated) return Refuse(c, 401, kNotAuthorized);
    if (auth.User.ForcePasswordChange && !ReachableBeforePasswordChange(c.request())) {
      return Refuse(c, 403, kPasswordMustBeChanged);
    }
    c.Set(kAuthKey, std::move(auth));
  };
}

HandlerFunc WebRequirePermission(std::string permission) {
  return [permission = std::move(permission)](Context& c) {
    std::optional<AuthResult> auth = WebAuthorize(c);
    if (!auth) return c.Abort();
    if (!auth->Authenticated) return RefuseWithRedirect(c, "/login");
    if (auth->User.ForcePasswordChange) return RefuseWithRedirect(c, "/change_password");
    if (!permission.empty() && !HasPermission(permission, auth->User)) return RefuseWithRedirect(c, "/");
    c.Set(kAuthKey, std::move(*auth));
  };
}

}  // namespace corvatel::web
