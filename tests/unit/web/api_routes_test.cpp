/*
 * Checks the API route table twice over: first as plain data, then registered on a router and sent
 * requests. The data tests hold each row to rules on its form, guard and permission, using the
 * "METHOD /path" name of a row as its identity. The registration tests swap the handlers for
 * probes that answer that same name, which shows the row a request landed on and whether a guard
 * stopped it first. The rest covers tables that registration must reject and names that a fixed
 * path segment would hide.
 */
#include "web/api_routes.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/accounts/permissions.h"
#include "support/route_paths.h"
#include "web/context.h"
#include "web/controllers_api/api_handlers.h"
#include "web/router.h"

namespace corvatel::web {
namespace {

std::string RouteName(const ApiRoute& route) { return std::string(route.method) + " " + std::string(route.path); }

// Drops the leading slash and cuts at the next one: "/system_users/theme" gives "system_users". A
// path of one segment has no further slash, so find returns npos and substr takes the rest. The
// path must not be empty, since remove_prefix(1) is undefined on an empty view.
std::string FirstSegment(std::string_view path) {
  path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

// The table holds its paths without the /api/v1 prefix, so a request made from a row needs it
// added.
std::string ConcretePath(std::string_view path) { return testing::ConcretePath("/api/v1", path); }

TEST(ApiRouteTable, HoldsEveryRouteOnceWithAMethodAPathAndAHandler) {
  const std::set<std::string_view> methods = {"GET", "PUT", "POST", "DELETE"};
  std::set<std::string> seen;
  for (const ApiRoute& route : ApiRoutes()) {
    EXPECT_TRUE(methods.contains(route.method)) << RouteName(route);
    // The insert reports false for a name already seen. The name includes the method, so GET and
    // PUT on one path count as two routes.
    EXPECT_TRUE(seen.insert(RouteName(route)).second) << "twice: " << RouteName(route);
    // The leading slash is also what FirstSegment takes for granted when it drops the first
    // character. A bare "/" fails here because it ends with a slash.
    EXPECT_TRUE(route.path.starts_with('/') && !route.path.ends_with('/') && route.path.find("//") == std::string_view::npos)
        << RouteName(route);
    EXPECT_TRUE(route.handler) << RouteName(route);
  }
}

TEST(ApiRouteTable, GuardedRoutesNameARegistryPermissionAndNoOtherRouteNamesOne) {
  std::set<std::string> registry;
  for (const Permission& permission : AllPermissions) registry.insert(permission.Key);
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.guard == ApiGuard::kPermission) {
      EXPECT_TRUE(registry.contains(std::string(route.permission))) << RouteName(route) << ": " << route.permission;
    } else {
      // A permission on a row with another guard kind would read like a requirement, so it has to
      // stay empty there.
      EXPECT_EQ(route.permission, "") << RouteName(route);
    }
  }
}

// The permission of a route follows from its first path segment and its
// method; the departures are few and each is deliberate. Checking every row
// against the rule catches a permission mistyped in the table, and checking
// the departures against the table catches one that was "corrected" away.
const std::map<std::string, std::string> kResourceOfFirstSegment = {
    {"system", "system_config"},
    {"network", "network"},
    {"client", "client"},
    {"peering", "peering"},
    {"wireguard", "wireguard"},
    {"openvpn", "openvpn"},
    {"ikev2", "ikev2"},
    {"firewall", "firewall"},
    {"integrity", "firewall"},
    {"dns", "dns"},
    {"otl", "otl"},
    {"upstream", "upstream"},
    {"networking", "networking"},
    {"diagnostics", "diagnostics"},
    {"monitoring", "traffic"},
    {"backups", "backups"},
    {"api_tokens", "api_tokens"},
    {"permission_groups", "permission_groups"},
    {"permission_registry", "permission_groups"},
    {"system_users", "system_users"},
};
// Both POST and PUT count as "write". A method outside these four would make the at() in
// PermissionByRule throw.
const std::map<std::string, std::string> kActionOfMethod = {
    {"GET", "read"}, {"POST", "write"}, {"PUT", "write"}, {"DELETE", "delete"}};
// Keys are in the form RouteName gives, and each value differs from what the rule yields. For
// example, the rule makes "DELETE /networking/route" need networking:delete, while the table asks
// for networking:write; that fits the networking resource having no delete action further down.
const std::map<std::string, std::string> kDepartures = {
    {"GET /network/suggested", "network:write"},
    {"GET /client/suggested", "client:write"},
    {"GET /upstream", "network:read"},
    {"GET /upstream/wg_genkeys", "upstream:write"},
    {"DELETE /networking/iface/:name", "networking:write"},
    {"DELETE /networking/route", "networking:write"},
    {"POST /integrity/audit", "firewall:read"},
};

// Joins the two lookups: "GET /system/info" has the first segment "system", which maps to
// system_config, and GET maps to read, giving "system_config:read". An unmapped segment makes at()
// throw, so the caller checks the segment first.
std::string PermissionByRule(const ApiRoute& route) {
  return kResourceOfFirstSegment.at(FirstSegment(route.path)) + ":" + kActionOfMethod.at(std::string(route.method));
}

TEST(ApiRouteTable, EveryPermissionFollowsTheRuleOrIsAListedDeparture) {
  std::set<std::string> departures_found;
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.guard != ApiGuard::kPermission) continue;
    // Has to be fatal, because PermissionByRule would throw on a segment missing from the map. A
    // new resource therefore needs an entry there before its routes can pass.
    ASSERT_TRUE(kResourceOfFirstSegment.contains(FirstSegment(route.path))) << RouteName(route);
    auto departure = kDepartures.find(RouteName(route));
    if (departure == kDepartures.end()) {
      EXPECT_EQ(route.permission, PermissionByRule(route)) << RouteName(route);
      continue;
    }
    departures_found.insert(departure->first);
    EXPECT_EQ(route.permission, departure->second) << RouteName(route);
    // A listed departure that agrees with the rule has become pointless and should leave the list.
    EXPECT_NE(route.permission, PermissionByRule(route)) << RouteName(route) << " is no departure";
  }
  // Only listed names go into the set, so equal sizes mean that every departure was met in the
  // table. An entry for a renamed or removed route fails here.
  EXPECT_EQ(departures_found.size(), kDepartures.size());
}

