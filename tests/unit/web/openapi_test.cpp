/*
 * Checks the generated API reference from several sides: its inner consistency, its match with the
 * route table and the record descriptions, its text encoding, and the way the router serves it.
 * The document tests share a fixture that builds the document and flattens its paths into a list
 * of operations, which the helpers then classify and count. The expander and route tests feed
 * hand-written rows to the builder's own functions and expect either an exact result or a
 * std::logic_error. The totals are pinned numbers, so adding or moving an entry means updating
 * them together with the entry. The serving test at the end swaps the global settings for a
 * temporary folder and has to put them back.
 */
#include "web/controllers_api/openapi/openapi.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/networks/clients.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/host/host_facts.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/networks.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "web/api_routes.h"
#include "web/controllers_api/openapi/openapi_row.h"
#include "web/middleware.h"
#include "web/router.h"

namespace corvatel::web::openapi {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One operation of the document together with where it stands. Name() gives the form "GET
// /profile", the same spelling the route tests build from the route table, so the two sides can be
// compared as plain strings.
struct OperationAt {
  std::string method;  // upper case, as the route table writes it
  std::string path;
  // Points into the document the list was made from and owns nothing; that document must outlive
  // any use of this pointer. The method and path above are copies and stay valid without it.
  const Json* operation;
  std::string Name() const { return method + " " + path; }
};

// Changes ASCII letters only and leaves other bytes as they are, independent of the locale: "get"
// becomes "GET".
std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  return text;
}

// Flattens paths and methods into one list, in the document's own order. The caller has to keep
// the document alive and unchanged for as long as it follows the operation pointers.
std::vector<OperationAt> OperationsOf(const Json& document) {
  std::vector<OperationAt> operations;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items()) operations.push_back({Upper(method), path, &operation});
  }
  return operations;
}

// The route table's path in the document's spelling: ":p" and "*p" as "{p}".
std::string DocumentPath(std::string_view route_path) {
  std::string path;
  // Starts behind the leading slash, which the loop writes again itself; starting at 0 would yield
  // an empty first segment and a doubled slash.
  size_t start = 1;
  // The comparison includes the end, so an empty last segment still counts: "/" stays "/" and a
  // trailing slash is kept. An empty route path gives an empty result.
  while (start <= route_path.size()) {
    size_t end = route_path.find('/', start);
    if (end == std::string_view::npos) end = route_path.size();
    std::string_view segment = route_path.substr(start, end - start);
    if (segment.starts_with(':') || segment.starts_with('*')) {
      path += "/{" + std::string(segment.substr(1)) + "}";
    } else {
      path += "/" + std::string(segment);
    }
    // After the last segment end equals the size, so this moves start one past it and ends the
    // loop.
    start = end + 1;
  }
  return path;
}

// Lists the parameter names in the order they stand in the path:
// "/network/{name}/route/{destination}" gives "name", then "destination". A path without braces
// gives an empty list, which is what an operation without path parameters is compared with.
std::vector<std::string> BracedNames(std::string_view path) {
  std::vector<std::string> names;
  for (size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open)) {
    const size_t close = path.find('}', open);
    names.emplace_back(path.substr(open + 1, close - open - 1));
    // The search goes on from the closing brace, so the name just taken is not scanned again.
    open = close;
  }
  return names;
}

// Walks the value depth first and appends the target of each "$ref" it meets. Duplicates are kept
// and out is not cleared; callers that want distinct names put them in a set. The value of a
// "$ref" must be a string, since it is read as one.
void CollectReferences(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "$ref") {
        out.push_back(member.get<std::string>());
      } else {
        CollectReferences(member, out);
      }
    }
  } else if (value.is_array()) {
    for (const Json& element : value) CollectReferences(element, out);
  }
}

// Gives each test a freshly built document, because the test framework makes a new fixture object
// for every test.
class OpenApiDocumentTest : public ::testing::Test {
 protected:
  const Json document_ = buildOpenAPISpec();
  // Must stay declared after document_: members are initialised in declaration order, and these
  // entries point into that document.
  const std::vector<OperationAt> operations_ = OperationsOf(document_);
};

