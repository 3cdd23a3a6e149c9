// Reference entries of the client routes: the client records, suggestions
// and online status, and per client its configuration, one-time link, rules,
// traffic, profiles, OpenVPN certificate and WireGuard keys.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Builds the OpenAPI path entries of the client routes as one Json value. buildPathsClient writes
// the rows, Documented takes them first, LookingUpTheClient adds the shared 404, and ExpandEntries
// turns the result into the returned Json. The 404 step has to sit between the other two: it reads
// a path and method that the rows here leave unset, and it changes error lists that must be
// complete before they are expanded. The small functions above the builder supply schemas and
// query parameters too long to write inside a row, while named schemas such as Client are referred
// to through SchemaRef. Nothing is kept between calls.
Json ClientDayTraffic() {
  return ObjectOf({
      {"account", TypeOnly("string"), "Client name"},
      {"date", TypeOnly("string"), "YYYY-MM-DD"},
      {"traffic_download", TypeOnly("integer"), "Bytes downloaded that day"},
      {"traffic_upload", TypeOnly("integer"), "Bytes uploaded that day"},
  });
}

// One connected client of any protocol; the counters a protocol does not
// keep are left out.
Json OnlineClient() {
  // StringOneOf limits protocol to these three exact spellings, so a further protocol has to be
  // added here as well as in the clientsOnline description. The transfer counters are strings,
  // unlike the integer byte counts of ClientDayTraffic, so a reader of the answer cannot add them
  // up as numbers.
  return ObjectOf({
      {"name", TypeOnly("string")},
      {"network", TypeOnly("string")},
      {"protocol", StringOneOf({"WireGuard", "OpenVPN", "IKEv2"})},
      {"ip", TypeOnly("string"), "Address inside the VPN"},
      {"endpoint", TypeOnly("string"), "The client's public address"},
      {"latest_handshake", TypeOnly("string")},
      {"uptime", TypeOnly("string")},
      {"transfer_rx", TypeOnly("string")},
      {"transfer_tx", TypeOnly("string")},
  });
}

// One page of the client list.
Json ClientListPage() {
  // The two counts differ once a search is given. With 120 clients of which the search keeps 30,
  // start 25 and length 25 give total 120, filtered 30 and only 5 clients, those at positions 25
  // to 29. A pager therefore has to work from filtered, not total. The second argument names the
  // keys apart from their schemas, so a new key has to be considered in both places.
  return ObjectOf({{"total", TypeOnly("integer"), "Clients in the list"},
                   {"filtered", TypeOnly("integer"), "Clients the search keeps"},
                   {"clients", ArrayOf(SchemaRef("Client")), "The page, at most length clients"}},
                  {"total", "filtered", "clients"});
}

// Makes one OpenAPI parameter object. The place is fixed to the query string and required to
// false, so this helper does not suit path parameters or a query parameter that must be given. The
// schema is taken by value and moved in, which lets callers pass a temporary without a second
// copy.
Json QueryParameter(std::string_view name, std::string_view description, Json schema) {
  return Json{{"name", name},
              {"in", "query"},
              {"required", false},
              {"description", description},
              {"schema", std::move(schema)}};
}

// The limits stand twice, in the text for readers and in the schema for tools, and both must
// change together: 1000 for length, 200 for search. The default of 25 and the column names of
// order are only in the text, as the schema of order is a plain string. For example, start=50 with
// length=25 asks for the 51st to the 75th client, and order=status,name:desc sorts by status and
// puts equal ones in descending name order.
std::vector<Json> ClientListParameters() {
  return {
      QueryParameter("start", "The page's first client, counted from 0 in the searched and ordered list",
                     Json{{"type", "integer"}, {"minimum", 0}}),
      QueryParameter("length", "At most this many clients: 1 to 1000, 25 when missing",
                     Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}),
      QueryParameter("search", "The search text, at most 200 characters", Json{{"type", "string"}, {"maxLength", 200}}),
      QueryParameter("order",
                     "Columns to order by, first first, separated by commas: name, username, network_name, ipv4, "
                     "wireguard, openvpn, ikev2, status or bandwidth, each optionally followed by :asc or :desc; "
                     "clients that compare equal keep name order",
                     TypeOnly("string")),
  };
}

