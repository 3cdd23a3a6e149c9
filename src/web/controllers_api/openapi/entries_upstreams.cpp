// Reference entries of the upstream routes: the egress choices of networks
// and the WireGuard upstream tunnels with their key-pair and import helpers.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

// Builds the rows for two views of the egress side. upstreamList gives the choices a network can
// pick from, system addresses and tunnels together, as Upstream records. The wgUpstream rows
// manage the tunnels alone. They use two schemas: WgUpstream is the configuration that add, edit
// and import deal in, and WgUpstreamStatus is what the reads answer, with the live connection
// state. Import only parses the text and hands the fields back; storing them takes a separate
// wgUpstreamAdd.
Json buildPathsUpstream() {
  constexpr std::string_view kTag = "Upstreams";
  // Describes the single parameter of the six rows that address one tunnel: get, edit, delete,
  // connect, disconnect and status. The parameters list holds descriptions only, not parameter
  // names, so its entries have nothing but their position to tell them apart.
  constexpr std::string_view kUpstreamName = "Upstream name";
  // The rows with kSuccessOnly set no data, and the two belong together: a row that gains a data
  // schema has to drop that form. success comes after errors because designated initializers must
  // follow the declaration order. The second list given to ObjectOf in the import body names
  // config, matching the 400 for a missing text; the generated key pair has no such list, being an
  // answer and not a body. Both lists use OrNull, so a client has to accept null in place of an
  // array.
  return ExpandEntries(Documented({
      // The egress choices serve the network form, so reading networks is
      // enough to list them.
      {.operation_id = "upstreamList", .tag = kTag,
       .summary = "List all upstreams",
       .description = "Returns all available upstreams (system auto-detected IPs + WireGuard tunnels). Used in "
                      "network forms for upstream selection.",
       .ok = "Array of upstreams", .data = OrNull(ArrayOf(SchemaRef("Upstream")))},
      {.operation_id = "wgUpstreamList", .tag = kTag,
       .summary = "List WireGuard upstreams",
       .description = "Returns all WireGuard upstreams with live connection status (handshake, transfer counters).",
       .ok = "Array of WG upstreams with status", .data = OrNull(ArrayOf(SchemaRef("WgUpstreamStatus")))},
      {.operation_id = "wgUpstreamAdd", .tag = kTag,
       .summary = "Create WireGuard upstream",
       .description = "Creates a new WireGuard upstream tunnel. Name must be unique and not conflict with system "
                      "upstream names. If enabled, the tunnel will auto-connect on startup.",
       .body = SchemaRef("WgUpstream"),
       .ok = "Created upstream", .data = SchemaRef("WgUpstream"),
       .errors = {{400, "Validation error"}, {500, "Could not save the upstream"}}},
      {.operation_id = "wgUpstreamGenKeys", .tag = kTag,
       .summary = "Generate WireGuard key pair",
       .description = "Generates a new WireGuard private/public key pair for use in upstream configuration.",
       .ok = "Generated key pair",
       .data = ObjectOf({{"private_key", TypeOnly("string"), "Generated private key (base64)"},
                         {"public_key", TypeOnly("string"), "Corresponding public key (base64)"}}),
       .errors = {{500, "Key generation failed (wg binary not found)"}}},
      {.operation_id = "wgUpstreamImport", .tag = kTag,
       .summary = "Parse WireGuard .conf file",
       .description = "Parses a WireGuard configuration file text and returns extracted fields (private key, "
                      "address, DNS, endpoint, public key, etc.). The result can be used to pre-fill the add "
                      "upstream form.",
       .body = ObjectOf({{"config", TypeOnly("string"), "WireGuard .conf file content"}}, {"config"}),
       .ok = "Parsed upstream fields", .data = SchemaRef("WgUpstream"),
       .errors = {{400, "Config text is required"}}},
      {.operation_id = "wgUpstreamGet", .tag = kTag,
       .summary = "Get WireGuard upstream",
       .description = "Returns a single WireGuard upstream by name with live connection status.",
       .parameters = {kUpstreamName},
       .ok = "Upstream with status", .data = SchemaRef("WgUpstreamStatus"),
       .errors = {{404, "Upstream not found"}}},
      {.operation_id = "wgUpstreamEdit", .tag = kTag,
       .summary = "Update WireGuard upstream",
       .description = "Updates an existing WireGuard upstream. If the upstream is connected, it will be disconnected "
                      "and reconnected with new settings.",
       .parameters = {kUpstreamName},
       .body = SchemaRef("WgUpstream"),
       .ok = "Updated upstream", .data = SchemaRef("WgUpstream"),
       .errors = {{400, "Validation error or upstream not found"}, {404, "Upstream not found"},
                  {500, "Could not save the upstream"}}},
      // Delete, connect and disconnect answer the bare envelope: there is
      // nothing to hand back.
      {.operation_id = "wgUpstreamDelete", .tag = kTag,
       .summary = "Delete WireGuard upstream",
       .description = "Deletes a WireGuard upstream. Cannot delete an upstream that is in use by any network.",
       .parameters = {kUpstreamName},
       .ok = "Deleted", .errors = {{400, "Upstream in use or not found"}, {500, "Could not save the change"}},
       .success = SuccessForm::kSuccessOnly},
      {.operation_id = "wgUpstreamConnect", .tag = kTag,
       .summary = "Connect WireGuard upstream",
       .description = "Brings up the WireGuard upstream tunnel (creates interface, sets keys, adds address).",
       .parameters = {kUpstreamName},
       .ok = "Connected", .errors = {{400, "Upstream not found"}, {500, "The tunnel could not be brought up"}},
       .success = SuccessForm::kSuccessOnly},
      {.operation_id = "wgUpstreamDisconnect",
       .tag = kTag,
       .summary = "Disconnect WireGuard upstream",
       .description = "Tears down the WireGuard upstream tunnel (deletes interface).",
       .parameters = {kUpstreamName},
       .ok = "Disconnected", .errors = {{400, "Upstream not found"}},
       .success = SuccessForm::kSuccessOnly},
      {.operation_id = "wgUpstreamStatus", .tag = kTag,
       .summary = "Get WireGuard upstream status",
       .description = "Returns detailed live status of a WireGuard upstream: connection state, latest handshake "
                      "timestamp, and transfer counters.",
       .parameters = {kUpstreamName},
       .ok = "Upstream status", .data = SchemaRef("WgUpstreamStatus"),
       .errors = {{404, "Upstream not found"}}},
  }));
}

}  // namespace corvatel::web::openapi
