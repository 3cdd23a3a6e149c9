// The host's own interfaces and static routes, and the apply of interface
// changes with its confirm-or-rollback.
#include <cstdint>
#include <string>

#include "corvatel/host/live_network.h"
#include "corvatel/host_networking/iface_editing.h"
#include "corvatel/host_networking/network_rollback.h"
#include "corvatel/host_networking/networking_view.h"
#include "corvatel/startup/loader.h"
#include "config/log.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Shared by the add and the delete of a route; the delete makes no use of Metric or Protocol.
struct RouteRequest {
  std::string Destination;
  std::string Gateway;
  std::string Device;
  int64_t Metric = 0;
  // Read so that a value can be refused: the route is added with the
  // system's own protocol, and a route read back lists no other.
  std::string Protocol;

  // The table is built once, on the first call, and handed out by reference. A new member also
  // needs its line here, or no key of a body is tied to it.
  static const RecordFields<RouteRequest>& Fields() {
    static const RecordFields<RouteRequest> fields = {
        Field("destination", &RouteRequest::Destination),
        Field("gateway", &RouteRequest::Gateway),
        Field("device", &RouteRequest::Device),
        Field("metric", &RouteRequest::Metric),
        Field("protocol", &RouteRequest::Protocol),
    };
    return fields;
  }
};

void NetworkingList(Context& c) {
  RespondOK(c, Json{{"interfaces", EncodeNetIfaceViews(GetNetworkingView())}, {"os", NetworkingOS()}});
}

void NetworkingRoutes(Context& c) {
  auto routes = GetLiveRoutes();
  // A failed read is answered as 500 rather than as an empty list, which would look like a host
  // without routes.
  if (!routes) return RespondError(c, 500, "Cannot read routes: " + routes.error().message);
  RespondOK(c, JsonCodec<std::vector<NetRoute>>::Encode(*routes));
}

// Searches the same view the list answers, so an interface shown there is found here under its
// exact name, upper and lower case told apart.
void NetworkingIfaceGet(Context& c) {
  const std::string name = c.Param("name");
  for (const NetIfaceView& row : GetNetworkingView()) {
    if (row.Iface.Name == name) return RespondOK(c, EncodeNetIfaceView(row));
  }
  RespondError(c, 404, "Interface not found: " + name);
}

void NetworkingIfaceAdd(Context& c) {
  // A null caller has already been answered, so the handler just returns. The caller is needed
  // beyond the route's own permission, for the flag given to the operation below.
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  NetIface iface;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), iface))) return;
  // The route's guard asks only for "networking:write"; this flag also tells the operation whether
  // the caller holds every right.
  if (AnsweredUnlessDone(c, AddNetIface(std::move(iface), HoldsEverything(caller->User)))) return;
  RespondOK(c, "created");
}

void NetworkingIfaceEdit(Context& c) {
  const AuthResult* caller = CallerOrRefuse(c);
  if (caller == nullptr) return;
  NetIface iface;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), iface))) return;
  // The path chooses the interface to edit, and the body's own name, if it has one, is handed on
  // inside `iface`. That record started out empty, not as a copy of the stored interface, so keys
  // the body lacks reach the operation with their default values.
  if (AnsweredUnlessDone(c, EditNetIface(c.Param("name"), std::move(iface), HoldsEverything(caller->User)))) {
    return;
  }
  RespondOK(c, "updated");
}

void NetworkingIfaceDelete(Context& c) {
  if (AnsweredUnlessDone(c, DeleteNetIface(c.Param("name")))) return;
  RespondOK(c, "deleted");
}

void NetworkingRouteAdd(Context& c) {
  RouteRequest route;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), route))) return;
  // Whatever text is given is refused, even the name of the protocol the system would use itself.
  // The result of AnsweredUnlessDone is not tested because a refusal is never done: it is certain
  // to have answered.
  if (!route.Protocol.empty()) {
    AnsweredUnlessDone(c, Outcome::Refused("A route is added with the system's own protocol: leave protocol empty",
                                           "protocol"));
    return;
  }
  // Written before the attempt, so the line also appears for a route that is then refused; it does
  // not show that the route was added.
  LogINFO("networking API: route add " + route.Destination + " via " + route.Gateway + " dev " + route.Device);
  if (AnsweredUnlessDone(c, AddStaticRoute(route.Destination, route.Gateway, route.Device, route.Metric))) {
    return;
  }
  RespondOK(c, "created");
}

