// Reference entries of the VPN network routes: the network records, their
// clients and free addresses, bandwidth, dumps, the network's own firewall
// rules, traffic control, port forwards, protocol facts, server keys, pushed
// routes and traffic statistics.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Stands first in the parameter list of each row that works on a single network. The texts carry
// no parameter name, so their order has to follow the order of the parameters in the path.
constexpr std::string_view kNetworkName = "Network name";
// Used by the rows that list and add firewall rules. The delete row writes a shorter text of its
// own, so a new rule type has to be added here and in the description of the list row, but does
// not show up there.
constexpr std::string_view kRuleType = "Rule type: filter, nat, dnat, or mangle";

// The answer of networkWireguardInfo for one network. Unlike OpenvpnInfo and Ikev2Info it has no
// running field, so enabled is the only state it reports.
Json WireguardInfo() {
  // The port is a string here but an integer in OpenvpnInfo. A client that reads both answers has
  // to convert one of them, and changing the type on one side alters the published contract.
  return ObjectOf({
      {"enabled", TypeOnly("boolean")},
      {"public_key", TypeOnly("string")},
      {"port", TypeOnly("string")},
      {"online_count", TypeOnly("integer")},
  });
}

// The network's WireGuard link as `wg show` lists it; a network without a
// link has "error" in both.
Json OnlineLink() {
  // Both fields have to be strings, the port too, because the word "error" can stand in place of
  // either value. An integer port could not express a network without a link.
  return ObjectOf({{"public_key", TypeOnly("string")}, {"port", TypeOnly("string")}});
}

// One day of one network. networkTrafficStatistics wraps it in an array, so the year and month
// chosen in the path give a list of such days and not a single total.
Json NetworkDayTraffic() {
  // The counts are plain bytes with no unit scaling, so a day with one mebibyte downloaded reads
  // as 1048576. The date is a string, as JSON has no date type, and its year-first form sorts
  // correctly as text.
  return ObjectOf({
      {"date", TypeOnly("string"), "YYYY-MM-DD"},
      {"traffic_download", TypeOnly("integer"), "Bytes downloaded that day"},
      {"traffic_upload", TypeOnly("integer"), "Bytes uploaded that day"},
  });
}

// Every route below /network/{name} but the key derivation looks the
// network up first, and answers 404 for a name that is not stored.
std::vector<ApiEntryRow> LookingUpTheNetwork(std::vector<ApiEntryRow> rows) {
  // The loop variable is a non-const reference because a row gets its extra answer in place. With
  // a copy, the 404 would be added to a temporary row and lost.
  for (ApiEntryRow& row : rows) {
    // The test compares the path template, braces included, and not a real network name:
    // /network/{name}/clients passes, while /network alone does not. The path must be filled in
    // before this point, since an empty one fails the test and the row is skipped without any
    // error. The key derivation is left out by its exact operation id, so renaming that operation
    // without changing this line would give it a 404.
    if (!row.path.starts_with("/network/{name}") || row.operation_id == "networkWireguardDerivePublicKey") continue;
    // Declared inside the loop so that it starts as false for each row. Outside it, the first row
    // with a 404 of its own would stop all later rows from getting one.
    bool has404 = false;
    // Goes through all the errors and keeps a hit once found, so the place of the 404 in the list
    // does not matter. A row without errors leaves the flag false and gets the answer below.
    for (const ErrorAnswer& error : row.errors) has404 = has404 || error.code == 404;
    // A row that brings its own 404 keeps its own words, and the code is not listed twice:
    // networkGet stays at one 404. The row networkEdit, written with 400 and 500, ends up with
    // 400, 500 and 404, so the new answer is appended and not sorted in.
    if (!has404) row.errors.push_back({404, "Network not found"});
  }
  // The rows came in by value, so they belong to this function and are moved out on return. The
  // caller must use the returned list, since the one it passed in is not changed.
  return rows;
}

// The answer of networkOpenvpnInfo. It describes one network's own OpenVPN process, which is why
// the interface, port and protocol are part of it.
Json OpenvpnInfo() {
  // Here enabled and running are separate fields, so an answer can show a network that has OpenVPN
  // switched on while its process is not up.
  return ObjectOf({
      {"enabled", TypeOnly("boolean")},
      {"running", TypeOnly("boolean")},
      {"interface", TypeOnly("string")},
      {"port", TypeOnly("integer")},
      {"proto", TypeOnly("string")},
      {"online_count", TypeOnly("integer")},
  });
}

