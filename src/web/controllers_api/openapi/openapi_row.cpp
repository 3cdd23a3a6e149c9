/*
 * Builds the path map and the reusable schema phrases of an OpenAPI document from rows of plain
 * data. An area's rows go first through Documented, which looks up each operation id among the
 * routes and fills in method, path and access rule, then through ExpandEntries, which turns each
 * row into an operation object. That order matters, since the expansion reads the three filled
 * fields and takes parameter names from the braces in the path. No state is kept between calls,
 * and a contradiction found in a row ends in std::logic_error instead of a partial map.
 */
#include "web/controllers_api/openapi/openapi_row.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/strings.h"
#include "web/api_routes.h"

namespace corvatel::web::openapi {

namespace {

std::string Text(std::string_view text) { return std::string(text); }

// Names the row by method and path, so it is of use once Documented has set both. Being
// [[noreturn]], it can stand last in SuccessAnswer with no return after it.
[[noreturn]] void RowFault(const ApiEntryRow& row, const std::string& what) {
  throw std::logic_error(Text(row.method) + " " + Text(row.path) + ": " + what);
}

// The braced names of `path`, in the order they stand.
std::vector<std::string> PathParameterNames(std::string_view path) {
  // For "/networks/{name}" the braces stand at 10 and 15, so substr(11, 4) gives "name". An
  // unclosed brace ends the scan with the names found so far.
  std::vector<std::string> names;
  size_t open = path.find('{');
  while (open != std::string_view::npos) {
    const size_t close = path.find('}', open);
    if (close == std::string_view::npos) break;
    names.emplace_back(path.substr(open + 1, close - open - 1));
    open = path.find('{', close);
  }
  return names;
}

// A route path as the reference writes it: ":name" and the catch-all
// "*name" both become "{name}".
std::string ReferencePath(std::string_view route_path) {
  std::string path;
  size_t start = 0;
  while (start < route_path.size()) {
    // The search starts past the segment's own slash; otherwise it would find that slash again and
    // the loop would not advance.
    size_t slash = route_path.find('/', start + 1);
    if (slash == std::string_view::npos) slash = route_path.size();
    std::string_view segment = route_path.substr(start, slash - start);  // with its leading "/"
    // A trailing slash leaves a segment of one character, hence the size check before index 1 is
    // read.
    if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')) {
      path += "/{" + Text(segment.substr(2)) + "}";
    } else {
      path += segment;
    }
    start = slash;
  }
  return path;
}

Json MediaContent(std::string_view media, Json schema) {
  Json content = Json::object();
  content[Text(media)] = Json{{"schema", std::move(schema)}};
  return content;
}

Json Answer(std::string_view description, std::string_view media, Json schema) {
  return Json{{"description", Text(description)}, {"content", MediaContent(media, std::move(schema))}};
}

Json SuccessFlag() { return Json{{"type", "boolean"}, {"example", true}}; }

Json SuccessAnswer(const ApiEntryRow& row) {
  switch (row.success) {
    case SuccessForm::kEnvelope: {
      if (row.data.is_null()) RowFault(row, "envelope without data");
      Json properties{{"success", SuccessFlag()}, {"data", row.data}};
      return Answer(row.ok, "application/json", Json{{"type", "object"}, {"properties", std::move(properties)}});
    }
    case SuccessForm::kSuccessOnly: {
      Json properties{{"success", SuccessFlag()}};
      return Answer(row.ok, "application/json", Json{{"type", "object"}, {"properties", std::move(properties)}});
    }
    case SuccessForm::kMedia:
      if (row.success_media.empty() || row.data.is_null()) RowFault(row, "media answer without type or schema");
      return Answer(row.ok, row.success_media, row.data);
  }
  // Reached only by a value outside the enumerators, as each case above returns or throws.
  RowFault(row, "unknown success form");
}

Json Parameters(const ApiEntryRow& row) {
  const std::vector<std::string> names = PathParameterNames(row.path);
  // Names and descriptions are paired by index below. Only their number can be compared, so the
  // row itself has to keep the path's order.
  if (names.size() != row.parameters.size()) RowFault(row, "path parameters and descriptions differ in number");
  Json parameters = Json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    parameters.push_back(Json{{"name", names[i]},
                              {"in", "path"},
                              {"required", true},
                              {"description", Text(row.parameters[i])},
                              {"schema", TypeOnly("string")}});
  }
  for (const Json& extra : row.extra_parameters) parameters.push_back(extra);
  return parameters;
}

