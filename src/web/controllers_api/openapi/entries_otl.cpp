// Reference entries of the one-time-link routes: the settings of the public
// link page, its three protocol sections, and the list of live links.
// Links are handed out by the client routes, not here.
//
// Every edit binds the body over what is stored, so a body may carry any
// subset of the record's keys; a text that does not fit the page is refused
// with its key, and a file that could not be written answers 500.
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::web::openapi {

namespace {

// Shared by the four edit rows: the page settings and the WireGuard, IKEv2 and OpenVPN sections.
// The reset rows leave it out because they take no body, so there is no text to refuse, and list
// only the 500 of a failed save. Changing the wording here changes the 400 answer of all four
// edits.
constexpr ErrorAnswer kOtlFieldRefused = {400, "A text that does not fit the page, named in the error's fields"};

}  // namespace

// Builds the rows for the link page in two groups. The first holds the page settings and the live
// links. The second repeats read, edit and reset for each of the three protocol sections, with one
// schema per section: OtlWireGuardConf, OtlIKEv2Conf and OtlOpenVPNConf. A section's three rows
// name the same schema, because edit and reset answer the same record that the read gives. A rule
// that changes for one section usually has to be changed in the matching rows of the other two, as
// their texts are written out separately.
Json buildPathsOtl() {
  // One group name for the settings, section and link rows alike. As a constexpr view of a literal
  // it costs no copy per row and does not dangle once the function returns.
  constexpr std::string_view kTag = "OTL";
  // The edit rows answer the stored record, which can differ from the body sent. By the rules
  // given for otlConfigEdit, a lifetime of "400" comes back as "7", an empty title as "VPN
  // Configuration" and a design of "9" as "1"; none of these is a 400. The 500 texts tell apart
  // what failed to be written: the settings, the link list or a page section. otlList uses MapOf,
  // not ArrayOf, since the link key is the property name and not a field of the record. That key
  // is what otlDelete takes, so a caller who sees it cut to 16 digits cannot delete with it.
  return ExpandEntries(Documented({
      {.operation_id = "otlConfig", .tag = kTag,
       .summary = "Get OTL configuration",
       .description = "Returns One-Time Link page configuration: lifetime, title, design, CSS, HTML fragments. "
                      "Reading writes nothing: without a settings file the defaults are answered.",
       .ok = "OTL configuration", .data = SchemaRef("OtlConf")},
      {.operation_id = "otlConfigEdit", .tag = kTag,
       .summary = "Update OTL configuration",
       .description = "Updates OTL page configuration; keys the body leaves out keep their stored values. A lifetime "
                      "that is no whole number from 1 to 364 is stored as \"7\", an empty title as \"VPN "
                      "Configuration\", a design other than \"1\" to \"4\" as \"1\".",
       .body = SchemaRef("OtlConf"),
       .ok = "The stored configuration", .data = SchemaRef("OtlConf"),
       .errors = {kOtlFieldRefused, {500, "Could not save the one-time link settings"}}},
      {.operation_id = "otlConfigDefault", .tag = kTag,
       .summary = "Reset OTL configuration to defaults",
       .description = "Resets OTL page configuration to factory defaults.",
       .ok = "Default configuration applied", .data = SchemaRef("OtlConf"),
       .errors = {{500, "Could not save the one-time link settings"}}},
      {.operation_id = "otlList", .tag = kTag,
       .summary = "List active one-time links",
       .description = "Returns every open one-time link keyed by its key, links past their end date included until "
                      "the hourly sweep removes them; a client's links go when the client is deleted. A caller "
                      "without otl:write sees each key cut to its first 16 digits and \"...\".",
       .ok = "The links by key", .data = MapOf(SchemaRef("Olt"))},
      {.operation_id = "otlDelete", .tag = kTag,
       .summary = "Delete a one-time link",
       .description = "Deletes a one-time link by its unique key.",
       .parameters = {"OTL unique key"},
       .ok = "Link deleted", .data = Confirmation("deleted"),
       .errors = {{404, "One-time link not found"}, {500, "Could not save the one-time link list"}}},

      {.operation_id = "otlConfigWireguard", .tag = kTag,
       .summary = "Get OTL WireGuard configuration",
       .description = "Returns the OTL page template configuration for WireGuard clients (QR, config text, download "
                      "buttons). Reading writes nothing: without a section file the defaults are answered.",
       .ok = "OTL WireGuard config", .data = SchemaRef("OtlWireGuardConf")},
      {.operation_id = "otlConfigWireguardEdit", .tag = kTag,
       .summary = "Update OTL WireGuard configuration",
       .description = "Updates the OTL page template for WireGuard clients; keys the body leaves out keep their "
                      "stored values.",
       .body = SchemaRef("OtlWireGuardConf"),
       .ok = "The stored configuration", .data = SchemaRef("OtlWireGuardConf"),
       .errors = {kOtlFieldRefused, {500, "Could not save the one-time link page section"}}},
      {.operation_id = "otlConfigWireguardDefault",
       .tag = kTag,
       .summary = "Reset OTL WireGuard config to defaults",
       .description = "Resets OTL WireGuard page template to factory defaults; the buttons the defaults do not name "
                      "are left empty.",
       .ok = "Default configuration applied", .data = SchemaRef("OtlWireGuardConf"),
       .errors = {{500, "Could not save the one-time link page section"}}},
      {.operation_id = "otlConfigIkev2", .tag = kTag,
       .summary = "Get OTL IKEv2 configuration",
       .description = "Returns the OTL page template configuration for IKEv2 clients (certificate download, profile, "
                      "buttons). Reading writes nothing: without a section file the defaults are answered.",
       .ok = "OTL IKEv2 config", .data = SchemaRef("OtlIKEv2Conf")},
      {.operation_id = "otlConfigIkev2Edit", .tag = kTag,
       .summary = "Update OTL IKEv2 configuration",
       .description = "Updates the OTL page template for IKEv2 clients; keys the body leaves out keep their stored "
                      "values.",
       .body = SchemaRef("OtlIKEv2Conf"),
       .ok = "The stored configuration", .data = SchemaRef("OtlIKEv2Conf"),
       .errors = {kOtlFieldRefused, {500, "Could not save the one-time link page section"}}},
      {.operation_id = "otlConfigIkev2Default", .tag = kTag,
       .summary = "Reset OTL IKEv2 config to defaults",
       .description = "Resets OTL IKEv2 page template to factory defaults; the buttons the defaults do not name are "
                      "left empty.",
       .ok = "Default configuration applied", .data = SchemaRef("OtlIKEv2Conf"),
       .errors = {{500, "Could not save the one-time link page section"}}},
      {.operation_id = "otlConfigOpenvpn", .tag = kTag,
       .summary = "Get OTL OpenVPN configuration",
       .description = "Returns the OTL page template configuration for OpenVPN clients (config download, buttons). "
                      "Reading writes nothing: without a section file the defaults are answered.",
       .ok = "OTL OpenVPN config", .data = SchemaRef("OtlOpenVPNConf")},
      {.operation_id = "otlConfigOpenvpnEdit", .tag = kTag,
       .summary = "Update OTL OpenVPN configuration",
       .description = "Updates the OTL page template for OpenVPN clients; keys the body leaves out keep their stored "
                      "values.",
       .body = SchemaRef("OtlOpenVPNConf"),
       .ok = "The stored configuration", .data = SchemaRef("OtlOpenVPNConf"),
       .errors = {kOtlFieldRefused, {500, "Could not save the one-time link page section"}}},
      {.operation_id = "otlConfigOpenvpnDefault",
       .tag = kTag,
       .summary = "Reset OTL OpenVPN config to defaults",
       .description = "Resets OTL OpenVPN page template to factory defaults; the buttons the defaults do not name are "
                      "left empty.",
       .ok = "Default configuration applied", .data = SchemaRef("OtlOpenVPNConf"),
       .errors = {{500, "Could not save the one-time link page section"}}},
  }));
}

}  // namespace corvatel::web::openapi
