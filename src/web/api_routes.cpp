/*
 * Gathers the API's routes from the listed areas into one cached table, puts that table on the
 * router, and refuses record names that a fixed path segment would hide. registerApiRoutes builds
 * the API reference first, then passes ApiRoutes() to RegisterApiRouteTable, which checks all rows
 * before it adds one. RefuseNameShadowingRoute reads the same table, so a fixed segment added in
 * an area becomes a reserved name with no change here.
 */
#include "web/api_routes.h"

#include <algorithm>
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
    // area() returns a temporary vector that the range-for keeps alive until the loop ends, so its
    // rows can be moved out.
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

// Empty pieces are dropped: "/network/:name" gives "network" and ":name", and a doubled or
// trailing slash adds nothing. The views point into the text of `path`, which must outlive the
// result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool IsParameter(std::string_view segment) { return segment.starts_with(':') || segment.starts_with('*'); }

// Whether a route's leading segments match the pattern's: the same text, or
// a parameter in both.
bool SameLead(const std::vector<std::string_view>& route, const std::vector<std::string_view>& pattern, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (route[i] != pattern[i] && !(IsParameter(route[i]) && IsParameter(pattern[i]))) return false;
  }
  return true;
}

}  // namespace

std::span<const ApiRoute> ApiRoutes() {
  static const std::vector<ApiRoute> routes = CollectRoutes();
  return routes;
}

Outcome RefuseNameShadowingRoute(std::string_view pattern, const std::string& name, std::string field) {
  const std::vector<std::string_view> wanted = Segments(pattern);
  const auto parameter = std::find_if(wanted.begin(), wanted.end(), IsParameter);
  if (parameter == wanted.end()) throw std::logic_error("route pattern without a parameter: " + std::string(pattern));
  // For "/network/:name" this is 1. With the name "online", the route /network/online has "online"
  // at 1 after the same "network", so the name is refused whatever the route's method.
  const size_t at = static_cast<size_t>(parameter - wanted.begin());
  for (const ApiRoute& route : ApiRoutes()) {
    const std::vector<std::string_view> segments = Segments(route.path);
    // The size test comes first because both the index and SameLead, which reads `at` entries of
    // each list unchecked, depend on it.
    if (segments.size() > at && segments[at] == name && SameLead(segments, wanted, at)) {
      return Outcome::Refused("The name " + name + " is reserved", std::move(field));
    }
  }
  return Outcome::Done();
}

void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes) {
  std::set<std::string_view> operation_ids;
  for (const ApiRoute& route : routes) {
    if (!route.handler) throw std::logic_error("API route without a handler: " + Named(route));
    // kUndocumented stays out of the set so that several rows may carry it; for another id, insert
    // reports false the second time it appears.
    if (route.operation_id != kUndocumented && !operation_ids.insert(route.operation_id).second) {
      throw std::logic_error("API reference operation named by two routes: " + std::string(route.operation_id));
    }
  }
  const RouteGroup api = router.Group("/api/v1/");
  for (const ApiRoute& route : routes) {
    // The empty prefix adds nothing to the path; the group exists to carry this row's guard, which
    // therefore reaches no other route.
    api.Group("", GuardOf(route))
        .Handle(std::string(route.method), std::string(route.path), route.handler, route.body_limit);
  }
}

void registerApiRoutes(const Router& router) {
  // Building the reference once joins every entry to its route and every
  // named operation to its entry; a broken join stops the start here.
  (void)openapi::buildOpenAPISpec();
  RegisterApiRouteTable(router, ApiRoutes());
}

}  // namespace corvatel::web
