// The one shape of every JSON answer under /api/v1 (`ApiResponse`, with an
// `ApiError` on failure), the functions that answer with it, and the
// read-only table `ErrorFieldMap` that turns a user message of a domain
// operation into the form field it is about.
//
// Nothing here locks: the table is a compile-time constant, and the answer
// functions only touch the request's own Context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "web/context.h"

namespace corvatel::web {

struct ApiError {
  int code = 0;  // equals the HTTP status of the answer
  std::string message;
  std::map<std::string, std::string> fields;  // form field -> hint; left out when empty
};

struct ApiResponse {
  bool success = false;
  // Unset: no `data` member. Set to Json(nullptr): "data":null, which is how
  // a list or record that does not exist is answered (an empty list that
  // exists is Json::array()).
  std::optional<Json> data;
  std::optional<ApiError> error;  // left out when unset
};

// Compact JSON, members in the order success, data, error; "<", ">", "&"
// written as \u003c, \u003e, \u0026.
std::string EncodeApiResponse(const ApiResponse& response);

// Answers `status` with the encoded envelope as "application/json;
// charset=utf-8". For answers the functions below do not cover; the caller
// keeps `success` and `error.code` in line with `status`. None of these
// functions aborts the chain: a guard that refuses calls Abort() itself.
void RespondEnvelope(Context& c, int status, const ApiResponse& response);

// 200, success true, `data` set to `data` (which may be null or []).
void RespondOK(Context& c, const Json& data);
// 200, success true, and no `data` member at all.
void RespondOKNoData(Context& c);
// `code`, success false, error {code, message}, no fields.
void RespondError(Context& c, int code, const std::string& message);
// 400, success false, error {400, message, fields}; an empty map writes no
// `fields` member.
//
// A message that begins "Could not save " (kCouldNotSave) is answered 500
// instead: a record the server failed to write, so nothing was changed and
// the caller did nothing wrong. Operations that return an Outcome are
// answered by AnsweredUnlessDone, which never reads the words.
void RespondValidationError(Context& c, const std::string& message,
                            const std::map<std::string, std::string>& fields);

// The names a request of the route being served may carry (its body's
// properties, its path and query parameters), stored by the route's chain
// before its handler runs. A route that stores none takes any name.
using RequestFields = std::set<std::string, std::less<>>;
void SetRequestFields(Context& c, std::shared_ptr<const RequestFields> fields);

// The one translation of an operation's Outcome into an answer. Answers
// nothing and returns false when it is done, for the caller to answer its
// result; else answers it and returns true. The status follows the kind
// alone: 404 not found, 409 conflict, 500 could not save or failed, 503
// stopping, 400 refused. A refusal carries the hint {field: hint} on the field it names
// or, when it names none, {field: message} on the field MapErrorToField
// finds in its message if the request may carry that field (a hint on a
// field the caller's form does not have is shown nowhere), and no hint
// when there is none or when it was made without one
// (Outcome::RefusedWithoutHint).
bool AnsweredUnlessDone(Context& c, const Outcome& outcome);

struct ErrorFieldEntry {
  std::string_view fragment;  // compared case-sensitively
  std::string_view field;
};

// Every fragment once.
std::span<const ErrorFieldEntry> ErrorFieldMap();

// The field of the longest fragment contained in `message`, or "" when none
// is. Between different fields whose fragments tie for the longest, the
// fragment that occurs first in the message wins: a message names its
// subject before anything it mentions in passing.
std::string MapErrorToField(std::string_view message);

}  // namespace corvatel::web
