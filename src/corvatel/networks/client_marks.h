// The numbering of the traffic marks for the whole system: a client's mark
// (its `mangle`, 1 to 16383) plus one of four direction offsets. The mangle
// rules of the network chains set these packet marks, the tc filters and
// classes of the shaping match them and the traffic counters count through
// them, so all three read them from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvatel {

// The direction offsets added to a client's mark.
inline constexpr int64_t kUploadIPv4MarkOffset = 0x0000;
inline constexpr int64_t kUploadIPv6MarkOffset = 0x4000;
inline constexpr int64_t kDownloadIPv4MarkOffset = 0x8000;
inline constexpr int64_t kDownloadIPv6MarkOffset = 0xc000;
// 0xc000 + 16383 = 0xffff, the largest minor number of an HTB class id.
inline constexpr int64_t kMaxClientMark = 16383;

// offset + the client's mark, as decimal text; a mark text that is no
// decimal number counts as 0.
std::string MangleMark(int64_t offset, std::string_view mangle);

// The class id of a direction's class: "1:" followed by offset + the
// client's mark in lower-case hexadecimal, as `tc` prints it (mark 5,
// download IPv6: "1:c005").
std::string TcClassId(int64_t offset, std::string_view mangle);

// Whether `mangle` is a client mark that may have classes: digits alone, a
// value from 1 to kMaxClientMark. Other marks get none, since their class
// ids would be other clients' (20000 + 0 is 3616 + 0x4000).
bool IsClientMark(std::string_view mangle);

}  // namespace corvatel
