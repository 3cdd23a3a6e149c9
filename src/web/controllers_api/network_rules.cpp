// A network's port forwards, routes and own firewall rules, entry by entry,
// and the re-apply of its chains.
//
// No network operation checks or stores these entries: the checks, the
// keys, the duplicate rules and the storing are made here, under the
// change lock and the store's write lock (network_handler_support.h), and
// every change refills the network's chains from the record as stored.
// Rules are refused when the chains' builder would refuse them, so that
// what is stored is what the kernel gets.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/networks/networks.h"
#include "web/controllers_api/api_handlers.h"
#include "web/controllers_api/network_api_logic.h"
#include "web/controllers_api/network_handler_support.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

constexpr const char* kRuleNotFound = "Rule not found";
constexpr const char* kInvalidRuleType = "Invalid rule type";

bool IsForwardPort(int64_t port) { return port >= 1 && port <= 65535; }

// The OpenVPN and IKEv2 services are not part of this build, so no network
// has a server whose pushed routes or connection files would follow a route
// change: the network's chains are all that depends on its routes.
void ApplyChangedNetwork(const NetworkChange& changed) { CommitNetworkFirewall(changed.network); }

void NetworkPortForwarding(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<std::map<std::string, PortForwarding>>::Encode(stored->PortForwards));
  }
}

// A forward to a destination port and protocol that exist replaces the old
// one, whichever client it led to.
void NetworkPortForwardingAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  PortForwarding forward;
  if (!BindJSON(c.request(), forward)) return RespondError(c, 400, kInvalidRequestBody);
  if (forward.Protocol != "tcp" && forward.Protocol != "udp") {
    return RefuseField(c, "Protocol must be tcp or udp", "protocol");
  }
  if (!IsForwardPort(forward.DstPort)) {
    return RefuseField(c, "Invalid destination port", "dst_port", "Invalid destination port (1-65535)");
  }
  if (!IsForwardPort(forward.ToPort)) {
    return RefuseField(c, "Invalid target port", "to_port", "Invalid target port (1-65535)");
  }
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    if (!nw.Clients.contains(forward.ToClient)) {
      RefuseField(c, "Client not found in network", "to_client");
      return false;
    }
    nw.PortForwards.insert_or_assign(PortForwardKey(forward.DstPort, forward.Protocol), forward);
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, JsonCodec<std::map<std::string, PortForwarding>>::Encode(changed->network.PortForwards));
}

void NetworkPortForwardingDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  std::optional<std::string> key = PortForwardKeyFromPath(c.Param("dst_port"), c.Param("protocol"));
  if (!key) return RespondError(c, 400, "Invalid destination port");
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    if (nw.PortForwards.erase(*key) == 0) {
      RespondError(c, 404, "Port forwarding rule not found");
      return false;
    }
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, "deleted");
}

void NetworkRoutes(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<std::vector<NetworkRoute>>::Encode(stored->Routes));
  }
}

// The destination is stored as sent: 10.8.0.1/24 and 10.8.0.0/24 are two
// routes.
void NetworkRouteAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  NetworkRoute route;
  if (!BindJSON(c.request(), route)) return RespondError(c, 400, kInvalidRequestBody);
  if (route.Destination.empty()) return RefuseField(c, "Destination CIDR is required", "destination");
  if (!IpPrefix::Parse(route.Destination).ok()) {
    return RefuseField(c, "Invalid CIDR format", "destination", "Invalid CIDR format (e.g. 192.168.1.0/24)");
  }
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    for (const NetworkRoute& existing : nw.Routes) {
      if (existing.Destination == route.Destination) {
        RefuseField(c, "Route already exists", "destination", "Route already exists: " + route.Destination);
        return false;
      }
    }
    nw.Routes.push_back(route);
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, JsonCodec<std::vector<NetworkRoute>>::Encode(changed->network.Routes));
}

