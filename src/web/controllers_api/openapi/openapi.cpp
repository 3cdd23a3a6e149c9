/*
 * Builds the API reference on demand and answers it as JSON. A request to the one route here runs
 * OpenAPISpec, which has buildOpenAPISpec gather fixed texts, schemas, tags and paths into one
 * object and passes it to EncodeOpenApiDocument. The paths come from a table of area builders;
 * once merged, they are checked against the registered routes, so a documented route without an
 * entry stops the build with an exception. Encoding sorts the keys last, so the order in which
 * objects are filled does not show in the text, while the order of lists does.
 */
#include "web/controllers_api/openapi/openapi.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "web/api_routes.h"
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web {

// The route carries kUndocumented as its operation id, so the check in buildAllPaths does not ask
// for an entry describing the reference itself.
std::vector<ApiRoute> OpenApiDocumentRoutes() {
  return {Open("GET", "/openapi.json", openapi::OpenAPISpec, kUndocumented)};
}

namespace openapi {

namespace {

Json Info() {
  return Json{{"title", "CORVATEL API"},
              {"description",
               "REST API of the CORVATEL VPN control panel. "
               "Manages WireGuard, OpenVPN, and IKEv2 networks and clients with full RBAC."},
              {"version", "2.1"}};
}

Json Servers() { return Json::array({Json{{"url", "/api/v1"}, {"description", "API v1"}}}); }

// The two ways the access guard authenticates a caller: an API token sent
// as "Bearer", or the console's session cookie.
Json SecuritySchemes() {
  // The two keys here are the names Security() refers to, so a renamed scheme must change in both
  // places.
  return Json{{"BearerAuth",
               Json{{"type", "http"}, {"scheme", "bearer"}, {"description", "API token from Settings → API Tokens"}}},
              {"CookieAuth", Json{{"type", "apiKey"}, {"in", "cookie"}, {"name", "token"}}}};
}

// Either requirement alone admits the caller.
Json Security() {
  // Two objects in the list mean that one scheme is enough; both keys in one object would demand
  // both at once. The empty arrays are scope lists, which these kinds of scheme do not use.
  return Json::array({Json{{"BearerAuth", Json::array()}}, Json{{"CookieAuth", Json::array()}}});
}

Json Tag(const char* name, const char* description) { return Json{{"name", name}, {"description", description}}; }

// Object keys are compared as bytes, which std::string's ordering does (its
// character comparison treats char as unsigned).
Json WithSortedKeys(const Json& value) {
  if (value.is_array()) {
    // Starting from an explicit array keeps an empty list as [], such as the scope lists in
    // Security(), where a default value would come out as null.
    Json sorted = Json::array();
    for (const Json& element : value) sorted.push_back(WithSortedKeys(element));
    return sorted;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(value.size());
  // The pointers refer into `value`, which does not change while they are in use, so sorting moves
  // keys and pointers rather than whole subtrees. {"b":1,"a":{"d":2,"c":3}} leaves as
  // {"a":{"c":3,"d":2},"b":1}.
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (const auto& [key, member] : members) sorted.emplace(key, WithSortedKeys(*member));
  return sorted;
}

}  // namespace

void OpenAPISpec(Context& c) {
  c.Data(200, "application/json; charset=utf-8", EncodeOpenApiDocument(buildOpenAPISpec()));
}

Json buildOpenAPISpec() {
  Json root = Json::object();
  root["openapi"] = "3.0.3";
  root["info"] = Info();
  root["servers"] = Servers();
  root["components"] = Json{
      {"securitySchemes", SecuritySchemes()}, {"schemas", buildSchemas()}, {"responses", openapi::GuardResponses()}};
  root["security"] = Security();
  root["tags"] = buildTags();
  root["paths"] = buildAllPaths();
  return root;
}

Json buildTags() {
  return Json::array({
      Tag("System", "System status, configuration, and reload"),
      Tag("Network", "VPN networks (subnets, protocols, routes, firewall, traffic)"),
      Tag("Networking", "System network interfaces, static routes, and configuration apply/rollback"),
      Tag("Client", "VPN clients (accounts within networks)"),
      Tag("Peering", "Inter-network peering rules"),
      Tag("WireGuard", "Global WireGuard configuration and status"),
      Tag("OpenVPN", "Global OpenVPN configuration, PKI, and status"),
      Tag("IKEv2", "Global IKEv2/strongSwan configuration, PKI, and status"),
      Tag("Firewall", "Global firewall settings, pre/post network rules"),
      Tag("DNS", "Internal DNS server (bind9) configuration and records"),
      Tag("OTL", "One-Time Links configuration and management"),
      Tag("Diagnostics", "Protocol diagnostics and logs"),
      Tag("Monitoring", "Traffic logging, rsyslog, InfluxDB, metrics"),
      Tag("Backups", "Backup management, scheduling, FTP, restore"),
      Tag("API Tokens", "API token management (admin)"),
      Tag("Permission Groups", "RBAC permission group management"),
      Tag("System Users", "System user management"),
      Tag("Profile", "Self-service profile, permissions, and token management"),
      Tag("Upstreams", "WireGuard upstream tunnels and system upstream management"),
      Tag("Integrity Check", "Audit and repair of the firewall, routing and shaping state"),
  });
}

Json buildAllPaths() {
  using Builder = Json (*)();
  static constexpr Builder kBuilders[] = {
      buildPathsSystem,     buildPathsNetwork,     buildPathsNetworking,  buildPathsClient,
      buildPathsPeering,    buildPathsWireguard,   buildPathsOpenvpn,     buildPathsIkev2,
      buildPathsFirewall,   buildPathsDns,         buildPathsDnsAdblock,  buildPathsOtl,
      buildPathsDiagnostics, buildPathsMonitoring, buildPathsBackups,     buildPathsApiTokens,
      buildPathsPermissionGroups, buildPathsSystemUsers, buildPathsProfile, buildPathsUpstream,
      buildPathsIntegrity,
  };
  Json merged = Json::object();
  std::set<std::string> described;
  for (Builder build : kBuilders) {
    Json paths = build();
    for (auto& [path, item] : paths.items()) {
      // The ids must be collected before the item is moved into `merged`, which leaves it without
      // its operations.
      for (const auto& [method, operation] : item.items()) described.insert(operation.value("operationId", ""));
      merged[path] = std::move(item);
    }
  }
  for (const ApiRoute& route : ApiRoutes()) {
    // The check runs from routes to entries only: an entry whose id matches no route is not
    // noticed here.
    if (route.operation_id != kUndocumented && !described.contains(std::string(route.operation_id))) {
      throw std::logic_error(std::string(route.operation_id) + ": no entry describes this route's operation");
    }
  }
  return merged;
}

std::string EncodeOpenApiDocument(const Json& document) { return DumpJson(WithSortedKeys(document)); }

}  // namespace openapi

}  // namespace corvatel::web