// Which paths and schemas the document holds follows from the route table
// and the references (the coverage and reference tests); a declared tag must
// be one that some operation files itself under.
TEST_F(OpenApiDocumentTest, EveryDeclaredTagIsUsedOnceDeclared) {
  // The tags in use are gathered first, so that the loop over the declared tags can check both for
  // a repeated name and for a name without operations. The opposite direction, an operation with
  // an undeclared tag, is checked with the common form.
  std::set<std::string> used;
  for (const OperationAt& at : operations_) {
    for (const Json& tag : (*at.operation)["tags"]) used.insert(tag.get<std::string>());
  }
  std::set<std::string> declared;
  for (const Json& tag : document_["tags"]) {
    const std::string name = tag["name"];
    // The second half of insert's result is false when the name was already in the set, which is
    // how a repeated declaration shows.
    EXPECT_TRUE(declared.insert(name).second) << name << " declared twice";
    EXPECT_TRUE(used.contains(name)) << name << " names no operation";
  }
}

// Counts over the whole document, so that an answer, parameter or body lost from a single row
// changes a total. The numbers hang together with other tests: 401 and 403 each occur 214 times,
// once per operation, and the 60 bodies are the same 60 that are sorted into forms further down.
TEST_F(OpenApiDocumentTest, HoldsTheAnswersParametersAndBodiesItDeclares) {
  std::map<std::string, int> error_codes;
  int path_parameters = 0, query_parameters = 0, bodies = 0;
  for (const OperationAt& at : operations_) {
    const Json& operation = *at.operation;
    for (const auto& [code, answer] : operation["responses"].items()) {
      // The 200 answer is left out of the tally, because the common-form test demands it of each
      // operation and it would only repeat the number of operations.
      if (code != "200") ++error_codes[code];
    }
    if (operation.contains("parameters")) {
      // The conditional picks one of the two counters and the increment acts on that one. Anything
      // not in the path is counted as a query parameter, so a header parameter would show up as a
      // changed query total.
      for (const Json& parameter : operation["parameters"]) ++(parameter["in"] == "path" ? path_parameters : query_parameters);
    }
    if (operation.contains("requestBody")) ++bodies;
  }
  // Whole maps are compared, so a status code that is not listed here fails the test just as a
  // wrong count does.
  EXPECT_EQ(error_codes,
            (std::map<std::string, int>{
                {"400", 113}, {"401", 214}, {"403", 214}, {"404", 56}, {"409", 3}, {"429", 2}, {"500", 93}}));
  EXPECT_EQ(path_parameters, 93);
  EXPECT_EQ(query_parameters, 8);
  EXPECT_EQ(bodies, 60);
}

// Names the shape of a success answer so that the shapes can be counted. The first matching test
// wins and the order matters, since several shapes overlap. An answer needs at least one media
// type under "content".
std::string AnswerForm(const Json& answer) {
  // The first media type, read through an iterator of the document itself:
  // a binding into items() would refer into a temporary.
  auto first = answer["content"].begin();
  const std::string media = first.key();
  const Json& content = first.value();
  // An answer that is not JSON has no envelope to look into, so its media type becomes the form,
  // as in "media text/event-stream".
  if (media != "application/json") return "media " + media;
  const Json& properties = content["schema"]["properties"];
  if (!properties.contains("data")) return "success only";
  const Json& data = properties["data"];
  // Comes before the other tests on the data, so a nullable schema gets this label whatever else
  // it contains.
  if (data.contains("nullable")) return "list, or null when empty";
  if (data.contains("$ref")) return "record";
  // Only this exact pair counts: two alternatives, an array first and an object with properties
  // second. Any other "oneOf" goes on to the tests below.
  if (data.contains("oneOf") && data["oneOf"].size() == 2 && data["oneOf"][0]["type"] == "array" &&
      data["oneOf"][1].contains("properties")) {
    return "list of records, or a page of it";
  }
  if (data.contains("additionalProperties")) return "records by name";
  if (data.contains("properties")) return "shaped";
  // A string limited to a single value is a fixed message. With two or more values it matches none
  // of the forms and ends up as unexpected.
  if (data["type"] == "string" && data.contains("enum") && data["enum"].size() == 1) return "confirmation";
  // Compares the whole schema, not just its type: a string that also carries a format, for
  // instance, is not plain text here and ends up as unexpected.
  if (data == TypeOnly("string")) return "text";
  if (data == TypeOnly("object")) return "free-form";
  // Has to precede the plain-items test below, because an item holding nothing but a "$ref" also
  // has exactly one key.
  if (data["type"] == "array" && data["items"].contains("$ref")) return "list of records";
  if (data["type"] == "array" && data["items"].contains("properties")) return "shaped";
  // One key means the item states its type and nothing more, such as {"type":"string"}.
  if (data["type"] == "array" && data["items"].size() == 1) return "list of plain items";
  // The label includes the schema itself. As no expected map holds such a label, the comparison
  // fails and its message shows the schema that did not fit.
  return "unexpected " + data.dump();
}

