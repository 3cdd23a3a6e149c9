#include "web/controllers_api/api_handlers.h"

#include "corvatel/accounts/permissions.h"
#include "web/controllers_api/openapi/openapi.h"
#include "web/core/auth.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

const ApiHandlerTable& Handlers() {
  static const ApiHandlerTable table = [] {
    ApiHandlerTable built;
    RegisterSystemHandlers(built);
    RegisterUserHandlers(built);
    RegisterGroupAndTokenHandlers(built);
    RegisterNetworkHandlers(built);
    RegisterNetworkRuleHandlers(built);
    RegisterClientHandlers(built);
    RegisterUpstreamHandlers(built);
    RegisterWireguardHandlers(built);
    RegisterFirewallHandlers(built);
    RegisterOpenvpnHandlers(built);
    RegisterTrafficControlDiagnosticsHandlers(built);
    RegisterIntegrityHandlers(built);
    RegisterIkev2Handlers(built);
    RegisterBackupHandlers(built);
    RegisterNetworkingHandlers(built);
    RegisterDnsHandlers(built);
    RegisterOtlHandlers(built);
    RegisterDiagnosticsHandlers(built);
    RegisterMonitoringHandlers(built);
    RegisterOpenApiHandler(built);
    return built;
  }();
  return table;
}

}  // namespace

HandlerFunc FindApiHandler(std::string_view name) {
  const ApiHandlerTable& table = Handlers();
  auto it = table.find(name);
  return it == table.end() ? HandlerFunc() : it->second;
}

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
