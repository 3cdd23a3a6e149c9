/*
 * Builds the JSON envelope as text and sends it as the answer. The Respond functions and
 * AnsweredUnlessDone all end in EncodeEnvelope for the text and Answer for the status and content
 * type. Nothing in those two ties the success flag to the status, so each caller has to pass a
 * matching pair. AnsweredUnlessDone goes through RespondError, except for a refusal, which may
 * carry a field hint.
 */
#include "web/core/envelope.h"

#include <utility>

namespace corvatel::web {
namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";

Json EncodeApiError(const ApiError& error) {
  Json object = Json::object();
  object["code"] = error.code;
  object["message"] = error.message;
  if (!error.fields.empty()) {
    Json fields = Json::object();
    for (const auto& [field, hint] : error.fields) fields[field] = hint;
    object["fields"] = std::move(fields);
  }
  return object;
}

// Writes the envelope in pieces so that `data`, which may be a long list, is
// dumped in place rather than copied into a surrounding document. Splicing is
// safe because the escapes touch only text values, never the punctuation.
std::string EncodeEnvelope(bool success, const Json* data, const ApiError* error) {
  // The object stays open until the last line, so each member brings its own leading comma and can
  // be left out alone.
  std::string body = success ? R"({"success":true)" : R"({"success":false)";
  if (data != nullptr) {
    body += R"(,"data":)";
    body += DumpJson(*data);
  }
  if (error != nullptr) {
    body += R"(,"error":)";
    body += DumpJson(EncodeApiError(*error));
  }
  body += '}';
  return body;
}

void Answer(Context& c, int status, std::string body) {
  c.Data(status, kJsonContentType, std::move(body));
}

}  // namespace

std::string EncodeApiResponse(const ApiResponse& response) {
  // A null pointer means no member. An optional that holds a JSON null still gives a pointer, so
  // it is written as "data":null.
  return EncodeEnvelope(response.success, response.data ? &*response.data : nullptr,
                        response.error ? &*response.error : nullptr);
}

void RespondEnvelope(Context& c, int status, const ApiResponse& response) {
  Answer(c, status, EncodeApiResponse(response));
}

void RespondOK(Context& c, const Json& data) {
  Answer(c, 200, EncodeEnvelope(true, &data, nullptr));
}

void RespondOKNoData(Context& c) { Answer(c, 200, EncodeEnvelope(true, nullptr, nullptr)); }

void RespondError(Context& c, int code, const std::string& message) {
  // One number serves as both the HTTP status and error.code, which keeps them equal.
  ApiError error{code, message, {}};
  Answer(c, code, EncodeEnvelope(false, nullptr, &error));
}

void RespondValidationError(Context& c, const std::string& message,
                            const std::map<std::string, std::string>& fields) {
  ApiError error{400, message, fields};
  Answer(c, 400, EncodeEnvelope(false, nullptr, &error));
}

bool AnsweredUnlessDone(Context& c, const Outcome& outcome) {
  const std::string& message = outcome.message();
  switch (outcome.kind()) {
    case Outcome::Kind::kDone:
      return false;
    case Outcome::Kind::kNotFound:
      RespondError(c, 404, message);
      return true;
    case Outcome::Kind::kForbidden:
      RespondError(c, 403, message);
      return true;
    case Outcome::Kind::kConflict:
      RespondError(c, 409, message);
      return true;
    case Outcome::Kind::kCouldNotSave:
    case Outcome::Kind::kFailed:
      RespondError(c, 500, message);
      return true;
    case Outcome::Kind::kStopping:
      RespondError(c, 503, message);
      return true;
    case Outcome::Kind::kRefused:
      break;
  }
  // A refusal breaks out of the switch to here. One that names the field "page" with the hint
  // "Must be a whole number" gets fields {"page":"Must be a whole number"}; an empty field name
  // leaves the map empty, and EncodeApiError then writes no fields.
  ApiError error{400, message, {}};
  if (!outcome.field().empty()) error.fields[outcome.field()] = outcome.hint();
  Answer(c, 400, EncodeEnvelope(false, nullptr, &error));
  return true;
}

}  // namespace corvatel::web
