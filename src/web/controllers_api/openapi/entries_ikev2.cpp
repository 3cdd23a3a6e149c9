// Reference entries of the global IKEv2 routes: the strongSwan status, the
// service switch, the CA and server certificates, the advanced settings, the
// online peers and the clients.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// The identity of a CA to generate. No field is marked required: the
// generation itself refuses what it cannot do without, field by field.
Json CaIdentity() {
  // The ca_ prefix on each name keeps these fields distinct from those of ServerIdentity, so
  // ca_common_name and server_common_name can both exist in one record without clashing. All six
  // are plain strings. Only ikev2GenerateCaRsa takes this body; the import row takes a PEM key and
  // certificate instead, since an existing certificate already carries its names.
  return ObjectOf({
      {"ca_common_name", TypeOnly("string")},
      {"ca_organizational_unit", TypeOnly("string")},
      {"ca_organization", TypeOnly("string")},
      {"ca_locality", TypeOnly("string")},
      {"ca_state_or_province_name", TypeOnly("string")},
      {"ca_country_name", TypeOnly("string")},
  });
}

// The body of ikev2GenerateServerRsa, the one row that uses it. It repeats the six name fields of
// CaIdentity under the server_ prefix and adds the domain and the two addresses under which the
// server is reached.
Json ServerIdentity() {
  // As with the CA, no field is marked required in the schema, and a refusal shows up as the
  // validation error in the 400 text of the row. The names server_domain, server_ip and
  // server_ipv6 are spelled the same in Status, so a rename here has to be made there too.
  return ObjectOf({
      {"server_domain", TypeOnly("string")},
      {"server_ip", TypeOnly("string")},
      {"server_ipv6", TypeOnly("string")},
      {"server_common_name", TypeOnly("string")},
      {"server_organizational_unit", TypeOnly("string")},
      {"server_organization", TypeOnly("string")},
      {"server_locality", TypeOnly("string")},
      {"server_state_or_province_name", TypeOnly("string")},
      {"server_country_name", TypeOnly("string")},
  });
}

// The answer of ikev2Status, which gathers the process facts, the switch, the server's addresses,
// both certificates and the counts in one object. The plain name is possible because the unnamed
// namespace keeps it local to this source file, so another one can have its own Status.
Json Status() {
  // The version and the two process ids also make up the answer of ikev2Info, where they are
  // listed by name alone. They are strings here as well, so both rows should be changed together.
  // The certificates are references to the shared CertificateStatus schema, which means a change
  // to its fields is made there and not in this list.
  return ObjectOf({
      {"strongswan", TypeOnly("string"), "strongswan package version"},
      {"pid_starter", TypeOnly("string")},
      {"pid_charon", TypeOnly("string")},
      {"enabled", TypeOnly("boolean")},
      {"server_domain", TypeOnly("string")},
      {"server_ip", TypeOnly("string")},
      {"server_ipv6", TypeOnly("string")},
      {"ca_cert", SchemaRef("CertificateStatus")},
      {"server_cert", SchemaRef("CertificateStatus")},
      {"network_count", TypeOnly("integer")},
      {"client_count", TypeOnly("integer")},
      {"online_count", TypeOnly("integer")},
  });
}

// Every step on the certificates answers the service record as it is then,
// its private keys blanked for a caller who may not change it.
constexpr ErrorAnswer kNotSaved = {500, "Could not save the IKEv2 configuration"};

}  // namespace