// The route from a JSON body or, without one, from the query string.
void NetworkingRouteDelete(Context& c) {
  RouteRequest route;
  if (!c.request().body.empty()) {
    if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), route))) return;
  } else {
    route.Destination = c.request().QueryValue("destination");
    route.Gateway = c.request().QueryValue("gateway");
    route.Device = c.request().QueryValue("device");
  }
  LogINFO("networking API: route delete " + route.Destination + " via " + route.Gateway + " dev " + route.Device);
  // The metric is not passed on: destination, gateway and device alone say which route is meant.
  if (AnsweredUnlessDone(c, DeleteStaticRoute(route.Destination, route.Gateway, route.Device))) return;
  RespondOK(c, "deleted");
}

// When the apply is refused, only the outcome is answered and `output` is dropped. On success the
// change still awaits its confirmation, and the answer carries the `timeout` along with the
// output.
void NetworkingApply(Context& c) {
  const NetApplyResult applied = ApplyNetworkChanges();
  if (AnsweredUnlessDone(c, applied.outcome)) return;
  RespondOK(c, Json{{"output", applied.output}, {"timeout", applied.timeout}});
}

void NetworkingConfirm(Context& c) {
  // The confirmation stands whatever the reload answers: a reload refused
  // now (another one running, the panel not OK) leaves the confirmed file
  // for the next one.
  if (!ConfirmNetworkChanges([] { (void)Reload(); })) return RespondError(c, 400, "No pending config to confirm");
  RespondOK(c, "confirmed");
}

void NetworkingRevert(Context& c) {
  // Every failure to revert is a 400 with the operation's own message, whatever its cause.
  if (auto reverted = RevertNetworkChanges(); !reverted) return RespondError(c, 400, reverted.error().message);
  RespondOK(c, "reverted");
}

void NetworkingRollbackStatus(Context& c) { RespondOK(c, NetRollback().GetRollbackStatus()); }

}  // namespace

// Confirm and revert ask for the same right as apply, so whoever could apply a change can also
// settle it; a reader can only watch the rollback status.
std::vector<ApiRoute> NetworkingApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/networking",                 "networking:read",  NetworkingList,           "networkingList"),
      Guarded("GET",    "/networking/routes",          "networking:read",  NetworkingRoutes,         "networkingRoutes"),
      Guarded("GET",    "/networking/iface/:name",     "networking:read",  NetworkingIfaceGet,       "networkingIfaceGet"),
      Guarded("POST",   "/networking/iface",           "networking:write", NetworkingIfaceAdd,       "networkingIfaceAdd"),
      Guarded("PUT",    "/networking/iface/:name",     "networking:write", NetworkingIfaceEdit,      "networkingIfaceEdit"),
      // Removing an interface or a host route is an edit of the host's
      // interface file: networking has no delete right of its own.
      Guarded("DELETE", "/networking/iface/:name",     "networking:write", NetworkingIfaceDelete,    "networkingIfaceDelete"),
      Guarded("POST",   "/networking/route",           "networking:write", NetworkingRouteAdd,       "networkingRouteAdd"),
      Guarded("DELETE", "/networking/route",           "networking:write", NetworkingRouteDelete,    "networkingRouteDelete"),
      Guarded("POST",   "/networking/apply",           "networking:write", NetworkingApply,          "networkingApply"),
      Guarded("POST",   "/networking/confirm",         "networking:write", NetworkingConfirm,        "networkingConfirm"),
      Guarded("POST",   "/networking/revert",          "networking:write", NetworkingRevert,         "networkingRevert"),
      Guarded("GET",    "/networking/rollback_status", "networking:read",  NetworkingRollbackStatus, "networkingRollbackStatus"),
  };
  // clang-format on
}

}  // namespace corvatel::web
