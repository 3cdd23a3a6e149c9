// Request binding: reads a request body into a record over the record
// codec, so that a handler works on a typed value, and refuses a body it
// cannot read as that record.
//
// A body binds whole or not at all: when any part of it cannot be read the
// record stays as it was and the bind answers a refusal, so a handler never
// goes on with half a request (a caller could not tell that the rest was
// dropped). Keys the body does not carry leave their fields as they were;
// keys the record lacks are ignored. The refusal is "Invalid request body":
// about no field when the body itself is unreadable (missing, not JSON,
// JSON that is not an object, a form that does not parse, a declared type
// that is neither), else about the first key whose value does not fit its
// field, with a hint that says what the field takes.
//
// Two ways, each handler choosing one:
//   - by content type: "application/json" is decoded as JSON; a
//     URL-encoded or multipart form, and a body without a declared type,
//     are read as form fields, whose texts are read as their fields' types
//     (a form has no other way to send a number or a flag).
//   - as JSON: the body is decoded as JSON whatever its declared type.
// A JSON value is taken only in its field's own type: the text "5" is no
// number. Records decoded from files are lenient about types (the record
// codec keeps the old value); a request is not, because its sender is there
// to be told.
//
// Form fields come from the body only, never from the URL's query. A record
// may name fields that have no form key with a static member
//   static std::span<const std::string_view> JsonOnlyKeys();
// form binding then leaves those fields alone.
//
// Nothing here holds state; any number of requests bind at once.
#pragma once

#include <concepts>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "web/context.h"

namespace corvatel::web {

// Form keys with their values in the order sent.
using FormValues = std::map<std::string, std::vector<std::string>>;

// One part of a multipart body.
struct FormPart {
  std::string name;
  std::string filename;  // set for a file part
  std::string content_type;
  std::string data;
};

// "a=1&b=x+y": keys and values percent-decoded, "+" as a blank. An error for
// a malformed escape.
Result<FormValues> ParseUrlEncodedForm(std::string_view body);

// The parts of a "multipart/form-data" body delimited by `boundary`; an
// error when the body does not follow the format.
Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

// The lower-cased media type of the Content-Type header, without its
// parameters; "" when the request declares none.
std::string MediaType(const Request& request);

// The form fields of the request's body (file parts left out). An error
// when the body is no form: a declared type other than URL-encoded or
// multipart, or a body that does not parse as one.
Result<FormValues> RequestForm(const Request& request);

// The first file part named `field` of a multipart body; an error when the
// body is no multipart form or holds no such file.
Result<FormPart> RequestFile(const Request& request, std::string_view field);

// The JSON values that a form's text may stand for, in the order a field
// tries them: the text itself first (a text field takes any value as
// sent), then a number or a boolean where the text reads as one. An empty
// text also stands for 0 and false: a cleared number field or an unticked
// box. `values` holds every value of one key; a list field takes them all.
std::vector<Json> FormValueCandidates(const std::vector<std::string>& values);

// The refusal of a body that cannot be bound, and of a query parameter
// that cannot be read.
inline constexpr const char* kInvalidRequestBody = "Invalid request body";
inline constexpr const char* kInvalidQueryParameter = "Invalid query parameter";

template <class R>
concept HasJsonOnlyKeys = requires {
  { R::JsonOnlyKeys() } -> std::convertible_to<std::span<const std::string_view>>;
};

template <Record R>
bool IsJsonOnlyKey(std::string_view key) {
  if constexpr (HasJsonOnlyKeys<R>) {
    for (std::string_view json_only : R::JsonOnlyKeys()) {
      if (EqualFoldAscii(json_only, key)) return true;
    }
  }
  return false;
}

namespace binding_detail {

// What a field takes, for the hint of a refusal: the field is tried on a
// fresh record with a sample of each kind of JSON value.
template <Record R>
std::string ExpectedValue(const FieldDef<R>& field) {
  const std::pair<Json, const char*> samples[] = {
      {Json(0.5), "Must be a number"}, {Json(0), "Must be a whole number"}, {Json(false), "Must be true or false"},
      {Json(""), "Must be text"},      {Json::array(), "Must be a list"},   {Json::object(), "Must be an object"},
  };
  for (const auto& [sample, hint] : samples) {
    R probe{};
    if (field.decode(sample, probe)) return hint;
  }
  return "Wrong value";
}

template <Record R>
Outcome ValueDoesNotFit(const FieldDef<R>& field) {
  return Outcome::Refused(kInvalidRequestBody, field.key, ExpectedValue(field));
}

Outcome UnreadableBody();

// The parsed JSON body, or the refusal of a body that is no JSON object.
Result<Json> JsonObjectBody(const Request& request);

}  // namespace binding_detail

// Binds a JSON object over `record`, whole or not at all.
template <Record R>
Outcome BindJsonObjectOver(const Json& object, R& record) {
  R bound = record;
  for (const auto& [key, value] : object.items()) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field != nullptr && !field->decode(value, bound)) return binding_detail::ValueDoesNotFit(*field);
  }
  record = std::move(bound);
  return Outcome::Done();
}

// Binds `form` over `record`, whole or not at all.
template <Record R>
Outcome BindFormOver(const FormValues& form, R& record) {
  R bound = record;
  for (const auto& [key, values] : form) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field == nullptr || values.empty() || IsJsonOnlyKey<R>(field->key)) continue;
    bool fitted = false;
    // A decode that does not fit leaves the field as it was, so the
    // candidates can be tried on the record itself.
    for (const Json& candidate : FormValueCandidates(values)) {
      if (field->decode(candidate, bound)) {
        fitted = true;
        break;
      }
    }
    if (!fitted) return binding_detail::ValueDoesNotFit(*field);
  }
  record = std::move(bound);
  return Outcome::Done();
}

// The body decoded as JSON whatever its declared type. A route that binds
// a body requires one: every such route's reference declares its body.
template <Record R>
Outcome BindRequestJSON(const Request& request, R& record) {
  Result<Json> object = binding_detail::JsonObjectBody(request);
  if (!object) return binding_detail::UnreadableBody();
  return BindJsonObjectOver(*object, record);
}

// The body read by its declared type.
template <Record R>
Outcome BindRequestBody(const Request& request, R& record) {
  if (MediaType(request) == "application/json") return BindRequestJSON(request, record);
  if (request.body.empty()) return binding_detail::UnreadableBody();
  Result<FormValues> form = RequestForm(request);
  if (!form) return binding_detail::UnreadableBody();
  return BindFormOver(*form, record);
}

// The same two ways for handlers that answer a bind failure themselves
// (with a hint of their own): an error instead of the refusal.
template <Record R>
Result<void> BindJSON(const Request& request, R& record) {
  if (Outcome bound = BindRequestJSON(request, record); !bound.IsDone()) return Error{bound.message()};
  return Ok();
}

template <Record R>
Result<void> BindByContentType(const Request& request, R& record) {
  if (Outcome bound = BindRequestBody(request, record); !bound.IsDone()) return Error{bound.message()};
  return Ok();
}

// The whole-number query parameter `name` into `value`; an absent or empty
// parameter leaves `value` as it was. A text that is no whole number is a
// refusal about that parameter.
Outcome QueryWholeNumber(const Request& request, std::string_view name, int64_t& value);

}  // namespace corvatel::web