// The certificate rows describe steps that depend on each other. A CA is generated or imported
// first, then the server certificate is signed by it, and that step also switches the service on.
// Removal goes the other way, since deleting a CA or a server certificate that is still in use
// answers 400. Both rows that can switch the service on, ikev2Edit and ikev2GenerateServerRsa,
// name the conflict over ports 500 and 4500, which IKE and its NAT traversal use.
Json buildPathsIkev2() {
  // The view points at a string literal, whose characters last as long as the program, so rows
  // that keep it past the end of this function still read valid text. The rows share it, which
  // keeps the group name the same throughout.
  constexpr std::string_view kTag = "IKEv2";
  // The rows that change the stored configuration share kNotSaved as their 500 answer, while
  // ikev2OnlineDelete has a 500 of its own because it ends a session and saves nothing. ikev2Edit
  // takes the whole Ikev2Conf record although only the switch may differ, so a caller sends back
  // the values held and flips the switch. ikev2Clients can answer null in place of an empty list,
  // whereas ikev2Online is described as a plain array.
  return ExpandEntries(Documented({
      {.operation_id = "ikev2Status",
       .tag = kTag,
       .summary = "Get IKEv2 status",
       .description = "Returns IKEv2 (strongSwan) status: package version, enabled state, counts.",
       .ok = "IKEv2 status",
       .data = Status()},
      {.operation_id = "ikev2Info",
       .tag = kTag,
       .summary = "Get IKEv2 info",
       .description = "Returns IKEv2 service info: strongSwan version, starter/charon PIDs, PKI certificate status.",
       .ok = "strongSwan version and process ids",
       .data = TextsObject({"strongswan", "pid_starter", "pid_charon"})},
      {.operation_id = "ikev2Config",
       .tag = kTag,
       .summary = "Get IKEv2 configuration",
       .description = "Returns the global IKEv2 configuration including PKI info (CA/server certificates, domain, "
                      "IP).",
       .ok = "IKEv2 configuration",
       .data = SchemaRef("Ikev2Conf")},
      {.operation_id = "ikev2Edit",
       .tag = kTag,
       .summary = "Update IKEv2 configuration",
       .description = "Switches the IKEv2 service on or off. The names and keys are set with the certificates: a "
                      "value that differs from the one held is refused, naming its field. It is not switched on "
                      "while a port forward or another server holds port 500 or 4500.",
       .body = SchemaRef("Ikev2Conf"),
       .ok = "Updated configuration",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "A certificate missing, a value this route does not change, or port 500 or 4500 held"},
                  kNotSaved}},
      {.operation_id = "ikev2ImportCaRsa",
       .tag = kTag,
       .summary = "Import CA RSA certificate",
       .description = "Imports an existing CA certificate and private key for IKEv2.",
       .body = ObjectOf({{"ca_key", TypeOnly("string"), "PEM-encoded CA private key"},
                         {"ca_cert", TypeOnly("string"), "PEM-encoded CA certificate"}}),
       .ok = "CA imported",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "Invalid certificate data"}, kNotSaved}},
      {.operation_id = "ikev2GenerateCaRsa",
       .tag = kTag,
       .summary = "Generate CA RSA certificate",
       .description = "Generates a new RSA CA certificate and key for IKEv2/strongSwan.",
       .body = CaIdentity(),
       .ok = "CA generated",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "Validation error or CA already exists"}, kNotSaved}},
      {.operation_id = "ikev2DeleteCaRsa",
       .tag = kTag,
       .summary = "Delete CA RSA certificate",
       .description = "Deletes the CA certificate and key. WARNING: This invalidates all IKEv2 client certificates.",
       .ok = "CA deleted",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "No CA, or still in use"}, kNotSaved}},
      {.operation_id = "ikev2GenerateServerRsa",
       .tag = kTag,
       .summary = "Generate server RSA certificate",
       .description = "Generates a new server certificate signed by the CA for IKEv2, which switches the service "
                      "on. CA must exist first, and no port forward or other server may hold port 500 or 4500.",
       .body = ServerIdentity(),
       .ok = "Server certificate generated",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "CA not found, validation error, or port 500 or 4500 held"}, kNotSaved}},
      {.operation_id = "ikev2DeleteServerRsa",
       .tag = kTag,
       .summary = "Delete server RSA certificate",
       .description = "Deletes the IKEv2 server certificate and key.",
       .ok = "Server certificate deleted",
       .data = SchemaRef("Ikev2Conf"),
       .errors = {{400, "No server certificate, or still in use"}, kNotSaved}},
      {.operation_id = "ikev2AdvancedSettings",
       .tag = kTag,
       .summary = "Get IKEv2 advanced settings",
       .description = "Returns global IKEv2 advanced settings: charondebug, ESP/IKE proposals, lifetimes, DPD. "
                      "Per-network overrides take precedence.",
       .ok = "IKEv2 advanced settings",
       .data = SchemaRef("Ikev2AdvancedSettings")},
      {.operation_id = "ikev2AdvancedSettingsEdit",
       .tag = kTag,
       .summary = "Update IKEv2 advanced settings",
       .description = "Updates global IKEv2 advanced settings.",
       .body = SchemaRef("Ikev2AdvancedSettings"),
       .ok = "Updated settings",
       .data = SchemaRef("Ikev2AdvancedSettings"),
       .errors = {{400, "Validation error"}, kNotSaved}},
      {.operation_id = "ikev2AdvancedSettingsDefault",
       .tag = kTag,
       .summary = "Reset IKEv2 advanced settings to defaults",
       .description = "Resets global IKEv2 advanced settings to factory defaults.",
       .ok = "Default settings applied",
       .data = SchemaRef("Ikev2AdvancedSettings"),
       .errors = {{400, "The defaults could not be applied"}, kNotSaved}},
      {.operation_id = "ikev2Online",
       .tag = kTag,
       .summary = "Get IKEv2 online peers",
       .description = "Returns all currently connected IKEv2 peers from strongSwan SA list.",
       .ok = "Online peers",
       .data = ArrayOf(TextsObject(
           {"name", "status", "username", "ipv4", "ipv6", "b_download", "b_upload", "wg_name", "endpoint", "uptime"}))},
      {.operation_id = "ikev2OnlineDelete",
       .tag = kTag,
       .summary = "Disconnect an IKEv2 peer",
       .description = "Terminates an active IKEv2 SA for the specified client; a client without one has nothing "
                      "to end.",
       .parameters = {"Client name to disconnect"},
       .ok = "Peer disconnected",
       .data = Confirmation("success"),
       .errors = {{400, "A name no client can have"}, {500, "strongSwan left the session up"}}},
      {.operation_id = "ikev2Clients",
       .tag = kTag,
       .summary = "List IKEv2 clients",
       .description = "Returns all clients that have IKEv2 enabled, grouped by network.",
       .ok = "Every client with IKEv2 (null when there is none)",
       .data = OrNull(ArrayOf(TextsObject({"name", "username", "network", "status"})))},
  }));
}

}  // namespace corvatel::web::openapi
