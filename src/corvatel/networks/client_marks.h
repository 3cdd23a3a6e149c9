// The numbering of the traffic marks for the whole system: a client's mark
// (its `mangle`, 1 to 16383) plus one of four direction offsets. The mangle
// rules of the network chains set these packet marks, the tc filters and
// classes of the shaping match them and the traffic counters count through
// them, so all three read them from here.
#pragma once

#include <cstdint>
#include <string>

#include "base/traffic_mark.h"

namespace corvatel {

// The direction offsets added to a client's mark.
inline constexpr int64_t kUploadIPv4MarkOffset = 0x0000;
inline constexpr int64_t kUploadIPv6MarkOffset = 0x4000;
inline constexpr int64_t kDownloadIPv4MarkOffset = 0x8000;
inline constexpr int64_t kDownloadIPv6MarkOffset = 0xc000;
// 0xc000 + 16383 = 0xffff, the largest minor number of an HTB class id.
inline constexpr int64_t kMaxClientMark = TrafficMark::kMax;

// offset + the client's mark; a mark text that is no decimal number counts
// as 0.
int64_t PacketMark(int64_t offset, const TrafficMark& mark);
// The same as decimal text.
std::string MangleMark(int64_t offset, const TrafficMark& mark);

// The class id of a direction's class: "1:" followed by offset + the
// client's mark in lower-case hexadecimal, as `tc` prints it (mark 5,
// download IPv6: "1:c005").
std::string TcClassId(int64_t offset, const TrafficMark& mark);

}  // namespace corvatel
