// The status of a VPN client: enabled or disabled.
//
// A client record carries it as the text "enable" or "disable" (its file,
// request bodies and API answers). The text is read into a ClientStatus once,
// where it enters (the record codec, request binding), and everything behind
// that asks the value which state it holds instead of comparing words.
//
// A file may hold another text (written by hand or by an older panel). Such a
// status is kept as written, so that rewriting the record keeps its bytes,
// and it is neither state: the places that act on enabled clients only (the
// OpenVPN and IKEv2 secrets, the metrics) leave it out, the places that leave
// out disabled clients only (peers, marks, shaping) keep it. An empty text
// means no status was given; a change replaces it by "enable".
//
// A plain value: copy it freely, no locking.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text_value.h"

namespace corvatel {

class ClientStatus {
 public:
  // No status given (empty text).
  ClientStatus() = default;

  static ClientStatus Enabled();
  static ClientStatus Disabled();
  // The status a record holds, whatever its text (see above).
  static ClientStatus FromText(std::string text);
  // The status a change asks for: "enable", "disable" or no text. Any other
  // text is refused with "Status must be enable or disable".
  static Result<ClientStatus> Parse(std::string_view text);

  // Exactly "enable".
  bool IsEnabled() const { return state_ == State::kEnabled; }
  // Exactly "disable".
  bool IsDisabled() const { return state_ == State::kDisabled; }
  // No text at all.
  bool empty() const { return text_.empty(); }
  // The text as read, or "enable"/"disable" for the two states.
  const std::string& Text() const { return text_; }

  bool operator==(const ClientStatus& other) const { return text_ == other.text_; }

 private:
  enum class State { kOther, kEnabled, kDisabled };

  ClientStatus(State state, std::string text) : state_(state), text_(std::move(text)) {}

  State state_ = State::kOther;
  std::string text_;
};

template <>
struct JsonCodec<ClientStatus> : TextValueCodec<ClientStatus> {};

}  // namespace corvatel