// The counterpart of AnswerForm for request bodies. A body that is not JSON is labelled with its
// bare media type, without the "media " prefix used for answers.
std::string BodyForm(const Json& body) {
  // The first media type: an iterator into the document, not into a
  // temporary items() view, whose element would be gone after this line.
  const auto first = body["content"].begin();
  const std::string& media = first.key();
  const Json& schema = first.value()["schema"];
  if (media != "application/json") return media;
  if (schema.contains("$ref")) return "record";
  // No expected count exists for this label, so a body declared as an object without any
  // properties makes the form test fail.
  if (schema == TypeOnly("object")) return "free-form";
  return schema.contains("required") ? "shaped, with required" : "shaped";
}

// Sorts the 200 answers and the bodies into the labels of the two functions above. The answer
// counts add up to 214, one per operation, and the body counts to 32 + 17 + 10 + 1 = 60. A new
// entry therefore raises one number here as well as the totals of the earlier test.
TEST_F(OpenApiDocumentTest, EachAnswerAndBodyTakesOneOfTheCommonForms) {
  std::map<std::string, int> answers, bodies;
  for (const OperationAt& at : operations_) {
    ++answers[AnswerForm((*at.operation)["responses"]["200"])];
    if (at.operation->contains("requestBody")) ++bodies[BodyForm((*at.operation)["requestBody"])];
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"record", 79},
                                                 {"list of records", 14},
                                                 {"list of records, or a page of it", 1},
                                                 {"list, or null when empty", 8},
                                                 {"records by name", 9},
                                                 {"confirmation", 48},
                                                 {"text", 10},
                                                 {"list of plain items", 3},
                                                 {"shaped", 37},
                                                 {"success only", 3},
                                                 {"media application/octet-stream", 1},
                                                 {"media text/event-stream", 1}}));
  EXPECT_EQ(bodies, (std::map<std::string, int>{{"record", 32},
                                                {"shaped", 17},
                                                {"shaped, with required", 10},
                                                {"multipart/form-data", 1}}));
}

// Checks both directions: a reference must name something that exists, and a schema or shared
// response must be named by some reference. The references are collected from the entire document,
// including the components, so a schema used only inside another schema counts as referenced.
TEST_F(OpenApiDocumentTest, EveryReferenceResolvesAndEverySchemaIsReferenced) {
  std::vector<std::string> references;
  CollectReferences(document_, references);
  const Json& schemas = document_["components"]["schemas"];
  const Json& responses = document_["components"]["responses"];
  std::set<std::string> referenced;
  std::set<std::string> referenced_responses;
  for (const std::string& reference : references) {
    // Shared responses and schemas have separate name lists, so each kind is checked and
    // remembered in its own set. The continue keeps a response from reaching the schema check
    // below.
    if (reference.starts_with("#/components/responses/")) {
      const std::string name = reference.substr(std::string_view("#/components/responses/").size());
      EXPECT_TRUE(responses.contains(name)) << reference;
      referenced_responses.insert(name);
      continue;
    }
    // Stops the test here, because the name is cut off by the length of this prefix and would be
    // meaningless for any other reference.
    ASSERT_TRUE(reference.starts_with("#/components/schemas/")) << reference;
    const std::string name = reference.substr(std::string_view("#/components/schemas/").size());
    EXPECT_TRUE(schemas.contains(name)) << reference;
    referenced.insert(name);
  }
  for (const auto& [name, schema] : schemas.items()) {
    EXPECT_TRUE(referenced.contains(name)) << name << " is never referenced";
    // A schema of another type, such as a bare string or array, belongs inline where it is used
    // and not among the named ones.
    EXPECT_EQ(schema["type"], "object") << name;
  }
  for (const auto& [name, answer] : responses.items()) {
    EXPECT_TRUE(referenced_responses.contains(name)) << name << " is never referenced";
    // The shared answers use the same error envelope that the common-form test requires of errors
    // written out in a row.
    EXPECT_EQ(answer["content"]["application/json"]["schema"], SchemaRef("ApiResponse")) << name;
  }
}

// Client generators commonly turn the operation id into a function name, hence uniqueness over the
// whole document. Of the spelling, only the first character is checked: it must be a lower-case
// ASCII letter.
TEST_F(OpenApiDocumentTest, OperationIdsAreUniqueLowerCamelCase) {
  std::map<std::string, std::string> owner;
  for (const OperationAt& at : operations_) {
    const std::string id = (*at.operation)["operationId"];
    EXPECT_TRUE(!id.empty() && id[0] >= 'a' && id[0] <= 'z') << id;
    // When the id is taken, emplace leaves the map alone and returns the earlier entry, so the
    // message can name both operations that share it.
    auto [it, fresh] = owner.emplace(id, at.Name());
    EXPECT_TRUE(fresh) << id << " on " << at.Name() << " and " << it->second;
  }
}

