// Who is calling, and whether the caller may go on: the allow-list of
// client addresses, `Authenticate` (the console session cookie "token"
// first, then an API token in "Authorization: Bearer ..."), its console
// variant `WebAuthorize`, and the three guard kinds the route tables put in
// front of their handlers.
//
// A guard that lets a caller through stores the AuthResult under kAuthKey,
// where handlers read it with GetAuth and the audit line finds it. Guards
// hold nothing but their permission text and authenticate every request
// afresh (no cache), so any number run at once. One authentication takes,
// one after another and never nested, the session table's lock, the user
// store's read lock, the token store's write lock and the permission
// groups' read lock.
//
// Besides who the caller is, the guards refuse two things:
// - a POST, PUT or DELETE that carries the session cookie and an Origin
//   header naming another host: a page of another site (or of another port
//   of this one) cannot act with a console user's session;
// - while the caller's user must change the password, everything but the
//   password change and reading the own profile: the initial password of a
//   new account does not open the API.
#pragma once

#include <optional>
#include <string>

#include "web/context.h"
#include "web/core/auth_result.h"

namespace corvatel::web {

// Refusal messages of the API guards (envelopes: 401 for the first, 403 for
// the others).
inline constexpr const char* kNotAuthorized = "Not authorized";
inline constexpr const char* kTokenNeedsPasswordChange = "Password must be changed before using API tokens";
inline constexpr const char* kPasswordMustBeChanged = "Password must be changed first";
inline constexpr const char* kInsufficientPermissions = "Forbidden: insufficient permissions";
inline constexpr const char* kCrossSiteRefused = "Forbidden: cross-site request";

// The cookie that carries a console session.
inline constexpr const char* kSessionCookie = "token";

// True unless the allow-list is in force (AllowedWebIP neither empty nor
// "0.0.0.0") and `client_address` equals none of AllowedWebIPs exactly.
bool AllowListAdmits(const std::string& client_address);

// The value of the first cookie `name` the request carries.
std::optional<std::string> RequestCookie(const Request& request, const std::string& name);

// A request whose Origin header names another site than the one it was sent
// to (see IsCrossSiteChange); false without an Origin header.
bool HasForeignOrigin(const Request& request);

// A state-changing request (POST, PUT, DELETE) that carries the session
// cookie and an Origin that is not the host the request was sent to (its
// Host, or the X-Forwarded-Host a proxy set); an Origin of "null" names no
// host and counts as foreign.
bool IsCrossSiteChange(const Request& request);

// The caller of the request, or an unauthenticated result. Writes no
// answer. Deletes an expired session it is shown; records the last use of a
// valid API token.
AuthResult Authenticate(const Context& c);

// The console's authentication: sessions only (an API token counts as no
// caller). For an address outside the allow-list it answers a 303 to the
// system settings' redirect_url itself and returns nothing; the caller then
// writes nothing more.
std::optional<AuthResult> WebAuthorize(Context& c);

// The caller a guard stored, or nullptr on a route without one (and when the
// guard refused, which ends the chain anyway).
const AuthResult* GetAuth(const Context& c);

// API route that needs `permission`: 401 without a caller; 403 while the
// password must be changed; 403 when no group of the user holds the
// permission or "*".
HandlerFunc RequirePermission(std::string permission);

// API route about the caller's own account: any caller passes, except that
// while the password must be changed only PUT /api/v1/change_password and
// GET /api/v1/profile do.
HandlerFunc RequireAuth();

// Console page (or group of pages) that needs `permission`, or only a
// logged-in user when it is empty. Refuses with 303 redirects: to "/login"
// without a session, to "/change_password" while the password must be
// changed, to "/" without the permission.
HandlerFunc WebRequirePermission(std::string permission);

}  // namespace corvatel::web
