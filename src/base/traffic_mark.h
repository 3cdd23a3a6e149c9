// A VPN client's traffic mark (its `mangle`): the number, from 1 to 16383,
// that its packet marks and traffic classes are counted from.
//
// A client record carries it as decimal text (its file, request bodies, API
// answers), empty on records from before marks. The text is read into a
// TrafficMark once, where it enters (the record codec, request binding),
// with the number it spells; the text itself is kept as written, so that a
// record rewritten by the panel keeps its bytes and "07" stays another mark
// than "7" for the uniqueness checks.
//
// A plain value: copy it freely, no locking.
#pragma once

#include <cstdint>

#include "base/decimal_text.h"
#include "base/text_value.h"

namespace corvatel {

class TrafficMark : public DecimalText<TrafficMark> {
 public:
  // The largest mark: 0xc000 + 16383 = 0xffff, the largest minor number of
  // a traffic class id.
  static constexpr int64_t kMax = 16383;

  // No mark (a record from before marks).
  TrafficMark() = default;

  // The number is from 1 to kMax, however the text spells it.
  bool InRange() const { return NumberFrom(1, kMax); }
  // Digits alone and InRange: a mark that may have traffic classes. Other
  // marks get none, since their class ids would be other clients'.
  bool IsClientMark() const;
  // An IsClientMark spelt as the allocation writes it ("7", never "07").
  bool IsAllocated() const;
};

template <>
struct JsonCodec<TrafficMark> : TextValueCodec<TrafficMark> {};

}  // namespace corvatel
