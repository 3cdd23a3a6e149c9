#include "web/core/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace corvatel::web {
namespace {

TEST(ErrorFieldMap, HoldsEachFragmentOnce) {
  std::set<std::string_view> fragments;
  for (const ErrorFieldEntry& entry : ErrorFieldMap()) {
    EXPECT_FALSE(entry.field.empty()) << entry.fragment;
    EXPECT_TRUE(fragments.insert(entry.fragment).second) << "twice: " << entry.fragment;
  }
}

struct FieldCase {
  const char* message;
  const char* field;
};

TEST(MapErrorToField, LongestContainedFragmentWins) {
  const FieldCase cases[] = {
      // "username" is longer than the "name" inside it.
      {"Invalid username. Must be only letters.", "username"},
      {"Group already exists", "name"},
      {"User already exists", "username"},
      {"Wrong DNS1 IPv6 format", "dns_1_ipv6"},
      {"Wrong DNS1 format", "dns_1"},
      {"IP address already in use", "ipv4"},
      {"Invalid IP address", "address"},
      {"Upstream is required|upstream", "upstream"},
      // Case decides between the network's WireGuard keys and an upstream's.
      {"Invalid Private Key", "wg_private_key"},
      {"Invalid Private key", "private_key"},
      {"Invalid Public Key", "wg_public_key"},
      {"Invalid Public key", "public_key"},
      {"Invalid destination", "d_ip"},
      {"Password must be filled.", "password"},
      // Ties between different fields go to the fragment met first in the
      // message, so both known ties land on the form's own field.
      {"Destination is required|destination", "destination"},
      {"A record with this domain and type already exists", "name"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(MapErrorToField(c.message), c.field) << c.message;
  }
}

TEST(MapErrorToField, NoFieldWithoutACaseExactFragment) {
  for (const char* message : {"The system should be in OK state", "PASSWORD IS TOO SHORT", ""}) {
    EXPECT_EQ(MapErrorToField(message), "") << message;
  }
}

// Runs `respond` against a fresh context and returns what it answered.
Response EnvelopeOf(const std::function<void(Context&)>& respond) {
  Request request;
  Response response;
  Context context(request, response);
  respond(context);
  return response;
}

struct EnvelopeCase {
  const char* name;
  std::function<void(Context&)> respond;
  int status;
  std::string body;
};

TEST(Envelope, AnswersExactBytes) {
  const EnvelopeCase cases[] = {
      {"record", [](Context& c) { RespondOK(c, Json{{"name", "office"}, {"port", 51820}}); }, 200,
       R"({"success":true,"data":{"name":"office","port":51820}})"},
      {"empty list", [](Context& c) { RespondOK(c, Json::array()); }, 200,
       R"({"success":true,"data":[]})"},
      {"missing list", [](Context& c) { RespondOK(c, nullptr); }, 200,
       R"({"success":true,"data":null})"},
      {"word", [](Context& c) { RespondOK(c, "deleted"); }, 200,
       R"({"success":true,"data":"deleted"})"},
      {"no data", [](Context& c) { RespondOKNoData(c); }, 200, R"({"success":true})"},
      {"not found", [](Context& c) { RespondError(c, 404, "Network not found"); }, 404,
       R"({"success":false,"error":{"code":404,"message":"Network not found"}})"},
      {"fields in key order",
       [](Context& c) { RespondValidationError(c, "Bad", {{"vlan_id", "b"}, {"bond_mode", "a"}}); },
       400,
       R"({"success":false,"error":{"code":400,"message":"Bad","fields":{"bond_mode":"a","vlan_id":"b"}}})"},
      {"empty fields left out", [](Context& c) { RespondValidationError(c, "Bad", {}); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Bad"}})"},
      {"escaped text", [](Context& c) { RespondError(c, 500, "<b>Tom & Jerry</b>"); }, 500,
       R"({"success":false,"error":{"code":500,"message":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"}})"},
      {"custom envelope",
       [](Context& c) { RespondEnvelope(c, 409, ApiResponse{false, std::nullopt, ApiError{409, "busy", {}}}); },
       409, R"({"success":false,"error":{"code":409,"message":"busy"}})"},
  };
  for (const EnvelopeCase& c : cases) {
    Response response = EnvelopeOf(c.respond);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

// The status follows the kind, never the words: a refusal that happens to
// start like a failed save stays 400, and a failed save whose words name a
// field gets no hint.
TEST(Envelope, AnswersAnOutcomeByItsKind) {
  const EnvelopeCase cases[] = {
      {"not found", [](Context& c) { AnsweredUnlessDone(c, Outcome::NotFound("User not found")); }, 404,
       R"({"success":false,"error":{"code":404,"message":"User not found"}})"},
      {"conflict", [](Context& c) { AnsweredUnlessDone(c, Outcome::Conflict("Apply already in progress")); }, 409,
       R"({"success":false,"error":{"code":409,"message":"Apply already in progress"}})"},
      {"could not save",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::CouldNotSave("Could not save the username")); }, 500,
       R"({"success":false,"error":{"code":500,"message":"Could not save the username"}})"},
      {"failed", [](Context& c) { AnsweredUnlessDone(c, Outcome::Failed("ip: exit status 2")); }, 500,
       R"({"success":false,"error":{"code":500,"message":"ip: exit status 2"}})"},
      {"refused, field from the words",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Upstream is required|upstream")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Upstream is required|upstream",)"
       R"("fields":{"upstream":"Upstream is required|upstream"}}})"},
      {"refused in words like a failed save",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Could not save: name taken")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Could not save: name taken",)"
       R"("fields":{"name":"Could not save: name taken"}}})"},
      {"refused, no field in the words",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("The system should be in OK state")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"The system should be in OK state"}})"},
      {"refused without a hint, whatever the words",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::RefusedWithoutHint("Interface not found in config: br9")); },
       400, R"({"success":false,"error":{"code":400,"message":"Interface not found in config: br9"}})"},
      {"refused, named field and hint",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Invalid username", "username", "Only letters")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Invalid username","fields":{"username":"Only letters"}}})"},
      {"refused, named field beats the words",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Value must be between 1 and 300", "lifetime")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Value must be between 1 and 300",)"
       R"("fields":{"lifetime":"Value must be between 1 and 300"}}})"},
  };
  for (const EnvelopeCase& c : cases) {
    Response response = EnvelopeOf(c.respond);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
  Response done = EnvelopeOf([](Context& c) { EXPECT_FALSE(AnsweredUnlessDone(c, Outcome::Done())); });
  EXPECT_EQ(done.body, "") << "done is answered by the caller";
}