// Every route below /client/{name} looks the client up first, and answers
// 404 for a name that is not stored.
std::vector<ApiEntryRow> LookingUpTheClient(std::vector<ApiEntryRow> rows) {
  // The reference must not be const or a copy: the loop appends to the error list of the row
  // itself, and a change to a copy would be lost.
  for (ApiEntryRow& row : rows) {
    // The prefix test also matches the bare /client/{name}, not just the routes below it. DELETE
    // is skipped because clientDelete already reports an unknown client under 400, and a 404
    // beside it would document two answers for the same case.
    if (!row.path.starts_with("/client/{name}") || row.method == "DELETE") continue;
    // The flag starts afresh for each row. Declared outside the loop, the first row with its own
    // 404 would keep the answer from every later one.
    bool has404 = false;
    // Once true, the flag stays true whatever codes follow. For clientOtl, which lists 400, 404
    // and 500, it goes false, true, true.
    for (const ErrorAnswer& error : row.errors) has404 = has404 || error.code == 404;
    // Rows that already list a 404 keep their own text and do not get a second one. The addition
    // goes last, so clientConfigText ends up with 400 and then 404, and a row without errors, such
    // as clientDump, gets this as its first.
    if (!has404) row.errors.push_back({404, "Client not found"});
  }
  // Returning a parameter taken by value moves it out, so the rows are not copied on their way to
  // ExpandEntries.
  return rows;
}

}  // namespace