// The answer of networkIkev2Info. It has no interface or port, as the IKEv2 service is configured
// globally, and its rows in entries_ikev2.cpp speak of ports 500 and 4500 for the whole host.
Json Ikev2Info() {
  // The three names match those in OpenvpnInfo, so a client can read the state and the online
  // count of both protocols in the same way.
  return ObjectOf({
      {"enabled", TypeOnly("boolean")},
      {"running", TypeOnly("boolean")},
      {"online_count", TypeOnly("integer")},
  });
}

}  // namespace

// The rows pass through three steps, from the inside out: Documented, then LookingUpTheNetwork,
// then ExpandEntries, which gives the Json returned here. The order matters. The rows below set no
// path, yet LookingUpTheNetwork decides by path, so Documented has to come before it; and the 404
// answers have to be in the rows before ExpandEntries turns them into the result.
Json buildPathsNetwork() {
  // A view of a literal, so it stays valid in the rows after this function returns. The tag is the
  // singular "Network", distinct from the "Networking" tag of the host's own interfaces, and the
  // two groups would run together if they were made equal.
  constexpr std::string_view kTag = "Network";
  // A new row below /network/{name} needs no 404 of its own unless it wants other words. Query
  // parameters do not fit the positional path texts, so they are written out in extra_parameters:
  // limit=5 asks for the five lowest free addresses, and 0 is below the minimum of 1 and answers
  // 400. The position parameter leaves out "required", which OpenAPI reads as false. A WireGuard
  // key is 32 bytes, and base64 turns each started group of 3 bytes into 4 characters, so 11
  // groups give the 44 characters named in the key derivation.
  return ExpandEntries(LookingUpTheNetwork(Documented({
      {.operation_id = "networkList",
       .tag = kTag,
       .summary = "List all networks",
       .description = "Returns a map of all VPN networks keyed by name.",
       .ok = "Map of networks",
       .data = MapOf(SchemaRef("Network"))},
      {.operation_id = "networkAdd",
       .tag = kTag,
       .summary = "Create a new network",
       .description = "Creates a new VPN network with subnet, DNS, and protocol configuration. WireGuard keys are "
                      "auto-generated.",
       .body = SchemaRef("Network"),
       .ok = "Created network",
       .data = SchemaRef("Network"),
       .errors = {{400, "Validation error (duplicate name, invalid subnet, port conflict)"},
                  {500, "Could not save the network"}}},
      {.operation_id = "networkSuggested",
       .tag = kTag,
       .summary = "Get suggested network parameters",
       .description = "Returns suggested values for creating a new network: next available subnet, port numbers, "
                      "and external IP.",
       .ok = "Suggested network parameters",
       .data = SchemaRef("Network")},
      {.operation_id = "networkOnline",
       .tag = kTag,
       .summary = "Get all online peers across networks",
       .description = "Returns online peer information for all networks and all protocols.",
       .ok = "Each network's WireGuard link, keyed by network name",
       .data = MapOf(ArrayOf(OnlineLink()))},
      {.operation_id = "networkGet",
       .tag = kTag,
       .summary = "Get a network",
       .description = "Returns a single network by name with all configuration including protocol settings.",
       .parameters = {kNetworkName},
       .ok = "Network details",
       .data = SchemaRef("Network"),
       .errors = {{404, "Network not found"}}},
      {.operation_id = "networkEdit",
       .tag = kTag,
       .summary = "Update a network",
       .description = "Updates network configuration. Protocols can be enabled/disabled. Name cannot be changed.",
       .parameters = {kNetworkName},
       .body = SchemaRef("Network"),
       .ok = "Updated network",
       .data = SchemaRef("Network"),
       .errors = {{400, "Validation error"}, {500, "Could not save the network"}}},
      {.operation_id = "networkDelete",
       .tag = kTag,
       .summary = "Delete a network",
       .description = "Deletes a network. The network must have no clients (delete them first). Tears down protocol "
                      "interfaces and firewall rules.",
       .parameters = {kNetworkName},
       .ok = "Deletion confirmation",
       .data = Confirmation("success"),
       .errors = {{400, "Cannot delete"}, {500, "Could not save the change"}}},
      {.operation_id = "networkClients",
       .tag = kTag,
       .summary = "List clients in a network",
       .description = "Returns the list of all clients belonging to the specified network, in name order.",
       .parameters = {kNetworkName},
       .ok = "List of clients",
       .data = ArrayOf(SchemaRef("Client"))},
      {.operation_id = "networkAvailableIPs",
       .tag = kTag,
       .summary = "Get available IP addresses",
       .description = "Returns a list of available IPv4 addresses in the network subnet, lowest first.",
       .parameters = {kNetworkName},
       .ok = "Array of available IPs",
       .data = ArrayOf(TypeOnly("string")),
       .errors = {{400, "Invalid query parameter: limit out of bounds"}},
       .extra_parameters = {Json{{"name", "limit"},
                                 {"in", "query"},
                                 {"required", false},
                                 {"description", "Only the lowest this many addresses (1 or more); all when missing"},
                                 {"schema", Json{{"type", "integer"}, {"minimum", 1}}}}}},
      {.operation_id = "networkSetBandwidth",
       .tag = kTag,
       .summary = "Apply network bandwidth to all clients",
       .description = "Applies the network's current b_download/b_upload values to all clients in the network.",
       .parameters = {kNetworkName},
       .ok = "Network with updated clients",
       .data = SchemaRef("Network"),
       .errors = {{500, "A client's file or limits could not be written or applied"}}},
      {.operation_id = "networkDump",
       .tag = kTag,
       .summary = "Dump network configuration",
       .description = "Returns raw network configuration dump for debugging.",
       .parameters = {kNetworkName},
       .ok = "Network dump data",
       .data = MapOf(TypeOnly("string"))},
      {.operation_id = "networkFirewallRules",
       .tag = kTag,
       .summary = "Get per-network firewall rules",
       .description = "Returns firewall rules for the specified network and type (filter, nat, dnat, mangle).",
       .parameters = {kNetworkName, kRuleType},
       .ok = "Array of firewall rules",
       .data = ArrayOf(SchemaRef("NetworkFirewallRule")),
       .errors = {{400, "Invalid rule type"}}},
      {.operation_id = "networkFirewallRuleAdd",
       .tag = kTag,
       .summary = "Add per-network firewall rule",
       .description = "Adds a firewall rule to the specified network and type.",
       .parameters = {kNetworkName, kRuleType},
       .body = SchemaRef("NetworkFirewallRule"),
       .ok = "Rule added",
       .data = Confirmation("success"),
       .errors = {{400, "Validation error"}, {500, "Could not save the rule"}},
       .extra_parameters = {Json{{"name", "position"},
                                 {"in", "query"},
                                 {"description", "top: before the auto-generated rules"},
                                 {"schema", StringOneOf({"top"})}}}},
      {.operation_id = "networkFirewallRuleDelete",
       .tag = kTag,
       .summary = "Delete per-network firewall rule",
       .description = "Deletes a firewall rule by name from the specified network.",
       .parameters = {kNetworkName, "Rule type", "Rule name"},
       .ok = "Rule deleted",
       .data = Confirmation("deleted"),
       .errors = {{400, "Rule not found"}, {500, "Could not save the change"}}},
      {.operation_id = "networkFirewallReload",
       .tag = kTag,
       .summary = "Reload per-network firewall",
       .description = "Re-applies all firewall rules for the specified network.",
       .parameters = {kNetworkName},
       .ok = "Firewall reloaded",
       .data = Confirmation("reloaded"),
       .errors = {{500, "The rules could not be applied"}}},
      {.operation_id = "networkTrafficControl",
       .tag = kTag,
       .summary = "Get network traffic control (tc) status",
       .description = "Returns current tc qdisc/class/filter rules for the network interfaces.",
       .parameters = {kNetworkName},
       .ok = "The tc classes as text",
       .data = TypeOnly("string")},
      {.operation_id = "networkPortForwarding",
       .tag = kTag,
       .summary = "List port forwarding rules",
       .description = "Returns all port forwarding (DNAT) rules for the network.",
       .parameters = {kNetworkName},
       .ok = "Map of port forwarding rules",
       .data = MapOf(SchemaRef("PortForwarding"))},
      {.operation_id = "networkPortForwardingAdd",
       .tag = kTag,
       .summary = "Add port forwarding rule",
       .description = "Creates a new port forwarding (DNAT) rule for the network.",
       .parameters = {kNetworkName},
       .body = SchemaRef("PortForwarding"),
       .ok = "Updated port forwarding map",
       .data = MapOf(SchemaRef("PortForwarding")),
       .errors = {{400, "Validation error (invalid port, protocol, or client)"}, {500, "Could not save the network"}}},
      {.operation_id = "networkPortForwardingDelete",
       .tag = kTag,
       .summary = "Delete port forwarding rule",
       .description = "Deletes a port forwarding rule by destination port and protocol.",
       .parameters = {kNetworkName, "Destination port number", "Protocol: tcp, udp, or both"},
       .ok = "Rule deleted",
       .data = Confirmation("deleted"),
       .errors = {{400, "Invalid destination port"},
                  {404, "Port forwarding rule not found"},
                  {500, "Could not save the network"}}},
      {.operation_id = "networkWireguardInfo",
       .tag = kTag,
       .summary = "Get network WireGuard info",
       .description = "Returns WireGuard interface status, public key, port, and online peer count for the network.",
       .parameters = {kNetworkName},
       .ok = "WireGuard info",
       .data = WireguardInfo()},
      {.operation_id = "networkOpenvpnInfo",
       .tag = kTag,
       .summary = "Get network OpenVPN info",
       .description = "Returns OpenVPN process status, interface, port, protocol, and online count for the network.",
       .parameters = {kNetworkName},
       .ok = "OpenVPN info",
       .data = OpenvpnInfo()},
      {.operation_id = "networkIkev2Info",
       .tag = kTag,
       .summary = "Get network IKEv2 info",
       .description = "Returns IKEv2 (strongSwan) status and online peer count for the network.",
       .parameters = {kNetworkName},
       .ok = "IKEv2 info",
       .data = Ikev2Info()},
      {.operation_id = "networkWireguardRegenerateKeys",
       .tag = kTag,
       .summary = "Regenerate network WireGuard keys",
       .description = "Generates a new WireGuard private/public key pair for the network server interface and "
                      "sets it on the network's link where it stands; no other link is touched.",
       .parameters = {kNetworkName},
       .ok = "Network with new keys",
       .data = SchemaRef("Network"),
       .errors = {{400, "WireGuard not enabled"},
                  {404, "Network not found"},
                  {500, "No key pair could be made, or the link did not take it"}}},
      {.operation_id = "networkWireguardDerivePublicKey",
       .tag = kTag,
       .summary = "Derive WireGuard public key from private key",
       .description = "Takes a WireGuard private key and returns the derived public key. Useful for manual key "
                      "management.",
       .parameters = {kNetworkName},
       .body =
           ObjectOf({{"private_key", TypeOnly("string"), "WireGuard private key (44-char base64)"}}, {"private_key"}),
       .ok = "Derived public key",
       .data = ObjectOf({{"public_key", TypeOnly("string"), "Derived WireGuard public key"}}),
       .errors = {{400, "Invalid private key format (field wg_private_key, the console's input)"}}},
      {.operation_id = "networkRoutes",
       .tag = kTag,
       .summary = "List network routes",
       .description = "Returns all custom routes configured for the network. These routes are pushed to VPN "
                      "clients.",
       .parameters = {kNetworkName},
       .ok = "Array of routes",
       .data = ArrayOf(SchemaRef("NetworkRoute"))},
      {.operation_id = "networkRouteAdd",
       .tag = kTag,
       .summary = "Add a route",
       .description = "Adds a custom route to the network. The route will be pushed to all VPN clients and applied "
                      "to firewall rules.",
       .parameters = {kNetworkName},
       .body = SchemaRef("NetworkRoute"),
       .ok = "Updated routes array",
       .data = ArrayOf(SchemaRef("NetworkRoute")),
       .errors = {{400, "Invalid CIDR or duplicate route"}, {500, "Could not save the network"}}},
      // The route takes the rest of the path as its destination; OpenAPI has
      // no such parameter, so it stands as an ordinary one.
      {.operation_id = "networkRouteDelete",
       .tag = kTag,
       .summary = "Delete a route",
       .description = "Deletes a route by destination CIDR.",
       .parameters = {kNetworkName, "Route destination CIDR (URL-encoded, e.g. 192.168.1.0%2F24)"},
       .ok = "Route deleted",
       .data = Confirmation("deleted"),
       .errors = {{400, "Route not found"}, {500, "Could not save the network"}}},
      {.operation_id = "networkTrafficAvailable",
       .tag = kTag,
       .summary = "Get available traffic statistics periods",
       .description = "Returns a list of year/month periods with available traffic statistics for the network.",
       .parameters = {kNetworkName},
       .ok = "Available periods",
       .data = ArrayOf(SchemaRef("TrafficPeriod"))},
      {.operation_id = "networkTrafficStatistics",
       .tag = kTag,
       .summary = "Get network traffic statistics",
       .description = "Returns aggregated traffic statistics for the network for the specified year and month.",
       .parameters = {kNetworkName, "Year (e.g. 2024)", "Month (1-12)"},
       .ok = "Traffic per day of the month",
       .data = ArrayOf(NetworkDayTraffic()),
       .errors = {{400, "Wrong year or month"}}},
  })));
}

}  // namespace corvatel::web::openapi