std::string FullDescription(const ApiEntryRow& row) {
  // Access "network:read" after the description "Lists the networks." gives "Lists the networks.
  // Requires network:read."
  std::string access = "Requires " + Text(row.access) + ".";
  if (row.description.empty()) return access;
  return Text(row.description) + " " + access;
}

Json Operation(const ApiEntryRow& row) {
  Json operation{{"tags", Json::array({Text(row.tag)})},
                 {"summary", Text(row.summary)},
                 {"description", FullDescription(row)},
                 {"operationId", Text(row.operation_id)}};
  Json parameters = Parameters(row);
  if (!parameters.empty()) operation["parameters"] = std::move(parameters);
  if (!row.body.is_null()) {
    operation["requestBody"] = Json{{"required", true}, {"content", MediaContent(row.body_media, row.body)}};
  }
  // The 200 answer goes in before the errors, so an error row with code 200 is caught as a
  // duplicate too.
  Json responses{{"200", SuccessAnswer(row)}};
  for (const ErrorAnswer& error : row.errors) {
    const std::string code = std::to_string(error.code);
    if (responses.contains(code)) RowFault(row, "answer " + code + " given twice");
    responses[code] = Answer(error.description, "application/json", SchemaRef("ApiResponse"));
  }
  // Every documented route has a guard (Documented), and every guard can
  // answer both: a 403 the row states itself says more than the shared one.
  if (responses.contains("401")) RowFault(row, "answer 401 is the guard's");
  responses["401"] = ResponseRef(kUnauthorizedResponse);
  if (!responses.contains("403")) responses["403"] = ResponseRef(kForbiddenResponse);
  operation["responses"] = std::move(responses);
  return operation;
}

}  // namespace

Json ResponseRef(std::string_view name) { return Json{{"$ref", "#/components/responses/" + Text(name)}}; }

// Keyed by the same two constants Operation passes to ResponseRef, so those references resolve.
Json GuardResponses() {
  Json responses = Json::object();
  responses[Text(kUnauthorizedResponse)] =
      Answer("Not authenticated: no valid session cookie or API token", "application/json", SchemaRef("ApiResponse"));
  responses[Text(kForbiddenResponse)] = Answer(
      "Refused by the guard: the caller lacks the permission, must change its password first, or sent a "
      "change from another site",
      "application/json", SchemaRef("ApiResponse"));
  return responses;
}

// The name is not looked up; it has to match a key of buildSchemas exactly.
Json SchemaRef(std::string_view name) { return Json{{"$ref", "#/components/schemas/" + Text(name)}}; }

Json TypeOnly(std::string_view type) { return Json{{"type", Text(type)}}; }

