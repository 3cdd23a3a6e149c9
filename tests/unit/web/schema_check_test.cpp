// The schema checker the contract tests hold the API's answers with: an
// answer that fits its documented schema passes, and every way a schema can
// disagree with the answer is reported, also against the served document
// with one of its schemas deliberately made wrong.
#include "support/schema_check.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/controllers_api/openapi/openapi.h"
#include "web/controllers_api/openapi/openapi_row.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using web::openapi::ArrayOf;
using web::openapi::Confirmation;
using web::openapi::MapOf;
using web::openapi::ObjectOf;
using web::openapi::OrNull;
using web::openapi::SchemaRef;
using web::openapi::TypeOnly;

// Holds nothing but components/schemas, the part of a document that a SchemaRef name is looked up
// in. Route requires only destination, so an answer without metric fits. Extra requires nothing,
// and no schema is called Missing, which the last case below relies on.
const Json kDocument = Json{{"components",
                             {{"schemas",
                               {{"Route", ObjectOf({{"destination", TypeOnly("string")}, {"metric", TypeOnly("integer")}},
                                                   {"destination"})},
                                {"Extra", ObjectOf({{"note", TypeOnly("string")}})}}}}}};

// Each case hands one schema and one value to the checker and expects either no fault or exactly
// one.
TEST(SchemaCheck, ReportsEachWayAnAnswerDisagreesWithItsSchema) {
  const SchemaCheck check(kDocument);
  // The fault is matched as a part of the message, so a case pins the words that tell one kind of
  // fault from another, not the whole line.
  struct Case {
    const char* label;
    Json schema;
    Json value;
    const char* fault;  // empty: the value fits
  };
  // Carries both keys of Route with the right types, so in the case with the missing reference
  // nothing but the reference can be at fault.
  const Json route = {{"destination", "10.0.0.0/24"}, {"metric", 5}};
  // In the allOf case destination belongs to Route and note to Extra. Each part alone lacks the
  // other's key, so the checker has to gather the keys of all parts before it calls one unknown.
  // In the case with the wrong type inside, metric is the text "5" where an integer is documented,
  // and the path answer[0].metric names both the list index and the key.
  const Case cases[] = {
      {"a record", SchemaRef("Route"), route, ""},
      {"a list of records", ArrayOf(SchemaRef("Route")), Json::array({route}), ""},
      {"records by name", MapOf(SchemaRef("Route")), Json{{"a", route}}, ""},
      {"a free-form object", TypeOnly("object"), Json{{"anything", 1}}, ""},
      {"null where allowed", OrNull(ArrayOf(SchemaRef("Route"))), Json(), ""},
      {"a record that may be null", OrNull(SchemaRef("Route")), route, ""},
      {"a record that is null where allowed", OrNull(SchemaRef("Route")), Json(), ""},
      {"a key the record that may be null lacks", OrNull(SchemaRef("Route")), Json{{"gateway", "y"}},
       "fits 0 of the oneOf choices"},
      // "nullable" widens only a "type" beside it, as validators read it.
      {"null for a nullable allOf", Json{{"allOf", {SchemaRef("Route")}}, {"nullable", true}}, Json(),
       "is not of type object"},
      {"parts of an allOf", Json{{"allOf", {SchemaRef("Route"), SchemaRef("Extra")}}}, Json{{"destination", "x"}, {"note", "n"}}, ""},
      {"a list documented as a map", MapOf(SchemaRef("Route")), Json::array({route}), "is not of type object"},
      {"a map documented as a list", ArrayOf(SchemaRef("Route")), Json{{"a", route}}, "is not of type array"},
      {"text documented as an object", TypeOnly("object"), "qdisc htb 1: root", "is not of type object"},
      {"an object documented as text", TypeOnly("string"), Json{{"profile", "x"}}, "is not of type string"},
      {"another word than documented", Confirmation("success"), "deleted", "is not one of [\"success\"]"},
      {"a key the schema lacks", SchemaRef("Route"), Json{{"destination", "x"}, {"gateway", "y"}}, "answer.gateway: key not in the schema"},
      {"a required key missing", SchemaRef("Route"), Json{{"metric", 1}}, "required key \"destination\" missing"},
      {"a wrong type inside", ArrayOf(SchemaRef("Route")), Json::array({{{"destination", "x"}, {"metric", "5"}}}), "answer[0].metric"},
      {"null where not allowed", ArrayOf(SchemaRef("Route")), Json(), "is not of type array"},
      {"a reference to nothing", SchemaRef("Missing"), route, "names no schema"},
  };
  // The label goes into the failure message, as the loop would otherwise not tell which case
  // broke.
  for (const Case& c : cases) {
    // The last argument is the name given to the root of the value; the paths in the messages grow
    // from it.
    const std::vector<std::string> faults = check.Faults(c.schema, c.value, "answer");
    if (std::string(c.fault).empty()) {
      EXPECT_THAT(faults, IsEmpty()) << c.label;
    } else {
      // One matcher in ElementsAre demands exactly one fault, so a disagreement reported twice, or
      // followed by a second complaint about the same value, fails the case too.
      EXPECT_THAT(faults, ElementsAre(HasSubstr(c.fault))) << c.label;
    }
  }
}

