// Reference entries of the routes of the OpenVPN service as a whole: its
// status, switch, key material, inherited settings, online clients and
// client profiles.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Shapes the answer of openvpnStatus, the one row that uses it. The two certificates, the DH
// parameters and the ta key all point at the same CertificateStatus schema, so a change there
// alters four keys of this answer at once. The counts are integers and enabled is a boolean, which
// is why the object is spelled out key by key instead of going through TextsObject, which takes
// key names only.
Json Status() {
  // Each entry is key, type and an optional description; most leave the description out because
  // the key says enough. The key is the text a caller reads in the answer, so renaming one here
  // without the handler makes the reference describe an answer that is not sent.
  return ObjectOf({
      {"openvpn", TypeOnly("string"), "openvpn package version"},
      {"easy_rsa", TypeOnly("string"), "easy-rsa package version"},
      {"enabled", TypeOnly("boolean")},
      {"ca_cert", SchemaRef("CertificateStatus")},
      {"server_cert", SchemaRef("CertificateStatus")},
      {"dh_pem", SchemaRef("CertificateStatus")},
      {"ta_key", SchemaRef("CertificateStatus")},
      {"network_count", TypeOnly("integer")},
      {"client_count", TypeOnly("integer")},
      {"online_count", TypeOnly("integer")},
  });
}

// The subject of the CA to make; what is left out keeps its stored value.
Json CaSubject() {
  // No second list follows the properties, unlike the import body of the upstream routes, which
  // names its config key there. That fits the rule that a caller may send a part of the subject: a
  // body with only ca_common_name leaves the other five keys at their stored values.
  return ObjectOf({
      {"ca_common_name", TypeOnly("string")},
      {"ca_organization", TypeOnly("string")},
      {"ca_organizational_unit", TypeOnly("string")},
      {"ca_locality", TypeOnly("string")},
      {"ca_state_or_province_name", TypeOnly("string")},
      {"ca_country_name", TypeOnly("string"), "Two-letter country code"},
  });
}

// Every step on the key material answers the service record as it is then.
constexpr ErrorAnswer kNotSaved = {500, "Could not save the OpenVPN configuration"};

}  // namespace