Json ArrayOf(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json MapOf(Json values) { return Json{{"type", "object"}, {"additionalProperties", std::move(values)}}; }

Json Confirmation(std::string_view word) { return Json{{"type", "string"}, {"enum", Json::array({Text(word)})}}; }

Json StringOneOf(std::vector<std::string_view> values) {
  Json allowed = Json::array();
  for (std::string_view value : values) allowed.push_back(Text(value));
  return Json{{"type", "string"}, {"enum", std::move(allowed)}};
}

Json ReadOnly(Json schema) {
  if (schema.contains("$ref")) return Json{{"allOf", Json::array({std::move(schema)})}, {"readOnly", true}};
  schema["readOnly"] = true;
  return schema;
}

Json OrNull(Json schema) {
  // "nullable" only widens a "type" written beside it, and a reference
  // admits no sibling keys: a record that may be null is one of the record
  // and null itself (an allOf marked nullable still refuses null, since its
  // part does).
  if (schema.contains("$ref")) {
    // Without the enum this part would accept any object. A record would then match both parts,
    // and oneOf wants exactly one match.
    Json null_only{{"type", "object"}, {"nullable", true}, {"enum", Json::array({nullptr})}};
    return Json{{"oneOf", Json::array({std::move(schema), std::move(null_only)})}};
  }
  schema["nullable"] = true;
  return schema;
}

Json WithFormat(Json schema, std::string_view format) {
  schema["format"] = Text(format);
  return schema;
}

Json ObjectOf(const std::vector<ApiProperty>& properties, const std::vector<std::string_view>& required) {
  Json map = Json::object();
  for (const ApiProperty& property : properties) {
    Json schema = property.schema;
    // The text lands beside the schema's other keys. A bare reference admits none, so a described
    // property needs its reference wrapped, as OrNull and ReadOnly do.
    if (!property.description.empty()) schema["description"] = Text(property.description);
    // A later property of the same name replaces the earlier one.
    map[Text(property.name)] = std::move(schema);
  }
  Json object{{"type", "object"}, {"properties", std::move(map)}};
  // OpenAPI 3.0 wants at least one name in "required", so an empty list drops the key.
  if (!required.empty()) {
    Json names = Json::array();
    for (std::string_view name : required) names.push_back(Text(name));
    object["required"] = std::move(names);
  }
  return object;
}

Json TextsObject(const std::vector<std::string_view>& names) {
  std::vector<ApiProperty> properties;
  for (std::string_view name : names) properties.push_back({name, TypeOnly("string")});
  return ObjectOf(properties);
}

std::vector<ApiEntryRow> Documented(std::vector<ApiEntryRow> rows) {
  const std::span<const ApiRoute> routes = ApiRoutes();
  for (ApiEntryRow& row : rows) {
    if (row.operation_id.empty()) throw std::logic_error(Text(row.summary) + ": a row without an operation id");
    auto route = std::find_if(routes.begin(), routes.end(),
                              [&row](const ApiRoute& candidate) { return candidate.operation_id == row.operation_id; });
    if (route == routes.end()) throw std::logic_error(Text(row.operation_id) + ": no route names this operation");
    if (route->guard == ApiGuard::kNone) throw std::logic_error(Text(row.operation_id) + ": its route has no guard");
    // A permission guard demands its permission, another guard only a login. An access text set in
    // the row must begin with that demand.
    const std::string_view access = route->guard == ApiGuard::kPermission ? route->permission : kAuthOnly;
    if (!row.access.empty() && !row.access.starts_with(access)) {
      throw std::logic_error(Text(row.operation_id) + ": access \"" + Text(row.access) + "\" is not its route's");
    }
    // Method and access are views into the route data, which has to outlive the rows; the path is
    // rewritten and so owned by the row.
    row.method = route->method;
    row.path = ReferencePath(route->path);
    if (row.access.empty()) row.access = access;
  }
  return rows;
}

Json ExpandEntries(const std::vector<ApiEntryRow>& rows) {
  Json paths = Json::object();
  for (const ApiEntryRow& row : rows) {
    // Rows of one path share this item, so GET and PUT of "/networks/{name}" stand side by side
    // under one key.
    Json& item = paths[Text(row.path)];
    // OpenAPI names the operations of a path item in lower case.
    const std::string method = AsciiLower(row.method);
    if (item.contains(method)) RowFault(row, "method given twice");
    item[method] = Operation(row);
  }
  return paths;
}

}  // namespace corvatel::web::openapi