// The destination is the rest of the path, its "/" before the prefix length
// sent as is or as %2F.
void NetworkRouteDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  std::string destination = c.Param("destination");
  if (destination.starts_with('/')) destination.erase(0, 1);
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    if (std::erase_if(nw.Routes, [&](const NetworkRoute& route) { return route.Destination == destination; }) == 0) {
      RespondError(c, 404, "Route not found: " + destination);
      return false;
    }
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, "deleted");
}

void NetworkFirewallRules(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  const std::string type = c.Param("type");
  if (!IsNetworkRuleType(type)) return RespondError(c, 400, "Invalid rule type. Must be: filter, nat, dnat, mangle");
  RespondOK(c, JsonCodec<std::vector<NetworkFirewallRule>>::Encode(GetNetworkFirewallRules(*stored, type)));
}

// Top rules go before the network's automatic rules, custom rules after
// them; only the exact position "top" chooses the top list.
void NetworkFirewallRuleAdd(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  NetworkFirewallRule rule;
  if (!BindJSON(c.request(), rule)) return RespondError(c, 400, kInvalidRequestBody);
  if (rule.Name.empty()) return RefuseField(c, "Rule name is required", "name");
  // A blank action would be stored empty once trimmed.
  if (TrimSpace(rule.Action).empty()) return RefuseField(c, "Action is required", "action");
  NormaliseNewRule(rule);
  // The lists hold the user's rules only; a rule marked automatic would be
  // shown as one that cannot be deleted.
  rule.Auto = false;
  const bool top = c.request().QueryValue("position") == "top";
  const std::string type = c.Param("type");
  if (!IsNetworkRuleType(type)) return RespondError(c, 400, kInvalidRuleType);
  if (std::string why = ValidateNetworkFirewallRule(type, rule); !why.empty()) {
    return RespondMappedError(c, why);
  }
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    if (!nw.Firewall) nw.Firewall.emplace();
    NetworkRuleList(*nw.Firewall, type, top)->push_back(rule);
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, "success");
}

// A name in the top list is removed there only; a second delete reaches the
// custom list.
void NetworkFirewallRuleDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  if (!stored->Firewall) return RespondError(c, 404, kRuleNotFound);
  const std::string type = c.Param("type");
  if (!IsNetworkRuleType(type)) return RespondError(c, 400, kInvalidRuleType);
  const std::string name = c.Param("rule");
  std::optional<NetworkChange> changed = ChangeStoredNetwork(c, stored->Name, [&](Network& nw) {
    if (!nw.Firewall || RemoveNetworkRules(*nw.Firewall, type, name) == 0) {
      RespondError(c, 404, kRuleNotFound);
      return false;
    }
    return true;
  });
  if (!changed) return;
  ApplyChangedNetwork(*changed);
  RespondOK(c, "deleted");
}

// Under the change lock: a re-apply that raced a delete would bring back
// the chains of a network that is gone.
void NetworkFirewallReload(Context& c) {
  std::unique_lock<std::mutex> changes = LockVpnChanges();
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  CommitNetworkFirewall(*stored);
  RespondOK(c, "reloaded");
}

}  // namespace

void RegisterNetworkRuleHandlers(ApiHandlerTable& table) {
  table["NetworkPortForwarding"] = NetworkPortForwarding;
  table["NetworkPortForwardingAdd"] = NetworkPortForwardingAdd;
  table["NetworkPortForwardingDelete"] = NetworkPortForwardingDelete;
  table["NetworkRoutes"] = NetworkRoutes;
  table["NetworkRouteAdd"] = NetworkRouteAdd;
  table["NetworkRouteDelete"] = NetworkRouteDelete;
  table["NetworkFirewallRules"] = NetworkFirewallRules;
  table["NetworkFirewallRuleAdd"] = NetworkFirewallRuleAdd;
  table["NetworkFirewallRuleDelete"] = NetworkFirewallRuleDelete;
  table["NetworkFirewallReload"] = NetworkFirewallReload;
}

}  // namespace corvatel::web