// Builds the rows for the whole service and returns them expanded into one Json value. A row holds
// an operation_id and texts but no path or verb, so the id is what ties it to its route and must
// stay the same on both sides. The key material rows follow the order the steps need: the CA
// first, then the server certificate it signs. Removal is refused with 400 while the CA or the
// server certificate is still in use.
Json buildPathsOpenvpn() {
  // Shared by every row so that the group name cannot differ between them. It views a string
  // literal, which lives as long as the program, so a row may hold the view after this function
  // has returned.
  constexpr std::string_view kTag = "OpenVPN";
  // The fields of a row are designated initializers, which C++20 accepts only in the order of
  // their declaration: parameters before body, then ok, data and errors. A field that is left out
  // takes its default, so the plain reads simply carry no errors. Rows that change stored
  // configuration end in kNotSaved, while openvpnOnlineDelete and openvpnClientProfile write their
  // own 500, since what fails there is the management interface or a stored key. The two client
  // lists are wrapped in OrNull because with no client the answer is null, not an empty array.
  return ExpandEntries(Documented({
      {.operation_id = "openvpnInfo", .tag = kTag,
       .summary = "Get OpenVPN info",
       .description = "Returns OpenVPN service information, package versions, and PKI status.",
       .ok = "Installed package versions", .data = TextsObject({"openvpn", "easy_rsa"})},
      {.operation_id = "openvpnStatus", .tag = kTag,
       .summary = "Get OpenVPN status",
       .description = "Returns OpenVPN status: enabled state, network count, client count, online count.",
       .ok = "OpenVPN status", .data = Status()},
      {.operation_id = "openvpnConfig", .tag = kTag,
       .summary = "Get OpenVPN configuration",
       .description = "Returns the global OpenVPN configuration including PKI info (CA, server cert, TA key, DH "
                      "params).",
       .ok = "OpenVPN configuration", .data = SchemaRef("OpenVPNConf")},
      {.operation_id = "openvpnEdit", .tag = kTag,
       .summary = "Update OpenVPN configuration",
       .description = "Updates global OpenVPN configuration (enable/disable, server domain).",
       .body = SchemaRef("OpenVPNConf"),
       .ok = "Updated configuration", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "Validation error"}, kNotSaved}},
      {.operation_id = "openvpnGenerateCa", .tag = kTag,
       .summary = "Generate CA certificate",
       .description = "Generates a new Certificate Authority key pair and self-signed certificate for OpenVPN.",
       .body = CaSubject(),
       .ok = "CA generated", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "CA already exists or invalid subject"}, kNotSaved}},
      {.operation_id = "openvpnDeleteCa", .tag = kTag,
       .summary = "Delete CA certificate",
       .description = "Deletes the CA certificate and key. WARNING: This invalidates all client certificates.",
       .ok = "CA deleted", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "The CA is still in use"}, kNotSaved}},
      {.operation_id = "openvpnGenerateServer", .tag = kTag,
       .summary = "Generate server certificate",
       .description = "Generates a new server certificate signed by the CA. CA must exist first.",
       .body = ObjectOf({{"server_common_name", TypeOnly("string")}}),
       .ok = "Server certificate generated", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "CA not found or server cert already exists"}, kNotSaved}},
      {.operation_id = "openvpnDeleteServer", .tag = kTag,
       .summary = "Delete server certificate",
       .description = "Deletes the server certificate and key.",
       .ok = "Server certificate deleted", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "The server certificate is still in use"}, kNotSaved}},
      {.operation_id = "openvpnGenerateDh", .tag = kTag,
       .summary = "Generate DH parameters",
       .description = "Generates Diffie-Hellman parameters. This operation may take several minutes.",
       .ok = "DH parameters generated", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "The parameters could not be made"}, kNotSaved}},
      {.operation_id = "openvpnGenerateTa", .tag = kTag,
       .summary = "Generate TLS-Auth key",
       .description = "Generates an OpenVPN TLS-Auth (ta.key) static key for HMAC authentication.",
       .ok = "TA key generated", .data = SchemaRef("OpenVPNConf"),
       .errors = {{400, "The key could not be made"}, kNotSaved}},
      {.operation_id = "openvpnSettings", .tag = kTag,
       .summary = "Get OpenVPN global settings",
       .description = "Returns global default settings for OpenVPN: cipher, auth digest, compression, MTU, mssfix. "
                      "Per-network overrides take precedence.",
       .ok = "OpenVPN settings", .data = SchemaRef("OpenVPNSettings")},
      {.operation_id = "openvpnSettingsEdit", .tag = kTag,
       .summary = "Update OpenVPN global settings",
       .description = "Updates global OpenVPN default settings (cipher, auth, compression, MTU, mssfix).",
       .body = SchemaRef("OpenVPNSettings"),
       .ok = "Updated settings", .data = SchemaRef("OpenVPNSettings"),
       .errors = {{400, "Validation error"}, kNotSaved}},
      {.operation_id = "openvpnSettingsDefault", .tag = kTag,
       .summary = "Reset OpenVPN settings to defaults",
       .description = "Resets global OpenVPN settings to factory defaults.",
       .ok = "Default settings applied", .data = SchemaRef("OpenVPNSettings"),
       .errors = {{400, "The defaults could not be applied"}, kNotSaved}},
      {.operation_id = "openvpnOnline", .tag = kTag,
       .summary = "Get OpenVPN online clients",
       .description = "Returns all currently connected OpenVPN clients across all networks.",
       .ok = "Connected clients (null when there is none)",
       .data = OrNull(ArrayOf(TextsObject({"name", "username", "virtual_ip", "real_ip", "bytes_rx", "bytes_tx",
                                     "connected_since", "network"})))},
      {.operation_id = "openvpnOnlineDelete", .tag = kTag,
       .summary = "Disconnect an OpenVPN client",
       .description = "Forcefully disconnects an online OpenVPN client by name.",
       .parameters = {"Client name to disconnect"},
       .ok = "Client disconnected", .data = Confirmation("success"),
       .errors = {{400, "A name no client can have"}, {500, "The management interface refused"}}},
      {.operation_id = "openvpnClientProfile",
       .tag = kTag,
       .summary = "Download OpenVPN client profile",
       .description = "Returns the .ovpn configuration file for the specified client.",
       .parameters = {"Client name"},
       .ok = "OpenVPN .ovpn config", .data = ObjectOf({{"profile", TypeOnly("string"), "The .ovpn profile"}}),
       .errors = {{400, "OpenVPN not set up, no such client with OpenVPN, or no server address (the host has no "
                        "public IPv4 address and the network names no VPN domain)"},
                  {500, "A stored certificate or key does not read as its kind: no profile is made"}}},
      {.operation_id = "openvpnClients", .tag = kTag,
       .summary = "List OpenVPN clients",
       .description = "Returns all clients that have OpenVPN enabled, grouped by network.",
       .ok = "Every client with OpenVPN (null when there is none)",
       .data = OrNull(ArrayOf(TextsObject({"name", "username", "network", "cert_status", "status"})))},
  }));
}

}  // namespace corvatel::web::openapi
