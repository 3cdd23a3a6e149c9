#include "web/api_routes.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/controllers_api/api_handlers.h"
#include "web/controllers_api/openapi/openapi.h"
#include "web/core/auth.h"

namespace corvatel::web {

namespace {

// The areas in the order their routes are registered.
std::vector<ApiRoute> CollectRoutes() {
  using Area = std::vector<ApiRoute> (*)();
  static constexpr Area kAreas[] = {
      OpenApiDocumentRoutes, SystemApiRoutes,     NetworkApiRoutes,     NetworkRuleApiRoutes,
      ClientApiRoutes,       PeeringApiRoutes,    WireguardApiRoutes,   OpenvpnApiRoutes,
      Ikev2ApiRoutes,        FirewallApiRoutes,   DnsApiRoutes,         OtlApiRoutes,
      UpstreamApiRoutes,     NetworkingApiRoutes, DiagnosticsApiRoutes, TrafficControlDiagnosticsApiRoutes,
      IntegrityApiRoutes,    MonitoringApiRoutes, BackupApiRoutes,      GroupAndTokenApiRoutes,
      UserApiRoutes,
  };
  std::vector<ApiRoute> routes;
  for (Area area : kAreas) {
    for (ApiRoute& route : area()) routes.push_back(std::move(route));
  }
  return routes;
}

HandlerChain GuardOf(const ApiRoute& route) {
  switch (route.guard) {
    case ApiGuard::kPermission:
      return {RequirePermission(std::string(route.permission))};
    case ApiGuard::kAuthOnly:
      return {RequireAuth()};
    case ApiGuard::kNone:
      break;
  }
  return {};
}

std::string Named(const ApiRoute& route) { return std::string(route.method) + " " + std::string(route.path); }

}  // namespace

std::span<const ApiRoute> ApiRoutes() {
  static const std::vector<ApiRoute> routes = CollectRoutes();
  return routes;
}

void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes) {
  std::set<std::string_view> operation_ids;
  for (const ApiRoute& route : routes) {
    if (!route.handler) throw std::logic_error("API route without a handler: " + Named(route));
    if (route.operation_id != kUndocumented && !operation_ids.insert(route.operation_id).second) {
      throw std::logic_error("API reference operation named by two routes: " + std::string(route.operation_id));
    }
  }
  const RouteGroup api = router.Group("/api/v1/");
  for (const ApiRoute& route : routes) {
    api.Group("", GuardOf(route))
        .Handle(std::string(route.method), std::string(route.path), route.handler, route.body_limit);
  }
}

void registerApiRoutes(const Router& router) {
  // Building the reference once joins every entry to its route and every
  // named operation to its entry; a broken join stops the start here.
  openapi::buildOpenAPISpec();
  RegisterApiRouteTable(router, ApiRoutes());
}

}  // namespace corvatel::web