// What every entry shares, whichever area wrote it: a fault here is a row
// that bypassed the expander or fed it something it does not check.
TEST_F(OpenApiDocumentTest, EveryOperationHasTheCommonForm) {
  // The complete list of keys an operation may have. A new key written by the expander must be
  // added here before this test accepts it.
  const std::set<std::string> allowed_keys = {"tags",       "summary",     "description", "operationId",
                                              "parameters", "requestBody", "responses"};
  std::set<std::string> declared_tags;
  for (const Json& tag : document_["tags"]) declared_tags.insert(tag["name"]);
  for (const OperationAt& at : operations_) {
    const Json& operation = *at.operation;
    for (const auto& [key, value] : operation.items()) EXPECT_TRUE(allowed_keys.contains(key)) << at.Name() << ": " << key;
    // Has to stop the test on failure, as the next line reads the first tag by index. Exactly one
    // tag also means that an operation appears in one group of the reference only.
    ASSERT_EQ(operation["tags"].size(), 1u) << at.Name();
    EXPECT_TRUE(declared_tags.contains(operation["tags"][0])) << at.Name() << ": " << operation["tags"][0];
    const std::string summary = operation["summary"];
    EXPECT_FALSE(summary.empty() || summary.ends_with('.')) << at.Name();

    std::vector<std::string> named;
    if (operation.contains("parameters")) {
      // An operation without parameters leaves the key out; an empty list is not accepted.
      ASSERT_FALSE(operation["parameters"].empty()) << at.Name();
      for (const Json& parameter : operation["parameters"]) {
        // Query parameters are skipped, because they have no place in the path to be compared
        // with.
        if (parameter["in"] == "path") named.push_back(parameter["name"]);
      }
    }
    // Compares names and order. For "/network/{name}/route/{destination}" the path parameters must
    // be "name" and "destination" in that order; a missing, additional or swapped one fails.
    EXPECT_EQ(named, BracedNames(at.path)) << at.Name();

    ASSERT_TRUE(operation["responses"].contains("200")) << at.Name();
    // Every operation is guarded: the guard's answers are the shared ones,
    // unless the row says more about its own 403.
    EXPECT_EQ(operation["responses"]["401"], Json({{"$ref", "#/components/responses/Unauthorized"}})) << at.Name();
    ASSERT_TRUE(operation["responses"].contains("403")) << at.Name();
    for (const auto& [code, answer] : operation["responses"].items()) {
      // A shared answer has no content of its own to look at; its target is checked by the
      // reference test.
      if (answer.contains("$ref")) continue;
      ASSERT_EQ(answer["content"].size(), 1u) << at.Name() << " " << code;
      // The success payload differs from entry to entry and is sorted by AnswerForm. From here on
      // only error answers remain, and they must use the common envelope.
      if (code == "200") continue;
      EXPECT_EQ(answer["content"]["application/json"]["schema"], SchemaRef("ApiResponse")) << at.Name() << " " << code;
    }
  }
}

// Compares routes and entries as strings of method and path, in both directions. A new route needs
// either an entry or a place in the list below.
TEST(OpenApiRouteCoverage, EveryRouteButFiveHasItsEntryAndEveryEntryItsRoute) {
  const std::set<std::string> left_out = {
      "GET /openapi.json",          "GET /client/{name}/openvpn/cert_status", "GET /firewall/reload/status",
      "PUT /monitoring/apply", "GET /monitoring/apply/status",
  };
  std::set<std::string> routes;
  for (const ApiRoute& route : ApiRoutes()) {
    routes.insert(std::string(route.method) + " " + DocumentPath(route.path));
  }
  std::set<std::string> documented;
  // Only Name() may be used in this loop. It reads the copied strings, while the operation
  // pointers refer to a document that is built just for this expression and is not kept.
  for (const OperationAt& at : OperationsOf(buildOpenAPISpec())) documented.insert(at.Name());

  for (const std::string& route : routes) {
    // Exactly one of the two must hold. A route with neither an entry nor an exemption fails, and
    // so does an exempted route that has since gained an entry, so the list of exemptions has to
    // shrink with it.
    EXPECT_NE(documented.contains(route), left_out.contains(route)) << route;
  }
  for (const std::string& entry : documented) EXPECT_TRUE(routes.contains(entry)) << entry << " has no route";
}

