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

bool HoldsEverything(const User& user) { return HasPermission("*", user); }

}  // namespace corvatel::web
