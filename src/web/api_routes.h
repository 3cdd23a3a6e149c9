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

// Registers `routes` in the group "/api/v1/" of `router`, each with its own
// chain: its guard (none for kNone), then the handler `find_handler` gives
// for its name. A name without a handler answers 501 "Not implemented" in
// the envelope, behind the same guard. The group has no middleware of its
// own. Throws std::logic_error for a route registered twice.
void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes,
                           const ApiHandlerLookup& find_handler);

// Whether `name` is a handler the table names but that is not built yet, so
// that its routes answer 501 on purpose.
bool ApiHandlerNotYetBuilt(std::string_view name);

// "METHOD /path -> Handler (why)" for each route of `routes` whose handler
// `find_handler` does not know although it is not listed as not yet built,
// or knows although it is listed. Empty when every route is bound as meant.
std::vector<std::string> MisboundApiRoutes(std::span<const ApiRoute> routes, const ApiHandlerLookup& find_handler);

// The whole API: ApiRoutes() with the handlers of FindApiHandler. Called by
// the web start-up after the global middleware, the static routes and the
// console routes. Throws std::logic_error, before registering anything, when
// MisboundApiRoutes finds a route: a handler that went missing must stop the
// start, not answer 501 as if it were still to be built.
void registerApiRoutes(const Router& router);

}  // namespace corvatel::web
