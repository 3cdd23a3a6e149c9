// Reference entries of the host networking routes: the host's own
// interfaces, its routing table and static routes, and the apply of the
// interface configuration with its rollback timer.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// The get, edit and delete rows of a single interface pass this text as their one path parameter.
// The add row has no parameter, since the name travels in its body. The examples show the three
// forms a name can take: a plain device, an alias after a colon, and a VLAN as parent and id, so
// ens19.200 is VLAN 200 on ens19.
constexpr std::string_view kInterfaceName = "Interface name (e.g. ens18, ens18:0, ens19.200)";

// One schema serves three places: the routes kept with an interface, the answer of
// networkingRoutes and the body of networkingRouteAdd. A field added here for the routing table
// therefore also shows up in what a caller may send when adding a route.
Json Route() {
  // No list of required names follows the fields, unlike in RouteDeleteRequest, so the reference
  // marks none of them as required. What the add refuses, such as an invalid CIDR or a missing
  // gateway, is told in the 400 text of its row instead.
  return ObjectOf({
      {"destination", TypeOnly("string"), "Route destination (CIDR, e.g. 10.0.0.0/24)"},
      {"gateway", TypeOnly("string"), "Gateway IP address"},
      {"device", TypeOnly("string"), "Network device (e.g. ens18)"},
      {"metric", TypeOnly("integer"), "Route metric"},
      {"protocol", TypeOnly("string"), "Route protocol (kernel, boot, static, or empty for manual)"},
  });
}

// One interface of the interfaces file, as read and as sent back whole.
Json InterfaceConfig() {
  // The six hook fields, from pre_up to post_down, share this one schema because a stanza can hold
  // several commands for the same hook. A change here changes all six at once.
  const Json lines = ArrayOf(TypeOnly("string"));
  // The edit and add rows use this as their body and InterfaceView builds on it, so a field added
  // here reaches both requests and answers. No field is marked required: a new VLAN can leave out
  // its name, because vlan_raw_device ens19 with vlan_id 200 gives ens19.200.
  return ObjectOf({
      {"name", TypeOnly("string"), "Interface name (auto-generated for VLAN/alias)"},
      {"type", StringOneOf({"loopback", "eth", "alias", "vlan", "bond", "bridge", "other"}), "Interface type"},
      {"auto", TypeOnly("boolean"), "Start at boot (auto)"},
      {"allow_hotplug", TypeOnly("boolean"), "Start on hotplug event"},
      {"method", TypeOnly("string"), "IPv4 method (static, dhcp, manual; empty: no inet stanza)"},
      {"method6", TypeOnly("string"), "IPv6 method (empty: no inet6 stanza)"},
      {"address", TypeOnly("string"), "IPv4 address with prefix (e.g. 10.0.0.1/24)"},
      {"netmask", TypeOnly("string")},
      {"gateway", TypeOnly("string"), "Default gateway"},
      {"dns", TypeOnly("string"), "DNS nameservers (dns-nameservers)"},
      {"dns_search", TypeOnly("string"), "DNS search domains (dns-search)"},
      {"address6", TypeOnly("string")},
      {"netmask6", TypeOnly("string")},
      {"gateway6", TypeOnly("string")},
      {"mtu", TypeOnly("integer"), "MTU value (0 = default)"},
      {"vlan_raw_device", TypeOnly("string"), "Parent device for VLAN (e.g. ens19)"},
      {"vlan_id", TypeOnly("integer"), "VLAN ID (1-4094)"},
      {"bridge_ports", TypeOnly("string")},
      {"bridge_stp", TypeOnly("string")},
      {"bond_slaves", TypeOnly("string")},
      {"bond_mode", TypeOnly("string")},
      {"bond_miimon", TypeOnly("integer")},
      {"bond_primary", TypeOnly("string")},
      {"pre_up", lines, "pre-up hooks (left out when none)"},
      {"up", lines},
      {"post_up", lines},
      {"pre_down", lines},
      {"down", lines},
      {"post_down", lines},
      {"extra", MapOf(TypeOnly("string")), "Every other option, key to value"},
      {"comment", TypeOnly("string"), "Comment lines above the stanza"},
      {"routes", OrNull(ArrayOf(Route())), "Static routes kept as up hooks"},
  });
}

