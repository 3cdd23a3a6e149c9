// The UDP port a network's WireGuard link listens on.
//
// A network record carries it as decimal text (its file, request bodies,
// API answers), empty while no port is chosen yet. The text is read into a
// Port once, where it enters (the record codec, request binding), with the
// number it spells; the text itself is kept as written, so that a record
// rewritten by the panel keeps its bytes. The link's name ("wg" + the text),
// the `wg` command line and the client profiles' Endpoint line use the text
// as written, and two networks share a port for the uniqueness check when
// their texts are the same ("051820" and "51820" are two ports there), while
// the port owner search and the routing mark go by the number.
//
// A plain value: copy it freely, no locking.
#pragma once

#include <cstdint>

#include "base/decimal_text.h"
#include "base/text_value.h"

namespace corvatel {

class Port : public DecimalText<Port> {
 public:
  static constexpr int64_t kMax = 65535;

  // No port chosen yet.
  Port() = default;

  // A port a socket can have, or 0: the number is from 0 to kMax, however
  // the text spells it. Anything else is refused as "Wrong Port format".
  bool InRange() const { return NumberFrom(0, kMax); }
  // A port clients can reach: 0 would have the kernel pick one at random.
  bool Reachable() const { return NumberFrom(1, kMax); }
};

template <>
struct JsonCodec<Port> : TextValueCodec<Port> {};

}  // namespace corvatel