// The check the contract tests run, on the document as served: the answer
// of GET /network/{name}/client fits its entry, and stops fitting once the
// entry is turned back into the map it once claimed, or the client schema
// loses a key the answer carries.
TEST(SchemaCheck, FailsOnceTheServedDocumentIsMadeToDisagree) {
  Json document = web::openapi::buildOpenAPISpec();
  // The mangle key has to stay in this answer: the last step removes it from the schema and
  // expects this copy of it to be reported.
  const Json answer = {{"success", true},
                       {"data",
                        Json::array({{{"name", "camera"},
                                      {"mangle", "0x1"},
                                      {"status", "enable"},
                                      {"username", "user_1"},
                                      {"password", "secret"},
                                      {"ipv4", "10.0.0.2"},
                                      {"ipv6", ""},
                                      {"b_download", "0"},
                                      {"b_upload", "0"},
                                      {"network_name", "office"},
                                      {"protocols", {{"wireguard", true}, {"openvpn", false}, {"ikev2", false}}}}})}};
  // A reference into document, not a copy. The two spoilt documents below are therefore made as
  // copies, which leaves this entry as served.
  Json& entry = document["paths"]["/network/{name}/client"]["get"]["responses"]["200"]["content"]["application/json"]
                        ["schema"];
  // The unspoilt document has to pass first, or the faults below would not show that the edits
  // caused them.
  EXPECT_THAT(SchemaCheck(document).Faults(entry, answer, "answer"), IsEmpty());

  Json wrong = document;
  wrong["paths"]["/network/{name}/client"]["get"]["responses"]["200"]["content"]["application/json"]["schema"]
       ["properties"]["data"] = MapOf(SchemaRef("Client"));
  // Taken from the changed copy, because entry still points into document, where data is a list.
  const Json& wrong_entry =
      wrong["paths"]["/network/{name}/client"]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
  // The message goes on from the path to the value itself, so the text after "answer.data: "
  // starts with the list's own brackets.
  EXPECT_THAT(SchemaCheck(wrong).Faults(wrong_entry, answer, "answer"),
              ElementsAre(HasSubstr("answer.data: [{")));

  Json narrower = document;
  narrower["components"]["schemas"]["Client"]["properties"].erase("mangle");
  // The entry is still the one from document, yet the fault appears, so the client schema is
  // looked up in the document the checker was built with. The whole message is compared here.
  EXPECT_THAT(SchemaCheck(narrower).Faults(entry, answer, "answer"),
              ElementsAre("answer.data[0].mangle: key not in the schema"));
}

}  // namespace
}  // namespace corvatel::testing
