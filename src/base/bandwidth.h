// A bandwidth limit of a client or a network, in Mbit/s (its Number()).
//
// Records carry it as decimal text, "0" for no limit (their files, request
// bodies, API answers). The text is read into a Bandwidth once, where it
// enters (the record codec, request binding), with the number it spells; the
// text itself is kept as written, since a limit that passes is stored as the
// user wrote it ("010" stays "010") and a record rewritten by the panel keeps
// its bytes.
//
// A plain value: copy it freely, no locking.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/decimal_text.h"
#include "base/result.h"
#include "base/text_value.h"

namespace corvatel {

class Bandwidth : public DecimalText<Bandwidth> {
 public:
  // The largest limit a change may set.
  static constexpr int64_t kMaxMbits = 10000;

  // No text (a record from before limits, or a request that sent none).
  Bandwidth() = default;

  // "0": no limit.
  static Bandwidth Unlimited();
  // The limit a change asks for: no text, or a whole decimal number from 0
  // to kMaxMbits (a sign may stand in front). Any other text is refused with
  // "must be a whole number from 0 to 10000"; the caller names the direction
  // in front of it.
  static Result<Bandwidth> Parse(std::string_view text);

  // A whole number of Mbit/s from 0 to kMaxMbits.
  bool InRange() const { return NumberFrom(0, kMaxMbits); }
  // Any text but none and "0": shaping gives the client classes for it (and
  // refuses, logged, a text that is no rate it can use).
  bool IsSet() const { return !empty() && Text() != "0"; }
  // This limit when it is InRange, else no limit.
  Bandwidth OrUnlimited() const { return InRange() ? *this : Unlimited(); }
};

template <>
struct JsonCodec<Bandwidth> : TextValueCodec<Bandwidth> {};

}  // namespace corvatel