TEST(ApiRouteTable, OnlyTheCallersOwnAccountIsBehindAuthenticationAloneAndOnlyTheReferenceIsOpen) {
  for (const ApiRoute& route : ApiRoutes()) {
    const std::string first = FirstSegment(route.path);
    // The theme route is compared by its whole path, because its first segment, system_users, is
    // shared with routes that need a permission.
    const bool own_account = first == "profile" || first == "change_password" || route.path == "/system_users/theme";
    // Comparing two booleans checks both directions: an own-account route with another guard
    // fails, and so does any other route that asks for authentication alone. The next check works
    // the same way for the open route.
    EXPECT_EQ(route.guard == ApiGuard::kAuthOnly, own_account) << RouteName(route);
    EXPECT_EQ(route.guard == ApiGuard::kNone, RouteName(route) == "GET /openapi.json") << RouteName(route);
  }
}

TEST(ApiRouteTable, ResourcesCarryExactlyTheirActions) {
  std::map<std::string, std::set<std::string>> actions;
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.guard != ApiGuard::kPermission) continue;
    // Splits at the colon, so "network:read" adds "read" to the actions of "network". Without a
    // colon, find returns npos and npos + 1 wraps to 0, so the whole text becomes both resource
    // and action and the comparison below fails.
    std::string_view permission = route.permission;
    size_t colon = permission.find(':');
    actions[std::string(permission.substr(0, colon))].insert(std::string(permission.substr(colon + 1)));
  }
  const std::set<std::string> all = {"read", "write", "delete"};
  const std::set<std::string> read_write = {"read", "write"};
  // The maps must be equal, so a missing resource or action fails just as an additional one does.
  // Giving a resource a new action means changing this list too.
  EXPECT_EQ(actions, (std::map<std::string, std::set<std::string>>{
                         {"api_tokens", all},
                         {"backups", all},
                         {"client", all},
                         {"dns", all},
                         {"firewall", all},
                         {"ikev2", all},
                         {"network", all},
                         {"openvpn", all},
                         {"otl", all},
                         {"peering", all},
                         {"permission_groups", all},
                         {"system_users", all},
                         {"upstream", all},
                         {"networking", read_write},
                         {"system_config", read_write},
                         {"traffic", read_write},
                         {"wireguard", read_write},
                         {"diagnostics", {"read"}},
                     }));
}

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Dispatches in memory without a socket or credentials, so a guarded route is met as an anonymous
// caller would meet it. The answer is copied out because the request and response end with this
// function.
Answer Send(const Router& router, const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  request.client_address = "127.0.0.1";
  request.peer_address = "127.0.0.1";
  Response response;
  Context context(request, response);
  router.Dispatch(context);
  return {response.status, response.body, response.Header("Content-Type")};
}

