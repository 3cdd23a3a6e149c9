// A network's port forwards, routes and own firewall rules, entry by entry,
// and the re-apply of its chains.
//
// The checks and the storing are the network changes' own
// (network_changes.h); the handlers bind the body and the path and answer
// the entries as stored afterwards.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/network_entries.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/network_changes.h"
#include "web/controllers_api/api_handlers.h"
#include "web/controllers_api/network_handler_support.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

void NetworkPortForwarding(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<std::map<std::string, PortForwarding>>::Encode(stored->PortForwards));
  }
}

// The look-up comes first, so an unknown network is refused before the body is bound. The change
// goes by name and not through this copy: `stored` still holds the forwards from before it, and
// the answer is therefore encoded from the network the operation hands back.
void NetworkPortForwardingAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  PortForwarding forward;
  // AnsweredUnlessDone is true once it has written the refusal, so the handler must return there;
  // going on would answer the request a second time.
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), forward))) return;
  const ChangedNetwork changed = AddPortForward(stored->Name.Text(), forward);
  if (AnsweredUnlessDone(c, changed.outcome)) return;
  RespondOK(c, JsonCodec<std::map<std::string, PortForwarding>>::Encode(changed.network.PortForwards));
}

void NetworkPortForwardingDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  // Port and protocol together make the key, since both are needed to name a forward in the map.
  // Without a key the request ends in a 400 and no delete is tried.
  std::optional<std::string> key = PortForwardKeyFromPath(c.Param("dst_port"), c.Param("protocol"));
  if (!key) return RespondError(c, 400, "Invalid destination port");
  if (AnsweredUnlessDone(c, DeletePortForward(stored->Name.Text(), *key).outcome)) return;
  RespondOK(c, "deleted");
}

void NetworkRoutes(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<std::vector<NetworkRoute>>::Encode(stored->Routes));
  }
}

// Follows the same path as adding a port forward: look up, bind, change by name, then answer the
// whole list from the changed network rather than from `stored`.
void NetworkRouteAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  NetworkRoute route;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), route))) return;
  const ChangedNetwork changed = AddNetworkRoute(stored->Name.Text(), route);
  if (AnsweredUnlessDone(c, changed.outcome)) return;
  RespondOK(c, JsonCodec<std::vector<NetworkRoute>>::Encode(changed.network.Routes));
}

// The destination is the rest of the path, its "/" before the prefix length
// sent as is or as %2F.
void NetworkRouteDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  std::string destination = c.Param("destination");
  if (destination.starts_with('/')) destination.erase(0, 1);
  if (AnsweredUnlessDone(c, DeleteNetworkRoute(stored->Name.Text(), destination).outcome)) return;
  RespondOK(c, "deleted");
}

void NetworkFirewallRules(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  const std::string type = c.Param("type");
  // The type is checked here because GetNetworkFirewallRules gives back a plain list, with no
  // outcome that could carry a refusal. The add and delete handlers pass the type on as it came
  // and answer the outcome of the operation.
  if (!IsNetworkRuleType(type)) return RespondError(c, 400, "Invalid rule type. Must be: filter, nat, dnat, mangle");
  RespondOK(c, JsonCodec<std::vector<NetworkFirewallRule>>::Encode(GetNetworkFirewallRules(*stored, type)));
}

// The position "top" chooses the top list; "bottom", or none, the bottom.
void NetworkFirewallRuleAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  NetworkFirewallRule rule;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), rule))) return;
  const std::string position = c.request().QueryValue("position");
  // Refused before anything is stored, so a misspelt position does not quietly land in the bottom
  // list. The comparison is exact: "Top" is refused. The body is bound earlier, so a request wrong
  // in both is told about its body first.
  if (!position.empty() && position != "top" && position != "bottom") {
    return RefuseField(c, kInvalidQueryParameter, "position", "Must be top or bottom");
  }
  // After the check above, false stands for both "bottom" and a missing parameter.
  const bool top = position == "top";
  const ChangedNetwork changed = AddNetworkFirewallRule(stored->Name.Text(), c.Param("type"), top, std::move(rule));
  if (AnsweredUnlessDone(c, changed.outcome)) return;
  RespondOK(c, "success");
}

// The type and the rule go on as plain path text; neither is parsed here, and a refusal comes back
// in the operation's outcome.
void NetworkFirewallRuleDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  const ChangedNetwork changed = DeleteNetworkFirewallRule(stored->Name.Text(), c.Param("type"), c.Param("rule"));
  if (AnsweredUnlessDone(c, changed.outcome)) return;
  RespondOK(c, "deleted");
}

// Takes no body and answers no entries: the operation gets the name alone and returns a bare
// outcome instead of a changed network.
void NetworkFirewallReload(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  if (AnsweredUnlessDone(c, ReloadNetworkFirewall(stored->Name.Text()))) return;
  RespondOK(c, "reloaded");
}

}  // namespace

std::vector<ApiRoute> NetworkRuleApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/network/:name/port_forwarding",                     "network:read",   NetworkPortForwarding,       "networkPortForwarding"),
      Guarded("POST",   "/network/:name/port_forwarding",                     "network:write",  NetworkPortForwardingAdd,    "networkPortForwardingAdd"),
      Guarded("DELETE", "/network/:name/port_forwarding/:dst_port/:protocol", "network:delete", NetworkPortForwardingDelete, "networkPortForwardingDelete"),
      Guarded("GET",    "/network/:name/route",                               "network:read",   NetworkRoutes,               "networkRoutes"),
      Guarded("POST",   "/network/:name/route",                               "network:write",  NetworkRouteAdd,             "networkRouteAdd"),
      Guarded("DELETE", "/network/:name/route/*destination",                  "network:delete", NetworkRouteDelete,          "networkRouteDelete"),
      Guarded("GET",    "/network/:name/firewall/:type",                      "network:read",   NetworkFirewallRules,        "networkFirewallRules"),
      Guarded("POST",   "/network/:name/firewall/:type",                      "network:write",  NetworkFirewallRuleAdd,      "networkFirewallRuleAdd"),
      Guarded("DELETE", "/network/:name/firewall/:type/:rule",                "network:delete", NetworkFirewallRuleDelete,   "networkFirewallRuleDelete"),
      Guarded("PUT",    "/network/:name/firewall/reload",                     "network:write",  NetworkFirewallReload,       "networkFirewallReload"),
  };
  // clang-format on
}

}  // namespace corvatel::web
