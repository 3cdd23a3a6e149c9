// How an operation that a user asked for ended: done, or why not, in the
// words the user reads.
//
// The kind says what happened and the message says it to the user; nothing
// reads the kind out of the message. The web side answers the kind with its
// status in one place (web/core/envelope.h): not found 404, refused 400,
// forbidden 403, conflict 409, could not save and failed 500, stopping 503.
// A refusal about a value the caller sent names that value's form field
// where the check is made, and the answer carries the hint on that field;
// a refusal about the state of things (the panel's status, a record that is
// missing or in use) names none. Nothing reads a field or a kind out of the
// message's words.
//
// A plain value: copy it, return it, compare its parts. An outcome that is
// dropped unread is a compile error: a change that failed must not pass as
// done. Where ignoring it is right, say why and cast it to void. Low-level
// helpers that fail without talking to a user return Result<T>
// (base/result.h).
#pragma once

#include <string>
#include <utility>

namespace corvatel {

// What every request that the stopping panel does not begin is answered.
inline constexpr const char* kPanelStopping = "503 service unavailable: the panel is stopping";

class [[nodiscard]] Outcome {
 public:
  enum class Kind {
    kDone,
    kNotFound,      // the record or entry the request names is not there
    kRefused,       // the request breaks a rule; nothing was changed
    kForbidden,     // the caller lacks a right the change needs; nothing was changed
    kConflict,      // the same job already runs; try again when it has ended
    kCouldNotSave,  // a record could not be written; nothing was changed
    kFailed,        // a host program or the host's state failed the change
    kStopping,      // the panel is stopping: the change was not begun
  };

  static Outcome Done() { return Outcome(Kind::kDone, {}, {}, {}); }
  static Outcome NotFound(std::string message) { return Outcome(Kind::kNotFound, std::move(message), {}, {}); }
  // A refusal about the state of things, not about a value the caller
  // sent: answered without a field. A value's refusal names its field.
  static Outcome Refused(std::string message) { return Outcome(Kind::kRefused, std::move(message), {}, {}); }
  // A refusal about `field`, with the message as the field's hint.
  static Outcome Refused(std::string message, std::string field) {
    std::string hint = message;
    return Outcome(Kind::kRefused, std::move(message), std::move(field), std::move(hint));
  }
  static Outcome Refused(std::string message, std::string field, std::string hint) {
    return Outcome(Kind::kRefused, std::move(message), std::move(field), std::move(hint));
  }
  static Outcome Forbidden(std::string message) { return Outcome(Kind::kForbidden, std::move(message), {}, {}); }
  static Outcome Conflict(std::string message) { return Outcome(Kind::kConflict, std::move(message), {}, {}); }
  static Outcome CouldNotSave(std::string message) {
    return Outcome(Kind::kCouldNotSave, std::move(message), {}, {});
  }
  static Outcome Failed(std::string message) { return Outcome(Kind::kFailed, std::move(message), {}, {}); }
  // A change that is stored but whose host steps did not all take:
  // "Saved, but could not apply WHAT: why", so that a caller knows the
  // record stands and does not send it again.
  static Outcome SavedNotApplied(const std::string& what, const std::string& why) {
    return Failed("Saved, but could not apply " + what + ": " + why);
  }
  // Answered as every request the stopping listener refuses.
  static Outcome Stopping() { return Outcome(Kind::kStopping, kPanelStopping, {}, {}); }

  bool IsDone() const { return kind_ == Kind::kDone; }
  Kind kind() const { return kind_; }
  // Empty when done.
  const std::string& message() const { return message_; }
  // The form field a refusal is about; empty when it names none.
  const std::string& field() const { return field_; }
  // What to show at that field; empty when no field is named.
  const std::string& hint() const { return hint_; }

 private:
  Outcome(Kind kind, std::string message, std::string field, std::string hint)
      : kind_(kind), message_(std::move(message)), field_(std::move(field)), hint_(std::move(hint)) {}

  Kind kind_;
  std::string message_;
  std::string field_;
  std::string hint_;
};

}  // namespace corvatel