// A field the words lead to is a hint only where the route's request has
// such a field; a field the check named is its own business.
TEST(Envelope, AFieldFromTheWordsMustBeOneTheRequestCarries) {
  auto fields = std::make_shared<const RequestFields>(RequestFields{"name", "d_ip"});
  const EnvelopeCase cases[] = {
      {"the request carries it",
       [fields](Context& c) {
         SetRequestFields(c, fields);
         AnsweredUnlessDone(c, Outcome::Refused("Invalid destination"));
       },
       400,
       R"({"success":false,"error":{"code":400,"message":"Invalid destination","fields":{"d_ip":"Invalid destination"}}})"},
      {"the request has no such field",
       [fields](Context& c) {
         SetRequestFields(c, fields);
         AnsweredUnlessDone(c, Outcome::Refused("Port start must be 1-65535"));
       },
       400, R"({"success":false,"error":{"code":400,"message":"Port start must be 1-65535"}})"},
      {"a named field stays",
       [fields](Context& c) {
         SetRequestFields(c, fields);
         AnsweredUnlessDone(c, Outcome::Refused("Port start must be 1-65535", "port_start"));
       },
       400,
       R"({"success":false,"error":{"code":400,"message":"Port start must be 1-65535",)"
       R"("fields":{"port_start":"Port start must be 1-65535"}}})"},
  };
  for (const EnvelopeCase& c : cases) {
    Response response = EnvelopeOf(c.respond);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace corvatel::web
