// The one shape of every JSON answer under /api/v1 (`ApiResponse`, with an
// `ApiError` on failure) and the functions that answer with it.
//
// The status and the field of a failure come from the Outcome the operation
// returned, decided where its check was made: no answer is chosen from a
// message's words, so a message can be reworded without moving a hint to
// another box or turning a refusal into a server failure.
//
// Nothing here locks: the answer functions only touch the request's own
// Context.
#pragma once

#include <map>
#include <optional>
#include <string>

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
void RespondValidationError(Context& c, const std::string& message,
                            const std::map<std::string, std::string>& fields);

// The one translation of an operation's Outcome into an answer. Answers
// nothing and returns false when it is done, for the caller to answer its
// result; else answers it and returns true. The status follows the kind
// alone: 404 not found, 409 conflict, 500 could not save or failed, 503
// stopping, 400 refused. A refusal carries the hint {field: hint} on the
// field it names, and no `fields` when it names none.
bool AnsweredUnlessDone(Context& c, const Outcome& outcome);

}  // namespace corvatel::web