// The table with every handler swapped for a probe that answers its own
// route's name and notes that it ran, so a request shows which row took it.
struct Probes {
  std::vector<std::string> ran;
  std::vector<ApiRoute> Routes() {
    // Works on a copy, so the table that ApiRoutes() returns keeps its real handlers for the other
    // tests.
    std::vector<ApiRoute> routes(ApiRoutes().begin(), ApiRoutes().end());
    for (ApiRoute& route : routes) {
      // The name is captured by value, since the loop's route is only a reference into a vector
      // that will be gone. The captured this means the Probes object must outlive every router
      // that holds its handlers.
      route.handler = [this, name = RouteName(route)](Context& c) {
        ran.push_back(name);
        c.String(200, name);
      };
    }
    return routes;
  }
};

TEST(ApiRouteRegistration, EveryRouteIsReachedAtItsOwnPathUnderApiV1) {
  Probes probes;
  std::vector<ApiRoute> unguarded = probes.Routes();
  // With the guards off, a request without credentials gets through to its handler, so a failure
  // here points to the routing.
  for (ApiRoute& route : unguarded) route.guard = ApiGuard::kNone;
  Router router;
  RegisterApiRouteTable(router, unguarded);
  for (const ApiRoute& route : ApiRoutes()) {
    Answer answer = Send(router, std::string(route.method), ConcretePath(route.path));
    EXPECT_EQ(answer.status, 200) << RouteName(route);
    // Status 200 alone would not do: another row matching the same path would answer 200 as well,
    // but with its own name.
    EXPECT_EQ(answer.body, RouteName(route));
  }
}

TEST(ApiRouteRegistration, GuardsStandBeforeTheHandlersOfAllButTheOpenRoute) {
  Probes probes;
  Router router;
  RegisterApiRouteTable(router, probes.Routes());
  for (const ApiRoute& route : ApiRoutes()) {
    // Clears the previous request's record, so the checks below speak for this route alone.
    probes.ran.clear();
    Answer answer = Send(router, std::string(route.method), ConcretePath(route.path));
    if (route.guard == ApiGuard::kNone) {
      EXPECT_EQ(answer.status, 200) << RouteName(route);
      EXPECT_EQ(probes.ran, std::vector<std::string>{RouteName(route)});
    } else {
      // The 401 shows that the request was refused, and the empty record that the handler had not
      // run before the refusal.
      EXPECT_EQ(answer.status, 401) << RouteName(route);
      EXPECT_TRUE(probes.ran.empty()) << RouteName(route);
    }
  }
}

// A table fault stops the registration before any route is served.
TEST(ApiRouteRegistration, AFaultyTableStopsTheRegistrationBeforeAnythingIsServed) {
  const HandlerFunc answers = [](Context& c) { c.String(200, "info"); };
  const struct {
    const char* fault;
    std::vector<ApiRoute> routes;
  } cases[] = {
      {"a route without a handler",
       {Guarded("GET", "/system/info", "system_config:read", answers, "systemInfo"),
        Guarded("GET", "/system/status", "system_config:read", HandlerFunc(), "systemStatus")}},
      {"an operation named by two routes",
       {Guarded("GET", "/system/info", "system_config:read", answers, "systemInfo"),
        Guarded("GET", "/system/status", "system_config:read", answers, "systemInfo")}},
  };
  for (const auto& c : cases) {
    Router router;
    EXPECT_THROW(RegisterApiRouteTable(router, c.routes), std::logic_error) << c.fault;
    // The first row of each table is sound, yet its path must answer 404: a fault in the second
    // row must keep the first from being registered too.
    EXPECT_EQ(Send(router, "GET", "/api/v1/system/info").status, 404) << c.fault;
  }
}

// A name that a fixed segment stands in place of is refused; one that a
// route only has elsewhere (a network named "client") is not.
TEST(ApiRouteTable, NamesThatARouteShadowsAreRefused) {
  struct Case {
    const char* pattern;
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {"/network/:name", "online", true},         {"/network/:name", "suggested", true},
      {"/network/:name", "office", false},        {"/network/:name", "client", false},
      {"/client/:name", "online", true},          {"/client/:name", "suggested", true},
      {"/system_users/:username", "theme", true}, {"/system_users/:username", "alice", false},
  };
  for (const Case& c : cases) {
    // The last argument is the field that a refusal has to carry, which the check below reads
    // back.
    const Outcome outcome = RefuseNameShadowingRoute(c.pattern, c.name, "name");
    EXPECT_EQ(!outcome.IsDone(), c.refused) << c.pattern << " " << c.name;
    if (c.refused) {
      EXPECT_EQ(outcome.field(), "name");
    }
  }
}

}  // namespace
}  // namespace corvatel::web