// The closing sentence is the only access information a reader of the
// document gets, so it must say exactly what the route's guard enforces.
TEST(OpenApiRouteCoverage, EachDescriptionClosesWithTheGuardOfItsRoute) {
  std::map<std::string, const ApiRoute*> routes;
  // The map keeps pointers to the rows of the route table and copies none, so the table has to
  // outlive this loop.
  for (const ApiRoute& route : ApiRoutes()) routes[std::string(route.method) + " " + DocumentPath(route.path)] = &route;
  // Kept in a variable because the loop follows the operation pointers, which refer into this
  // document.
  const Json document = buildOpenAPISpec();
  for (const OperationAt& at : OperationsOf(document)) {
    auto found = routes.find(at.Name());
    if (found == routes.end()) continue;  // reported by the coverage test
    const ApiRoute& route = *found->second;
    const std::string description = (*at.operation)["description"];
    // Searches from the end, because the description itself may use the word earlier; only the
    // last occurrence can begin the closing sentence.
    const size_t start = description.rfind("Requires ");
    ASSERT_NE(start, std::string::npos) << at.Name();
    // The sentence either makes up the whole description, as for an entry without a text of its
    // own, or follows a finished sentence.
    ASSERT_TRUE(start == 0 || description.compare(start - 2, 2, ". ") == 0) << at.Name();
    ASSERT_TRUE(description.ends_with('.')) << at.Name();
    // Cuts out what stands between "Requires " (9 characters) and the final period. For "Requires
    // upstream:delete." the size is 25 and start is 0, so 25 - 0 - 10 = 15 characters are taken
    // from position 9: "upstream:delete".
    const std::string access = description.substr(start + 9, description.size() - start - 10);
    if (route.guard == ApiGuard::kAuthOnly) {
      // Only the beginning is compared, so such a route may add more after the common wording. A
      // permission, in contrast, has to match to the letter.
      EXPECT_TRUE(access.starts_with(kAuthOnly)) << at.Name() << ": " << access;
    } else {
      EXPECT_EQ(access, route.permission) << at.Name();
    }
  }
}

// Pins the text form: sorted keys, no line breaks, markup characters escaped, other UTF-8 text
// left as it is, and the same bytes from two separate builds.
TEST(OpenApiEncoding, IsCompactSortedAndTheSameOnEveryBuild) {
  const std::string text = EncodeOpenApiDocument(buildOpenAPISpec());
  EXPECT_EQ(text, EncodeOpenApiDocument(buildOpenAPISpec()));
  EXPECT_TRUE(text.starts_with(R"({"components":{"responses":{"Forbidden":)")) << text.substr(0, 80);
  // "tags" is the last top-level key in sorted order, so the text ends with the last tag declared.
  // Adding a tag behind it changes this ending.
  EXPECT_TRUE(text.ends_with(
      R"({"description":"Audit and repair of the firewall, routing and shaping state","name":"Integrity Check"}]})"));
  EXPECT_THAT(text, HasSubstr(R"("security":[{"BearerAuth":[]},{"CookieAuth":[]}])"));
  EXPECT_THAT(text, HasSubstr(R"("summary":"Run integrity audit \u0026 fix")"));
  EXPECT_THAT(text, HasSubstr("\"API token from Settings \xE2\x86\x92 API Tokens\""));
  EXPECT_THAT(text, HasSubstr(R"(Returns [\"*\"] for users with full access.)"));
  // The samples above show single escapes; this covers the whole text, where none of the three
  // markup characters and no line break may occur unescaped.
  EXPECT_EQ(text.find_first_of("<>&\n"), std::string::npos);

  // Read back in text order: every object's keys must already be ascending.
  const Json parsed = Json::parse(text);
  std::vector<const Json*> pending = {&parsed};
  // Visits nested objects and arrays with a list of pending values in place of recursion. The
  // order of the visits does not matter, since keys are compared only within one object.
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    std::string previous;
    // Needed for an object whose first key is empty: an empty previous is not smaller than an
    // empty key, so the comparison alone would report it.
    bool first = true;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (value->is_object()) {
        EXPECT_TRUE(first || previous < it.key()) << previous << " before " << it.key();
        previous = it.key();
        first = false;
      }
      if (it->is_structured()) pending.push_back(&*it);
    }
  }
  // Arrays must keep their order. "System" is still first although "Integrity Check", the last
  // tag, would come before it alphabetically.
  EXPECT_EQ(parsed["tags"][0]["name"], "System");
}

// Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), and the two-byte letter starting
// with 0xC3 last. The array stays [3,1], and single quotes pass unescaped while <, > and & do not.
TEST(OpenApiEncoding, SortsKeysAsBytesAndEscapesMarkup) {
  const Json value = Json{{"b", "<a href='x'>&</a>"}, {"B", 1}, {"\xC3\xA9", true}, {"a", Json::array({3, 1})}};
  EXPECT_EQ(EncodeOpenApiDocument(value),
            "{\"B\":1,\"a\":[3,1],\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"\xC3\xA9\":true}");
}

// The upstream import entry as the entry form spells it out in full.
TEST(OpenApiEntryExpander, ExpandsARowIntoTheCompleteOperation) {
  // Two rows that differ in most optional parts: the first has a body, data and an error of its
  // own, the second a path parameter, no description and a success answer without data.
  const Json paths = ExpandEntries({
      {.method = "POST", .path = "/upstream/wg_import", .operation_id = "wgUpstreamImport", .tag = "Upstreams",
       .summary = "Parse WireGuard .conf file", .description = "Parses a WireGuard configuration file text.",
       .access = "upstream:write",
       .body = ObjectOf({{"config", TypeOnly("string"), "WireGuard .conf file content"}}, {"config"}),
       .ok = "Parsed upstream fields", .data = SchemaRef("WgUpstream"),
       .errors = {{400, "Config text is required"}}},
      {.method = "DELETE", .path = "/upstream/wg/{name}", .operation_id = "wgUpstreamDelete", .tag = "Upstreams",
       .summary = "Delete upstream", .description = "", .access = "upstream:delete",
       .parameters = {"Upstream name"}, .ok = "Deleted", .success = SuccessForm::kSuccessOnly},
  });
  // Shows what the expander adds by itself: the 401 and 403 references, the "Requires" sentence
  // and the parameter's name, taken from the path. The delete path comes first although its row is
  // second, because "/" (0x2F) sorts before "_" (0x5F).
  EXPECT_EQ(EncodeOpenApiDocument(paths),
            R"({"/upstream/wg/{name}":{"delete":{"description":"Requires upstream:delete.",)"
            R"("operationId":"wgUpstreamDelete","parameters":[{"description":"Upstream name","in":"path",)"
            R"("name":"name","required":true,"schema":{"type":"string"}}],"responses":{"200":{"content":)"
            R"({"application/json":{"schema":{"properties":{"success":{"example":true,"type":"boolean"}},)"
            R"("type":"object"}}},"description":"Deleted"},"401":{"$ref":"#/components/responses/Unauthorized"},)"
            R"("403":{"$ref":"#/components/responses/Forbidden"}},"summary":"Delete upstream","tags":["Upstreams"]}},)"
            R"("/upstream/wg_import":{"post":{"description":"Parses a WireGuard configuration file text. )"
            R"(Requires upstream:write.","operationId":"wgUpstreamImport","requestBody":{"content":)"
            R"({"application/json":{"schema":{"properties":{"config":{"description":"WireGuard .conf file )"
            R"(content","type":"string"}},"required":["config"],"type":"object"}}},"required":true},)"
            R"("responses":{"200":{"content":{"application/json":{"schema":{"properties":{"data":)"
            R"({"$ref":"#/components/schemas/WgUpstream"},"success":{"example":true,"type":"boolean"}},)"
            R"("type":"object"}}},"description":"Parsed upstream fields"},"400":{"content":)"
            R"({"application/json":{"schema":{"$ref":"#/components/schemas/ApiResponse"}}},)"
            R"("description":"Config text is required"},"401":{"$ref":"#/components/responses/Unauthorized"},)"
            R"("403":{"$ref":"#/components/responses/Forbidden"}},"summary":"Parse WireGuard .conf file",)"
            R"("tags":["Upstreams"]}}})");
}

TEST(OpenApiEntryExpander, RefusesARowItCannotExpandFaithfully) {
  // The starting point for the faulty rows. Each variant below copies it and changes one thing, so
  // the exception can be put down to that change.
  const ApiEntryRow good = {.method = "GET", .path = "/x/{name}", .operation_id = "x", .tag = "T", .summary = "S",
                            .access = "x:read", .parameters = {"Name"}, .ok = "OK", .data = Confirmation("done")};
  struct Case {
    const char* fault;
    std::vector<ApiEntryRow> rows;
  };
  ApiEntryRow missing_parameter = good;
  missing_parameter.parameters = {};
  ApiEntryRow extra_parameter = good;
  // The path has one placeholder, so the second text has no parameter to describe.
  extra_parameter.parameters = {"Name", "Other"};
  ApiEntryRow no_data = good;
  no_data.data = nullptr;
  ApiEntryRow media_without_type = good;
  media_without_type.success = SuccessForm::kMedia;
  ApiEntryRow error_twice = good;
  error_twice.errors = {{400, "a"}, {400, "b"}};
  const Case cases[] = {
      {"parameter without description", {missing_parameter}},
      {"description without parameter", {extra_parameter}},
      {"envelope without data", {no_data}},
      {"media answer without media type", {media_without_type}},
      {"error code twice", {error_twice}},
      {"method twice on one path", {good, good}},
  };
  // Accepts std::logic_error and types derived from it; another exception type, or none, fails
  // with the name of the case.
  for (const Case& c : cases) EXPECT_THROW(ExpandEntries(c.rows), std::logic_error) << c.fault;
  // Proves that the unchanged row is accepted. Without this, the cases above would also pass if
  // the expander refused the starting row itself.
  EXPECT_NO_THROW(ExpandEntries({good}));
}