// An interface of the list and of a look-up: the file's view joined with
// the live link.
Json InterfaceView() {
  // The fields of the file come from a fresh InterfaceConfig value, and the live ones are added to
  // that value alone. The bodies of the edit and add rows call InterfaceConfig themselves, so they
  // do not offer the live fields as something to send.
  Json view = InterfaceConfig();
  // This has to be a reference: the assignments below write through it into view, and with a plain
  // copy they would be lost on return. It relies on ObjectOf keeping its fields under
  // "properties", so that the live fields stand beside name and type.
  Json& properties = view["properties"];
  // TypeOnly is given just a type name, so a field that also needs a text is written out here as a
  // type and a description. The status is a plain string with its values named in the text, not a
  // closed list as the type field has.
  properties["live_status"] = Json{{"type", "string"}, {"description", "UP, DOWN, UNKNOWN, or NOT_FOUND"}};
  properties["live_mac"] = TypeOnly("string");
  // Kept apart from mtu, which is the value of the file and may be 0 for the default. With mtu 0
  // in the file, an Ethernet link would typically show 1500 here.
  properties["live_mtu"] = TypeOnly("integer");
  // Null is allowed beside the array, so a reader of the answer has to handle both. The routes
  // field of InterfaceConfig follows the same rule.
  properties["live_addresses"] = OrNull(ArrayOf(TypeOnly("string")));
  // The list joins the config file with the live system, so an interface can appear without a
  // stanza of its own. This flag tells the two cases apart.
  properties["managed"] = Json{{"type", "boolean"}, {"description", "True if interface is in config file"}};
  // Goes with networkingIfaceDelete, which is described as removing VLAN and alias interfaces and
  // answers 400 for a protected one. If the kinds that can be deleted change, this text and that
  // row have to change together.
  properties["deletable"] =
      Json{{"type", "boolean"}, {"description", "True if interface can be deleted (VLAN, alias)"}};
  return view;
}

// A body of its own instead of Route, because a removal only has to identify the route: metric and
// protocol are left out, and gateway and device can narrow the choice.
Json RouteDeleteRequest() {
  return ObjectOf(
      {
          {"destination", TypeOnly("string"), "Route destination (e.g. 10.0.0.0/24)"},
          {"gateway", TypeOnly("string"), "Gateway IP"},
          {"device", TypeOnly("string"), "Network device"},
      },
      {"destination"});
}

}  // namespace

