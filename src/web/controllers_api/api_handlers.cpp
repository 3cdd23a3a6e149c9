/*
 * Shared refusals for handler files: each helper writes the whole answer itself, so a handler only
 * has to return once one of them reports that it refused.
 */
#include "web/controllers_api/api_handlers.h"

#include "corvatel/accounts/permissions.h"
#include "web/core/auth.h"
#include "web/core/envelope.h"

namespace corvatel::web {

const AuthResult* CallerOrRefuse(Context& c) {
  const AuthResult* caller = GetAuth(c);
  if (caller == nullptr || !caller->Authenticated) {
    RespondError(c, 401, kNotAuthorized);
    return nullptr;
  }
  return caller;
}

void RefuseField(Context& c, const std::string& message, const std::string& field, const std::string& hint) {
  RespondValidationError(c, message, {{field, hint}});
}

void RefuseField(Context& c, const std::string& message, const std::string& field) {
  RefuseField(c, message, field, message);
}

bool RefusedUnbound(Context& c, const Outcome& bound, const std::string& field, const std::string& hint) {
  if (bound.IsDone()) return false;
  // An outcome without a field is about the body as a whole, so the route's own field and hint
  // stand in for it.
  if (bound.field().empty()) {
    RefuseField(c, bound.message(), field, hint);
    return true;
  }
  return AnsweredUnlessDone(c, bound);
}

bool HoldsEverything(const User& user) { return HasPermission("*", user); }

}  // namespace corvatel::web