// A row takes its method, path and access rule from the route that names
// its operation: the catch-all written in braces, an account route's access
// as authentication only.
TEST(OpenApiEntryRoutes, ARowTakesMethodPathAndAccessFromItsRoute) {
  // Covers the kinds of path a route can have: one parameter, a catch-all at the end, several
  // parameters and none. The last case also has no permission, only the requirement to be logged
  // in.
  const struct {
    std::string_view operation_id;
    std::string_view method;
    std::string_view path;
    std::string_view access;
  } cases[] = {
      {"wgUpstreamDelete", "DELETE", "/upstream/wg/{name}", "upstream:delete"},
      {"networkRouteDelete", "DELETE", "/network/{name}/route/{destination}", "network:delete"},
      {"networkPortForwardingDelete", "DELETE", "/network/{name}/port_forwarding/{dst_port}/{protocol}",
       "network:delete"},
      {"getProfile", "GET", "/profile", kAuthOnly},
  };
  for (const auto& c : cases) {
    const std::vector<ApiEntryRow> rows = Documented({{.operation_id = c.operation_id}});
    // Stops before the lines below read the first row by index.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].method, c.method) << c.operation_id;
    EXPECT_EQ(rows[0].path, c.path) << c.operation_id;
    EXPECT_EQ(rows[0].access, c.access) << c.operation_id;
  }
}

TEST(OpenApiEntryRoutes, RefusesARowThatNoRouteBacks) {
  // Three ways to lose the link to a route: an unknown id, no id at all, and a known id whose row
  // states an access rule that differs from the route's guard.
  const struct {
    const char* fault;
    ApiEntryRow row;
  } cases[] = {
      {"an operation no route names", {.operation_id = "networkTeleport"}},
      {"no operation id", {.summary = "Served document"}},
      {"an access text that is not the route's", {.operation_id = "getProfile", .access = "system_users:read"}},
  };
  for (const auto& c : cases) EXPECT_THROW(Documented({c.row}), std::logic_error) << c.fault;
}

// Reads the keys from the record's own field list, so the expected side of the schema test follows
// the record without being edited. R needs a static Fields() whose elements have a key.
template <class R>
std::vector<std::string> RecordKeys() {
  std::vector<std::string> keys;
  for (const auto& field : R::Fields()) keys.push_back(field.key);
  return keys;
}

std::vector<std::string> PropertyNames(const Json& object_schema) {
  std::vector<std::string> names;
  for (const auto& [name, property] : object_schema["properties"].items()) names.push_back(name);
  return names;
}

