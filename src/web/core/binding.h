// Request binding: reads a request body into a record over the record
// codec, so that a handler works on a typed value.
//
// Two ways, each handler choosing one:
//   - BindByContentType: "application/json" is decoded as JSON; a
//     URL-encoded or multipart form, and a body without a declared type,
//     are read as form fields. Any other declared type is refused: a body
//     we cannot read must not pass as an edit that changes nothing.
//   - BindJSON: the body is decoded as JSON whatever its type.
// Either way, keys the request does not carry leave their fields as they
// were, keys the record lacks are ignored, and a value that does not fit its
// field's type is a failure (the fields that did fit stay bound: a handler
// that goes on after a failure works with them). Where JSON is read, an
// empty body or one that is not JSON is a failure too.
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
#include <vector>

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

// Binds `form` over `record`.
template <Record R>
Result<void> BindFormOver(const FormValues& form, R& record) {
  bool all_fit = true;
  for (const auto& [key, values] : form) {
    const FieldDef<R>* field = FindField(R::Fields(), key);
    if (field == nullptr || values.empty() || IsJsonOnlyKey<R>(field->key)) continue;
    bool fitted = false;
    // A decode that does not fit leaves the field as it was, so the
    // candidates can be tried on the record itself.
    for (const Json& candidate : FormValueCandidates(values)) {
      if (field->decode(candidate, record)) {
        fitted = true;
        break;
      }
    }
    all_fit = all_fit && fitted;
  }
  if (!all_fit) return Error{"form: a value does not fit its field"};
  return Ok();
}

template <Record R>
Result<void> BindJSON(const Request& request, R& record) {
  if (request.body.empty()) return Error{"json: empty body"};
  return DecodeRecordOver(request.body, record);
}

template <Record R>
Result<void> BindByContentType(const Request& request, R& record) {
  if (MediaType(request) == "application/json") return BindJSON(request, record);
  Result<FormValues> form = RequestForm(request);
  if (!form) return form.error();
  return BindFormOver(*form, record);
}

// BindByContentType, whole or not at all: on a failure `record` stays as it
// was, so a request that was not understood changes nothing. An empty body
// binds nothing and succeeds: it asks for the record as it stands.
template <Record R>
Result<void> BindWholeBody(const Request& request, R& record) {
  if (request.body.empty()) return Ok();
  R bound = record;
  if (Result<void> result = BindByContentType(request, bound); !result) return result;
  record = std::move(bound);
  return Ok();
}

}  // namespace corvatel::web