// A new operation is added as one more row. Its own refusals go into errors, but the 404 of an
// unknown client may be left out below /client/{name}, since LookingUpTheClient supplies it.
Json buildPathsClient() {
  constexpr std::string_view kTag = "Client";
  // This is the description of a path parameter, not its name. Where a route has several, the
  // texts stand in order, as in clientTrafficStatistics with client, year and month.
  constexpr std::string_view kClientName = "Client name";
  return ExpandEntries(LookingUpTheClient(Documented({
      {.operation_id = "clientList",
       .tag = kTag,
       .summary = "List all clients",
       .description = "Without query parameters, returns the list of all VPN clients across all networks, in "
                      "name order. With any of start, length, search or order, returns one page of that list "
                      "instead: an object with the number of clients (total), the number the search keeps "
                      "(filtered) and the page's clients (clients). The search text is cut into words at blanks "
                      "(a double-quoted phrase is one word); a client is kept when every word occurs, ignoring "
                      "case, in its name, username, network, IPv4 address, protocol flags (true/false), status or "
                      "bandwidth text (such as \"10M / \u221e\"); a word starting with ! must not occur.",
       .ok = "List of clients, or one page of it",
       .data = Json{{"oneOf", Json::array({ArrayOf(SchemaRef("Client")), ClientListPage()})}},
       .errors = {{400, "Invalid query parameter: start, length, search or order out of bounds"}},
       .extra_parameters = ClientListParameters()},
      {.operation_id = "clientAdd",
       .tag = kTag,
       .summary = "Create a new client",
       .description = "Creates a new VPN client in a network. WireGuard keys are auto-generated. IKEv2/OpenVPN certs "
                      "are auto-provisioned.",
       .body = SchemaRef("Client"),
       .ok = "Created client",
       .data = SchemaRef("Client"),
       .errors = {{400, "Validation error (duplicate name, invalid IP, network full)"},
                  {500, "Could not save the client"}}},
      // A suggestion is the first step of creating a client, hence the write
      // permission on a read.
      {.operation_id = "clientSuggested",
       .tag = kTag,
       .summary = "Get suggested client parameters",
       .description = "Returns suggested values for creating a new client: next available name, username, "
                      "password.",
       .ok = "Suggested parameters",
       .data = ObjectOf({
           {"name", TypeOnly("string"), "Suggested client name"},
           {"username", TypeOnly("string"), "Suggested username"},
           {"password", TypeOnly("string"), "Generated password"},
       })},
      {.operation_id = "clientsOnline",
       .tag = kTag,
       .summary = "Get all online clients",
       .description = "Returns online status for all clients across all protocols (WireGuard, OpenVPN, IKEv2).",
       .ok = "Connected clients of every protocol",
       .data = ArrayOf(OnlineClient())},
      {.operation_id = "clientGet",
       .tag = kTag,
       .summary = "Get a client",
       .description = "Returns a single client by name with all protocol configurations.",
       .parameters = {kClientName},
       .ok = "Client details",
       .data = SchemaRef("Client"),
       .errors = {{404, "Client not found"}}},
      {.operation_id = "clientEdit",
       .tag = kTag,
       .summary = "Update a client",
       .description = "Updates client configuration (status, bandwidth, IP, credentials). Name cannot be changed.",
       .parameters = {kClientName},
       .body = SchemaRef("Client"),
       .ok = "Updated client",
       .data = SchemaRef("Client"),
       .errors = {{400, "Validation error"}, {500, "Could not save the client"}}},
      {.operation_id = "clientDelete",
       .tag = kTag,
       .summary = "Delete a client",
       .description = "Deletes a client and removes its WireGuard peer, OpenVPN/IKEv2 certificates.",
       .parameters = {kClientName},
       .ok = "Deletion confirmation",
       .data = Confirmation("success"),
       .errors = {{400, "Cannot delete (no such client)"}, {500, "Could not save the change"}}},
      {.operation_id = "clientConfigText",
       .tag = kTag,
       .summary = "Get WireGuard client configuration (text)",
       .description = "Returns the WireGuard client configuration file content as text.",
       .parameters = {kClientName},
       .ok = "WireGuard config text",
       .data = TypeOnly("string"),
       .errors = {{400, "No server address: the host has no public IPv4 address and the network names no VPN domain"}}},
      {.operation_id = "clientConfigQR",
       .tag = kTag,
       .summary = "Get WireGuard client configuration (QR code)",
       .description = "Returns a base64-encoded PNG QR code of the WireGuard configuration.",
       .parameters = {kClientName},
       .ok = "Base64-encoded QR code PNG",
       .data = TypeOnly("string"),
       .errors = {{400, "No server address: the host has no public IPv4 address and the network names no VPN domain"}}},
      {.operation_id = "clientOtl",
       .tag = kTag,
       .summary = "Create client one-time link",
       .description = "Makes a new one-time link to the client's profiles and returns its key (80 hexadecimal "
                      "digits); the public page is /otl/ followed by the key, and the link ends after the lifetime "
                      "of the OTL configuration. Every call makes a new link. The link opens only this client: "
                      "it ends when the client is deleted, and opens nothing while the client is disabled or "
                      "once its password or WireGuard keys change.",
       .parameters = {kClientName},
       .ok = "The new link's key",
       .data = TypeOnly("string"),
       .errors = {{400, "The client is disabled: enable it before making a one-time link"},
                  {404, "Client not found"},
                  {500, "Could not save the one-time link list"}}},
      {.operation_id = "clientFirewallMangle",
       .tag = kTag,
       .summary = "Get client mangle rules",
       .description = "Returns iptables mangle rules associated with this client.",
       .parameters = {kClientName},
       .ok = "The client's mangle rules as iptables lists them",
       .data = TypeOnly("string")},
      {.operation_id = "clientTrafficControl",
       .tag = kTag,
       .summary = "Get client traffic control status",
       .description = "Returns tc qdisc/class/filter rules for the client.",
       .parameters = {kClientName},
       .ok = "The client's tc classes as text",
       .data = TypeOnly("string")},
      {.operation_id = "clientDump",
       .tag = kTag,
       .summary = "Dump client configuration",
       .description = "Returns raw client configuration dump for debugging.",
       .parameters = {kClientName},
       .ok = "Client dump",
       .data = MapOf(TypeOnly("string"))},
      {.operation_id = "clientTrafficAvailable",
       .tag = kTag,
       .summary = "Get available traffic statistics periods",
       .description = "Returns year/month periods with available traffic statistics for the client.",
       .parameters = {kClientName},
       .ok = "Available periods",
       .data = ArrayOf(SchemaRef("TrafficPeriod"))},
      {.operation_id = "clientTrafficStatistics",
       .tag = kTag,
       .summary = "Get client traffic statistics",
       .description = "Returns traffic statistics for the client for the specified year and month.",
       .parameters = {kClientName, "Year (e.g. 2024)", "Month (1-12)"},
       .ok = "Traffic per day of the month",
       .data = ArrayOf(ClientDayTraffic()),
       .errors = {{400, "Wrong year or month"}}},
      {.operation_id = "clientWireguardProfile",
       .tag = kTag,
       .summary = "Download WireGuard profile",
       .description = "Returns the WireGuard configuration file for the client. Same as /client/{name}/config/text.",
       .parameters = {kClientName},
       .ok = "WireGuard config text",
       .data = TypeOnly("string"),
       .errors = {{400, "No server address: the host has no public IPv4 address and the network names no VPN domain"}}},
      {.operation_id = "clientOpenvpnProfile",
       .tag = kTag,
       .summary = "Download OpenVPN profile",
       .description = "Returns the OpenVPN .ovpn configuration file for the client.",
       .parameters = {kClientName},
       .ok = "OpenVPN .ovpn config text",
       .data = ObjectOf({{"profile", TypeOnly("string"), "The .ovpn profile"}}),
       .errors = {{400, "OpenVPN not set up or not enabled for the client's network, or no server address (the "
                        "host has no public IPv4 address and the network names no VPN domain)"},
                  {500, "A stored certificate or key does not read as its kind: no profile is made"}}},
      {.operation_id = "clientOpenvpnRegenerate",
       .tag = kTag,
       .summary = "Regenerate OpenVPN certificate",
       .description = "Regenerates the OpenVPN client certificate and key. A client deleted while this runs is "
                      "not found, and no certificate of its name stays valid.",
       .parameters = {kClientName},
       .ok = "Certificate regenerated",
       .data = Confirmation("Certificate regenerated"),
       .errors = {{400, "OpenVPN not enabled"},
                  {404, "Client not found"},
                  {500, "The certificate could not be issued, or the server not reloaded"}}},
      {.operation_id = "clientWireguardRegenerateKeys",
       .tag = kTag,
       .summary = "Regenerate client WireGuard keys",
       .description = "Generates a new WireGuard private/public key pair for the client and makes it the client's "
                      "peer in place of the old one; no other peer or link is touched.",
       .parameters = {kClientName},
       .ok = "New key pair",
       .data = SchemaRef("WireGuardKeys"),
       .errors =
           {{400, "WireGuard not enabled for client"}, {404, "Client not found"}, {500, "Could not save the keys"}}},
      {.operation_id = "clientWireguardKeys",
       .tag = kTag,
       .summary = "Get client WireGuard keys",
       .description = "Returns the WireGuard private and public key pair for the client.",
       .parameters = {kClientName},
       .ok = "Key pair",
       .data = SchemaRef("WireGuardKeys"),
       .errors = {{404, "Client not found"}}},
      {.operation_id = "clientWireguardUpdateKeys",
       .tag = kTag,
       .summary = "Update client WireGuard keys manually",
       .description = "Sets custom WireGuard private and public keys for the client. Both keys must be valid 44-char "
                      "base64 and the public key must match the private key.",
       .parameters = {kClientName},
       .body = ObjectOf({{"private_key", TypeOnly("string"), "WireGuard private key (44-char base64)"},
                         {"public_key", TypeOnly("string"), "WireGuard public key (44-char base64)"}},
                        {"private_key", "public_key"}),
       .ok = "Updated key pair",
       .data = SchemaRef("WireGuardKeys"),
       .errors = {{400, "Invalid key format or keys don't match"},
                  {404, "Client not found"},
                  {500, "Could not save the keys"}}},
      {.operation_id = "clientIkev2Profile",
       .tag = kTag,
       .summary = "Download IKEv2 profile",
       .description = "Returns the client's IKEv2 profile for strongSwan's client apps: the JSON text of a "
                      ".sswan file, as the answer's data. Its uuid is the same on every download for the same "
                      "client, so importing it again replaces the connection instead of adding a second one.",
       .parameters = {kClientName},
       .ok = "IKEv2 profile text (the JSON of a .sswan profile)",
       .data = TypeOnly("string"),
       .errors = {{500, "The stored CA certificate does not read as a certificate: no profile is made"}}},
  })));
}

}  // namespace corvatel::web::openapi
