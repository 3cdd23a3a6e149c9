// The path entries of the API reference document, held as data: one row per
// operation, and the expander that turns an area's rows into its path map
// (path key -> path item -> operation object) in the one form every entry
// of the document shares.
//
// A row says only what differs between operations, and nothing its route
// already says: it names its route's operation id, and Documented takes the
// method, the path and the access rule from the route row that names the
// same id (web/controllers_api/api_route.h). The expander adds what they
// all repeat: the one-element tag list, the access sentence closing the
// description, the path parameter objects (names taken from the braces of
// the path, descriptions from the row), the request body wrapper, the
// success envelope around the payload, and the `ApiResponse` reference of
// every error answer.
//
//   Json buildPathsUpstream() {
//     return ExpandEntries(Documented({
//         {.operation_id = "wgUpstreamImport", .tag = "Upstreams",
//          .summary = "Parse WireGuard .conf file",
//          .description = "Parses a WireGuard configuration file text ...",
//          .body = ObjectOf({{"config", TypeOnly("string"), "WireGuard .conf file content"}},
//                           {"config"}),
//          .ok = "Parsed upstream fields", .data = SchemaRef("WgUpstream"),
//          .errors = {{400, "Config text is required"}}},
//         ...
//     }));
//   }
//
// Everything here is built anew on each call and shared with nobody; no
// lock is involved. Object keys are inserted in any order: the document is
// encoded with every object's keys in byte order (EncodeOpenApiDocument).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.h"

namespace corvatel::web::openapi {

// --- Schema phrases ---

// {"$ref": "#/components/schemas/" + name}
Json SchemaRef(std::string_view name);

// The shared answers of the guards, declared once under
// components/responses and referenced by every operation.
inline constexpr std::string_view kUnauthorizedResponse = "Unauthorized";  // 401
inline constexpr std::string_view kForbiddenResponse = "Forbidden";        // 403
// {"$ref": "#/components/responses/" + name}
Json ResponseRef(std::string_view name);
// components/responses: the two guard answers by name.
Json GuardResponses();
// {"type": type} alone: "string", "integer", "boolean", or "object" for an
// object of free form.
Json TypeOnly(std::string_view type);
// {"type": "array", "items": items}
Json ArrayOf(Json items);
// {"type": "object", "additionalProperties": values}: records keyed by name.
Json MapOf(Json values);
// {"type": "string", "enum": [word]}: a plain confirmation, the one word or
// sentence the route answers when it is done.
Json Confirmation(std::string_view word);
// {"type": "string", "enum": [values...]}, in the given order.
Json StringOneOf(std::vector<std::string_view> values);
// `schema` or null: "nullable": true added to a typed schema (an answer
// that is null when there is nothing to list); a reference becomes the one
// of the record and null.
Json OrNull(Json schema);
// `schema` marked "readOnly": shown in answers, ignored in request bodies (a
// caller may send back what it read). A reference admits no sibling keys,
// so it is wrapped in an allOf of its one part.
Json ReadOnly(Json schema);
// `schema` with "format" added, as in a binary file or a date-time.
Json WithFormat(Json schema, std::string_view format);

// An inline object of text properties, one per name, in the given order.
Json TextsObject(const std::vector<std::string_view>& names);

// One property of an inline object; no "description" key when empty.
struct ApiProperty {
  std::string_view name;
  Json schema;
  std::string_view description = {};
};

// {"type": "object", "properties": {...}}, plus "required" (in the given
// order) when `required` is not empty.
Json ObjectOf(const std::vector<ApiProperty>& properties,
              const std::vector<std::string_view>& required = {});

// --- Rows ---

// The access sentence of a route guarded by authentication alone. The
// expander closes every description with "Requires " + access + ".".
inline constexpr std::string_view kAuthOnly = "authentication only";

// An error answer; its schema is always the `ApiResponse` reference. 401,
// and 403 unless the row gives its own, are added to every operation as
// references to the guards' shared answers.
struct ErrorAnswer {
  int code = 0;  // 400, 403, 404, 409 or 500
  std::string_view description = {};
};

enum class SuccessForm {
  kEnvelope,     // {"success", "data": row.data}, "application/json"
  kSuccessOnly,  // {"success"} alone, no "data"; row.data stays null
  kMedia,        // row.data is the whole schema, under row.success_media
};

struct ApiEntryRow {
  // Method and path, like `access` below, come from the route (Documented).
  std::string_view method = {};        // "GET", "POST", "PUT" or "DELETE"
  std::string path = {};               // relative to /api/v1, parameters in braces
  std::string_view operation_id = {};  // unique over the whole document
  std::string_view tag = {};
  std::string_view summary = {};
  // The sentences before the access sentence, without it; may be empty.
  std::string_view description = {};
  // What the route's guard demands: "resource:action" or kAuthOnly. Set in
  // a row only for the one longer form that starts with kAuthOnly.
  std::string_view access = {};
  // The description of each braced name of `path`, in path order; as many
  // as the path has parameters.
  std::vector<std::string_view> parameters = {};
  Json body = nullptr;  // request body schema; null: no body
  std::string_view ok = {};  // description of the "200" answer
  Json data = nullptr;  // payload schema (see SuccessForm)
  std::vector<ErrorAnswer> errors = {};
  SuccessForm success = SuccessForm::kEnvelope;
  std::string_view success_media = {};  // for kMedia, e.g. "text/plain"
  std::string_view body_media = "application/json";
  // Complete parameter objects placed after the path parameters: the query
  // parameters a route reads.
  std::vector<Json> extra_parameters = {};
};

// `rows` with the method, the path (parameters in braces) and the access
// rule of the route that names each row's operation id. Throws
// std::logic_error for a row that no route names, a route without a guard,
// and an access text set in the row that is not its route's.
std::vector<ApiEntryRow> Documented(std::vector<ApiEntryRow> rows);

// The path map of `rows`: each row becomes the operation object under its
// lower-case method in the path item of its path. Throws std::logic_error
// for a row that cannot be expanded (a parameter description missing or
// left over, a method given twice for a path, an envelope without data):
// these are faults of the rows, found by the first test that builds them.
Json ExpandEntries(const std::vector<ApiEntryRow>& rows);

// --- Area builders, called by buildAllPaths in this order ---
// Each takes nothing and returns a fresh path map built with ExpandEntries;
// no two return the same path key.

Json buildPathsSystem();            // "System"
Json buildPathsNetwork();           // "Network"
Json buildPathsNetworking();        // "Networking"
Json buildPathsClient();            // "Client"
Json buildPathsPeering();           // "Peering"
Json buildPathsWireguard();         // "WireGuard"
Json buildPathsOpenvpn();           // "OpenVPN"
Json buildPathsIkev2();             // "IKEv2"
Json buildPathsFirewall();          // "Firewall"
Json buildPathsDns();               // "DNS"
Json buildPathsDnsAdblock();        // "DNS"
Json buildPathsOtl();               // "OTL"
Json buildPathsDiagnostics();       // "Diagnostics"
Json buildPathsMonitoring();        // "Monitoring"
Json buildPathsBackups();           // "Backups"
Json buildPathsApiTokens();         // "API Tokens"
Json buildPathsPermissionGroups();  // "Permission Groups"
Json buildPathsSystemUsers();       // "System Users"
Json buildPathsProfile();           // "Profile"
Json buildPathsUpstream();          // "Upstreams"
Json buildPathsIntegrity();         // "Integrity Check"

}  // namespace corvatel::web::openapi
