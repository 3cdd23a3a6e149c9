// Reference entries of the routes of the WireGuard service as a whole: its
// status, switch, inherited settings, online peers and clients.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {


// Builds the rows for the service switch, the inherited settings and the lists of peers and
// clients. Switch and settings are separate records, WireGuardConf and WireGuardSettings, each
// with its own read and edit, and only the settings can be reset. Both edits take and answer the
// same schema, so a client can read a record, change it and send it back in the same shape.
Json buildPathsWireguard() {
  constexpr std::string_view kTag = "WireGuard";
  // Per-network values win only when they are not 0 or empty. With the factory defaults in place,
  // a network whose MTU is 0 runs with 1420, while one that sets 1380 keeps 1380; 0 therefore
  // cannot be used as an override. The reset row lists no 400 because it takes no body to
  // validate. wireguardClients is wrapped in OrNull and answers null when there is no client, but
  // wireguardOnline is a plain array, so the two lists differ in how they say that nothing was
  // found.
  return ExpandEntries(Documented({
      {.operation_id = "wireguardStatus", .tag = kTag,
       .summary = "Get WireGuard status",
       .description = "Returns WireGuard package versions, enabled state, and counts (networks, clients, online).",
       .ok = "WireGuard status", .data = SchemaRef("WireGuardStatus")},
      {.operation_id = "wireguardInfo", .tag = kTag,
       .summary = "Get WireGuard info",
       .description = "Returns detailed WireGuard service information including all network interfaces.",
       .ok = "Installed package versions",
       .data = TextsObject({"wireguard", "wireguard-dkms", "wireguard-tools"})},
      {.operation_id = "wireguardConfig", .tag = kTag,
       .summary = "Get WireGuard configuration",
       .description = "Returns the global WireGuard module configuration (enabled state).",
       .ok = "WireGuard configuration", .data = SchemaRef("WireGuardConf")},
      {.operation_id = "wireguardEdit", .tag = kTag,
       .summary = "Update WireGuard configuration",
       .description = "Updates global WireGuard configuration (enable/disable).",
       .body = SchemaRef("WireGuardConf"),
       .ok = "Updated configuration", .data = SchemaRef("WireGuardConf"),
       .errors = {{400, "Validation error"}, {500, "Could not save the configuration"}}},
      {.operation_id = "wireguardSettings", .tag = kTag,
       .summary = "Get WireGuard global settings",
       .description = "Returns global default settings for WireGuard: MTU, PersistentKeepalive, AllowedIPs. These are "
                      "used when per-network values are 0/empty.",
       .ok = "WireGuard settings", .data = SchemaRef("WireGuardSettings")},
      {.operation_id = "wireguardSettingsEdit", .tag = kTag,
       .summary = "Update WireGuard global settings",
       .description = "Updates global WireGuard default settings. Per-network overrides take precedence when "
                      "non-zero.",
       .body = SchemaRef("WireGuardSettings"),
       .ok = "Updated settings", .data = SchemaRef("WireGuardSettings"),
       .errors = {{400, "Validation error"}, {500, "Could not save the settings"}}},
      {.operation_id = "wireguardSettingsDefault",
       .tag = kTag,
       .summary = "Reset WireGuard settings to defaults",
       .description = "Resets global WireGuard settings to factory defaults (MTU=1420, KeepAlive=25, "
                      "AllowedIPs=0.0.0.0/0).",
       .ok = "Default settings applied", .data = SchemaRef("WireGuardSettings"),
       .errors = {{500, "Could not save the settings"}}},
      {.operation_id = "wireguardOnline", .tag = kTag,
       .summary = "Get WireGuard online peers",
       .description = "Returns all currently connected WireGuard peers across all networks.",
       .ok = "Online peers",
       .data = ArrayOf(TextsObject({"name", "status", "username", "ipv4", "ipv6", "b_download", "b_upload",
                                      "wg_name", "endpoint", "latest_handshake", "transfer_rx", "transfer_tx"}))},
      {.operation_id = "wireguardClients", .tag = kTag,
       .summary = "List WireGuard clients",
       .description = "Returns all clients that have WireGuard enabled, grouped by network.",
       .ok = "Every client with WireGuard (null when there is none)",
       .data = OrNull(ArrayOf(TextsObject({"name", "username", "network", "status", "key_status"})))},
  }));
}

}  // namespace corvatel::web::openapi
