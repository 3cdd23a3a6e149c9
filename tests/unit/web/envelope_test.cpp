/*
 * Checks the status codes and exact JSON bytes that the envelope helpers answer with. Both tests
 * are tables of small responder functions, each run by EnvelopeOf on a context of its own. The
 * first table calls the Respond helpers directly; the second goes through AnsweredUnlessDone,
 * which picks the answer from the kind of an Outcome and leaves a finished one to its caller.
 */
#include "web/core/envelope.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvatel::web {
namespace {

// Runs `respond` against a fresh context and returns what it answered.
Response EnvelopeOf(const std::function<void(Context&)>& respond) {
  // The request keeps its default values, as the responders only write. What they answer lands in
  // the local response through the context, so it can be returned once the call is over.
  Request request;
  Response response;
  Context context(request, response);
  respond(context);
  return response;
}

struct EnvelopeCase {
  // Used only to label a failed expectation.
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
      {"a refusal worded like a failed save",
       [](Context& c) { RespondValidationError(c, "Could not save the name", {{"name", "Taken"}}); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Could not save the name","fields":{"name":"Taken"}}})"},
      {"escaped text", [](Context& c) { RespondError(c, 500, "<b>Tom & Jerry</b>"); }, 500,
       R"({"success":false,"error":{"code":500,"message":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"}})"},
      {"custom envelope",
       [](Context& c) { RespondEnvelope(c, 409, ApiResponse{false, std::nullopt, ApiError{409, "busy", {}}}); },
       409, R"({"success":false,"error":{"code":409,"message":"busy"}})"},
  };
  for (const EnvelopeCase& c : cases) {
    Response response = EnvelopeOf(c.respond);
    EXPECT_EQ(response.status, c.status) << c.name;
    // The JSON content type is expected on errors as well as on successes.
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

// The status and the field follow the outcome, never the words: a refusal
// that happens to start like a failed save stays 400, a failed save whose
// words name a field gets no hint, and so does a refusal that names none.
TEST(Envelope, AnswersAnOutcomeByItsKind) {
  // NotFound gives 404, Conflict 409, CouldNotSave and Failed 500, and Refused 400. Only a field
  // passed to Refused appears under "fields". With a third argument that text is the field's hint
  // ("Only letters"); without one the message itself is repeated there, as for "lifetime". The
  // "|upstream" at the end of a message is passed through as plain text.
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
      // A refusal that names no field gets none, whatever its words hold:
      // nothing guesses a field from them.
      {"refused, a field's name only in the words",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Upstream is required|upstream")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Upstream is required|upstream"}})"},
      {"refused in words like a failed save",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("Could not save: name taken")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"Could not save: name taken"}})"},
      {"refused about the state",
       [](Context& c) { AnsweredUnlessDone(c, Outcome::Refused("The system should be in OK state")); }, 400,
       R"({"success":false,"error":{"code":400,"message":"The system should be in OK state"}})"},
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
  // The expectation sits inside the responder because the return value is visible only there.
  // False means that nothing was answered, so a caller has to write its own success response; the
  // empty body confirms it.
  Response done = EnvelopeOf([](Context& c) { EXPECT_FALSE(AnsweredUnlessDone(c, Outcome::Done())); });
  EXPECT_EQ(done.body, "") << "done is answered by the caller";
}

}  // namespace
}  // namespace corvatel::web
