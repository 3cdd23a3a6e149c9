// The REST API's route table: every route under /api/v1 with its method, its
// path, the guard that decides who may call it and the name of its handler,
// kept as data so that the whole table can be read and walked, and the
// registration that puts it on the router.
//
// The table is a compile-time constant. Registration runs once on the
// start-up task, before the listener opens; afterwards the routes are only
// read, by every request task at once, without a lock.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

enum class ApiGuard {
  kPermission,  // RequirePermission(permission): a group of the caller holds it
  kAuthOnly,    // RequireAuth(): any logged-in user or valid API token
  kNone,        // no guard: the handler answers every caller
};

struct ApiRoute {
  std::string_view method;  // "GET", "POST", "PUT" or "DELETE"
  // Relative to /api/v1; parameters written ":name", a catch-all "*name".
  std::string_view path;
  ApiGuard guard;
  std::string_view permission;  // "resource:action" for kPermission, else ""
  std::string_view handler;     // the name FindApiHandler knows it by
  size_t body_limit = kFormBodyLimit;  // the longest request body it takes
};

// Every route of the API, grouped by resource. Order does not decide which
// route a request reaches: fixed segments win over parameters.
std::span<const ApiRoute> ApiRoutes();

// The handler registered under `name`, or an empty function when there is
// none (yet).
using ApiHandlerLookup = std::function<HandlerFunc(std::string_view name)>;

// "METHOD /path -> Handler" for each route of `routes` whose handler
// `find_handler` does not know. Empty when every route has its handler.
std::vector<std::string> UnboundApiRoutes(std::span<const ApiRoute> routes, const ApiHandlerLookup& find_handler);

// Registers `routes` in the group "/api/v1/" of `router`, each with its own
// chain: its guard (none for kNone), then the handler `find_handler` gives
// for its name. The group has no middleware of its own. Throws
// std::logic_error, before registering anything, when a route has no handler
// (a name mistyped in the table or a registration dropped must stop the
// start, not leave a route that answers nothing useful), and for a route
// registered twice.
void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes,
                           const ApiHandlerLookup& find_handler);

// The whole API: ApiRoutes() with the handlers of FindApiHandler. Called by
// the web start-up after the global middleware, the static routes and the
// console routes.
void registerApiRoutes(const Router& router);

}  // namespace corvatel::web
