// The web console's route table: every console page with its method, its
// path, the guard in front of it and the name of its handler, kept as data so
// that the whole table can be read and walked, and the registration that puts
// it on the router.
//
// Guarded routes sit behind WebRequirePermission, which only ever redirects
// (to "/login", "/change_password" or "/"), never answers 401 or 403. Most
// guards belong to a route group named by the path's first segment, whose
// routes all run that one guard; a few stand on a single route. Every console
// guard asks for a read permission or none: what a page lets a user change is
// decided by the API route each change calls.
//
// The table is a compile-time constant; registration runs once on the
// start-up task before the listener opens, and the routes are only read
// afterwards, without a lock.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "web/context.h"
#include "web/router.h"

namespace corvatel::web {

enum class ConsoleGuard {
  kNone,        // no guard: the handler looks at the caller itself
  kLoginOnly,   // WebRequirePermission(""): any logged-in user
  kPermission,  // WebRequirePermission(permission)
};

enum class GuardPlacement {
  kGroup,  // on the route group of the path's first segment
  kRoute,  // on this route alone
};

struct ConsoleRoute {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // full path; parameters written ":name"
  ConsoleGuard guard;
  std::string_view permission;  // "resource:read" for kPermission, else ""
  GuardPlacement placement;     // meaningless for kNone
  std::string_view handler;     // the name the handler lookup knows it by
};

// Every console route, in the order of registration.
std::span<const ConsoleRoute> ConsoleRoutes();

// The handler registered under `name`, or an empty function when there is
// none (yet).
using ConsoleHandlerLookup = std::function<HandlerFunc(std::string_view name)>;

// Registers `routes` on `router`: a group route in its group (one guard per
// group, the group's own page at the group's path), a single route with its
// own guard, an unguarded route bare. Throws std::logic_error, before
// registering anything, when a route has no handler; and when two routes of
// one group ask for different guards, or a route is registered twice.
void RegisterConsoleRouteTable(const RouteGroup& router, std::span<const ConsoleRoute> routes,
                               const ConsoleHandlerLookup& find_handler);

// The console's handler of `name`: the page handlers, the login and logout.
HandlerFunc FindConsoleHandler(std::string_view name);

// The whole console: ConsoleRoutes() with FindConsoleHandler. Called by the
// web start-up after the global middleware and the static routes, before
// the API routes.
void registerWebRoutes(const Router& router);

}  // namespace corvatel::web
