// The REST API's route table: every route under /api/v1, collected from the
// rows each area declares next to its handlers (ApiRoute, one row per
// route with its method, path, guard, handler and API reference entry),
// and the registration that puts it on the router.
//
// The table is built once, on first use, and only read afterwards.
// Registration runs once on the start-up task, before the listener opens;
// afterwards the routes are only read, by every request task at once,
// without a lock.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "web/controllers_api/api_route.h"
#include "web/router.h"

namespace corvatel::web {

// Every route of the API, grouped by resource. Order does not decide which
// route a request reaches: fixed segments win over parameters.
std::span<const ApiRoute> ApiRoutes();

// Refuses `name` as the name of a record that the routes of `pattern`
// reach through its first parameter ("/network/:name") when a fixed segment
// of an API route stands in that place after the same leading segments: a
// network named "online" would be shadowed by GET /network/online, which
// wins over the parameter. The refusal is about `field`. Done otherwise.
Outcome RefuseNameShadowingRoute(std::string_view pattern, const std::string& name, std::string field);

// Registers `routes` in the group "/api/v1/" of `router`, each with its own
// chain: its guard (none for kNone), then its handler. The group has no
// middleware of its own. Throws std::logic_error, before registering
// anything, for a route without a handler or an operation id that two
// routes name, and for a route registered twice.
void RegisterApiRouteTable(const RouteGroup& router, std::span<const ApiRoute> routes);

// The whole API: ApiRoutes() registered, after checking that the API
// reference describes exactly the routes that name an operation (throws
// std::logic_error otherwise, so the start stops). Called by the web
// start-up after the global middleware, the static routes and the console
// routes.
void registerApiRoutes(const Router& router);

}  // namespace corvatel::web
