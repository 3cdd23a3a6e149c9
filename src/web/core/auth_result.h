// The caller of one request, as the access guards recognise it and store it
// in the request context under kAuthKey, and the audit outcome a handler may
// set when its answer's status does not tell how the request went. Both live
// for the request only and are never written anywhere.
#pragma once

#include <string>

#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "web/core/sessions.h"

namespace corvatel::web {

// The request-context key under which a guard that lets a caller through
// stores its AuthResult.
inline constexpr const char* kAuthKey = "auth";

// The request-context key of a std::string holding the outcome word ("OK"
// or "ERROR") that the audit line takes instead of the one its status would
// give. The console login answers a redirect when it succeeds and the login
// page (200) when it refuses, so its status says the opposite of what
// happened.
inline constexpr const char* kAuditOutcomeKey = "audit_outcome";

struct AuthResult {
  // False when no caller was recognised; every other field is then empty.
  bool Authenticated = false;
  // A copy of the caller's user record as the user store held it.
  corvatel::User User;
  // The console session the caller came with; empty for an API token.
  corvatel::web::Session Session;
  // The caller came with an API token (not a console session).
  bool IsApiToken = false;
  // That token's name; empty for a session.
  std::string TokenName;
  // That token's record (its address list and expiry bound what the caller
  // may make with it); empty for a session.
  corvatel::ApiToken Token;
};

}  // namespace corvatel::web