// The rows follow two separate paths. Interface edits only change the file until networkingApply
// runs and starts the rollback timer; then networkingConfirm keeps the result, networkingRevert
// undoes it, or the timer does so when it runs out. Adding or deleting a route acts at once and
// stays outside that cycle. In the rollback status, 15 seconds into a 45-second timer reads as
// timeout 45 and remaining_seconds 30.
Json buildPathsNetworking() {
  constexpr std::string_view kTag = "Networking";
  // Each row gives an operation_id but no path, so the id is what ties it to its route and must
  // match it. The designated initializers have to stay in the order in which the row type declares
  // its members, or the file does not compile; members left out keep their defaults. The texts are
  // literals: the 45 seconds in the apply row do not follow the real timer and must be changed by
  // hand with it.
  return ExpandEntries(Documented({
      {.operation_id = "networkingList", .tag = kTag,
       .summary = "List all system interfaces",
       .description = "Returns all network interfaces (from config and live system) with their status.",
       .ok = "Interface list with live status",
       .data = ObjectOf({{"interfaces", ArrayOf(InterfaceView())},
                         {"os", StringOneOf({"debian", "ubuntu", "ubuntu-netplan"}), "How the host configures its network"}})},
      {.operation_id = "networkingIfaceGet", .tag = kTag,
       .summary = "Get interface details",
       .description = "Returns a single interface configuration by name.",
       .parameters = {kInterfaceName},
       .ok = "Interface configuration with its live state", .data = InterfaceView(),
       .errors = {{404, "Interface not found"}}},
      {.operation_id = "networkingIfaceEdit", .tag = kTag,
       .summary = "Update an interface",
       .description = "Updates interface configuration. Requires Apply to take effect.",
       .parameters = {kInterfaceName},
       .body = InterfaceConfig(),
       .ok = "Updated interface", .data = Confirmation("updated"),
       .errors = {{400, "Validation error"}, {500, "Could not write the interfaces file"}}},
      // Deleting changes the interfaces file, so it is guarded by the write
      // permission: networking has no delete action.
      {.operation_id = "networkingIfaceDelete", .tag = kTag,
       .summary = "Delete an interface",
       .description = "Removes a VLAN or alias interface from config and live system.",
       .parameters = {kInterfaceName},
       .ok = "Interface deleted", .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete (protected or not found)"}, {500, "Could not write the interfaces file"}}},
      {.operation_id = "networkingIfaceAdd", .tag = kTag,
       .summary = "Add a new interface",
       .description = "Creates a new interface (Ethernet IP, Alias, or VLAN). VLAN names are auto-generated as "
                      "parent.vlanid. Requires Apply to take effect.",
       .body = InterfaceConfig(),
       .ok = "Interface created", .data = Confirmation("created"),
       .errors = {{400, "Validation error (duplicate name, invalid type)"}, {500, "Could not write the interfaces file"}}},
      {.operation_id = "networkingRoutes", .tag = kTag,
       .summary = "List routing table",
       .description = "Returns the live system routing table (ip route show).",
       .ok = "Array of routes", .data = ArrayOf(Route()),
       .errors = {{500, "Cannot read routes"}}},
      {.operation_id = "networkingRouteAdd", .tag = kTag,
       .summary = "Add a static route",
       .description = "Adds a route to the live system and persists it in the interfaces config file. Applied "
                      "immediately — no Apply/Confirm needed.",
       .body = Route(),
       .ok = "Route created", .data = Confirmation("created"),
       .errors = {{400, "Validation error (invalid CIDR, missing gateway), or \"Route add failed: \" and the words of ip"},
                  {500, "The route could not be added"}}},
      {.operation_id = "networkingRouteDelete", .tag = kTag,
       .summary = "Delete a static route",
       .description = "Removes a route from the live system and from the interfaces config file. Cannot delete "
                      "default or kernel routes.",
       .body = RouteDeleteRequest(),
       .ok = "Route deleted", .data = Confirmation("deleted"),
       .errors = {{400, "Cannot delete (default/kernel route or not found)"}, {500, "The route could not be removed"}}},
      {.operation_id = "networkingApply", .tag = kTag,
       .summary = "Apply interface configuration",
       .description = "Runs ifdown/ifup to apply the interfaces config file. Starts a 45-second rollback timer — if "
                      "not confirmed, changes are automatically reverted. Only applies to interfaces; routes are "
                      "applied immediately.",
       .ok = "Apply started",
       .data = ObjectOf({{"output", TypeOnly("string"), "Apply script output"},
                         {"timeout", TypeOnly("integer"), "Rollback timeout in seconds"}}),
       .errors = {{400, "The host is configured by netplan"},
                  {500, "Apply failed, or no backup of the interfaces file could be taken (none exists)"}}},
      {.operation_id = "networkingConfirm", .tag = kTag,
       .summary = "Confirm applied configuration",
       .description = "Confirms the applied interface configuration, cancelling the rollback timer. Also triggers an "
                      "automatic system reload to restore firewall/VPN/tc rules.",
       .ok = "Configuration confirmed", .data = Confirmation("confirmed"),
       .errors = {{400, "No pending config to confirm"}}},
      {.operation_id = "networkingRevert", .tag = kTag,
       .summary = "Revert to previous configuration",
       .description = "Manually reverts to the backup taken before changes. Restores the config file and re-applies "
                      "it.",
       .ok = "Configuration reverted", .data = Confirmation("reverted"),
       .errors = {{400, "No pending apply to revert"}}},
      {.operation_id = "networkingRollbackStatus",
       .tag = kTag,
       .summary = "Get rollback timer status",
       .description = "Returns the current state of the rollback timer (active, remaining seconds, confirmed).",
       .ok = "Rollback status",
       .data = ObjectOf({
           {"active", TypeOnly("boolean"), "Whether a rollback timer is active"},
           {"timeout", TypeOnly("integer"), "Total timeout in seconds"},
           {"confirmed", TypeOnly("boolean"), "Whether the config has been confirmed"},
           {"remaining_seconds", TypeOnly("integer"), "Seconds remaining before auto-rollback"},
       })},
  }));
}

}  // namespace corvatel::web::openapi
