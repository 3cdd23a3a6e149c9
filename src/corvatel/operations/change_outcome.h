// How an operation that changes a stored record ended, in the domain's own
// terms: done, the record or entry it names not there, refused with the
// user's message (and the form field at fault, when one is), or failed on
// the host. The web side picks its status from the kind; the messages are
// the ones the user reads.
#pragma once

#include <string>
#include <utility>

namespace corvatel {

struct ChangeOutcome {
  enum class Kind { kDone, kNotFound, kRefused, kFailed };

  Kind kind = Kind::kDone;
  std::string message;  // empty when done
  std::string field;    // the form field a refusal is about; empty when none is named
  std::string hint;     // what to show at that field; the message unless it says more

  static ChangeOutcome Done() { return {}; }
  static ChangeOutcome NotFound(std::string message) { return {Kind::kNotFound, std::move(message), {}, {}}; }
  // A refusal whose field, if any, follows from the message's own words.
  static ChangeOutcome Refused(std::string message) { return {Kind::kRefused, std::move(message), {}, {}}; }
  static ChangeOutcome RefusedField(std::string message, std::string field) {
    std::string hint = message;
    return {Kind::kRefused, std::move(message), std::move(field), std::move(hint)};
  }
  static ChangeOutcome RefusedField(std::string message, std::string field, std::string hint) {
    return {Kind::kRefused, std::move(message), std::move(field), std::move(hint)};
  }
  static ChangeOutcome Failed(std::string message) { return {Kind::kFailed, std::move(message), {}, {}}; }

  bool IsDone() const { return kind == Kind::kDone; }
};

}  // namespace corvatel