// A schema that claims to describe a record must list the record's keys as
// the API writes them; a record that gains or renames a field breaks this.
TEST(OpenApiSchemas, ListTheKeysOfTheRecordsTheyDescribe) {
  const Json schemas = buildSchemas();
  struct Case {
    const char* schema;
    std::vector<std::string> keys;
  };
  // Pairs a schema name with the record it describes. The two names need not agree: "FirewallRule"
  // follows FirewallRuleFilter and "MonitoringConfig" follows TrafficLoggingConfig. A new schema
  // is compared with its record only once it has a line here.
  const Case cases[] = {
      {"ApiToken", RecordKeys<ApiToken>()},
      {"PermissionGroup", RecordKeys<PermissionGroup>()},
      {"Permission", RecordKeys<Permission>()},
      {"ResourceGroup", RecordKeys<ResourceGroup>()},
      {"SystemConfig", RecordKeys<SystemConfig>()},
      {"EnvironmentCheck", RecordKeys<EnvironmentCheck>()},
      {"NetworkRoute", RecordKeys<NetworkRoute>()},
      {"PortForwarding", RecordKeys<PortForwarding>()},
      {"NetworkFirewallRule", RecordKeys<NetworkFirewallRule>()},
      {"Client", RecordKeys<ClientAPIView>()},
      {"ClientProtocols", RecordKeys<ClientProtocols>()},
      {"WireGuardSettings", RecordKeys<WireGuardSettings>()},
      {"WireGuardConf", RecordKeys<WireGuardConf>()},
      {"WireGuardStatus", RecordKeys<WireGuardStatus>()},
      {"FirewallConfig", RecordKeys<FirewallConfig>()},
      {"FirewallRule", RecordKeys<FirewallRuleFilter>()},
      {"Upstream", RecordKeys<Upstream>()},
      {"WgUpstream", RecordKeys<WgUpstream>()},
      {"Network", RecordKeys<Network>()},
      {"NetworkWireGuard", RecordKeys<NetworkWireGuard>()},
      {"NetworkOpenVPN", RecordKeys<NetworkOpenVPN>()},
      {"NetworkIKEv2", RecordKeys<NetworkIKEv2>()},
      {"NetworkFirewall", RecordKeys<NetworkFirewall>()},
      {"GlobalFirewallRule", RecordKeys<GlobalFirewallRule>()},
      {"OpenVPNConf", RecordKeys<OpenVpnConf>()},
      {"OpenVPNSettings", RecordKeys<OpenVpnSettings>()},
      {"Ikev2Conf", RecordKeys<Ikev2Conf>()},
      {"Ikev2AdvancedSettings", RecordKeys<Ikev2AdvancedSettings>()},
      {"DnsConf", RecordKeys<DnsConf>()},
      {"DnsRecord", RecordKeys<DnsRecord>()},
      {"AdBlockList", RecordKeys<AdBlockList>()},
      {"User", RecordKeys<User>()},
      {"Backup", RecordKeys<Backup>()},
      {"OtlConf", RecordKeys<OtlConf>()},
      {"Olt", RecordKeys<Olt>()},
      {"OtlWireGuardConf", RecordKeys<OtlWireGuardConf>()},
      {"OtlIKEv2Conf", RecordKeys<OtlIKEv2Conf>()},
      {"OtlOpenVPNConf", RecordKeys<OtlOpenVPNConf>()},
      {"MonitoringConfig", RecordKeys<TrafficLoggingConfig>()},
  };
  // ElementsAreArray compares position by position, so the properties must also come in the order
  // of the record's fields.
  for (const Case& c : cases) EXPECT_THAT(PropertyNames(schemas[c.schema]), ElementsAreArray(c.keys)) << c.schema;
  // The package entries are described inline inside EnvironmentCheck and have no schema name, so
  // they cannot be a line of the table above.
  EXPECT_THAT(PropertyNames(schemas["EnvironmentCheck"]["properties"]["packages"]["items"]),
              ElementsAreArray(RecordKeys<PackageInfo>()));
}

// Points the global settings at an empty temporary folder for the length of a test, so that
// switching on maintenance mode does not touch the settings other tests use.
class OpenApiServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetLogDir(dir_.path());
    settings_.SetDataDir(dir_.path());
    ASSERT_TRUE(SysConf.Read());
  }
  void TearDown() override {
    // The old folders must be back before the settings are read again; in the other order the
    // global object would reload the values stored by this test.
    settings_.Restore();
    ASSERT_TRUE(SysConf.Read());
  }

  // Declared before settings_ and therefore destroyed after it, so the folder still exists when
  // the settings object goes away.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// Sends a request without any credentials while maintenance mode is on. It has to get past both
// the maintenance gate and the route's guard.
TEST_F(OpenApiServingTest, AnswersEveryCallerAlsoInMaintenanceMode) {
  SystemConfig settings = SysConf.Get();
  settings.MaintenanceMode = true;
  EXPECT_TRUE(SysConf.Store(settings).IsDone());
  Router router;
  router.Use(MaintenanceGate);
  registerApiRoutes(router);

  std::vector<std::string> bodies;
  // Asks twice through the same router, so that an answer which changes after the first request
  // would be noticed.
  for (int i = 0; i < 2; ++i) {
    Request request;
    request.method = "GET";
    request.path = "/api/v1/openapi.json";
    request.client_address = "192.0.2.7";
    Response response;
    Context context(request, response);
    router.Dispatch(context);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    bodies.push_back(response.body);
  }
  // Compared as booleans: a failure would otherwise print the whole document.
  EXPECT_TRUE(bodies[0] == EncodeOpenApiDocument(buildOpenAPISpec()));
  // The second answer must match the first byte for byte, as the first already matched a fresh
  // build.
  EXPECT_TRUE(bodies[0] == bodies[1]);
}

}  // namespace
}  // namespace corvatel::web::openapi
