/*
 * Adds a direction offset to a client's mark and writes the sum in decimal or as a hexadecimal
 * class id; both texts take their number from PacketMark.
 */
#include "corvatel/networks/client_marks.h"

#include <cstdio>
#include <string>

namespace corvatel {

int64_t PacketMark(int64_t offset, const TrafficMark& mark) { return offset + mark.Number().value_or(0); }

std::string MangleMark(int64_t offset, const TrafficMark& mark) {
  return std::to_string(PacketMark(offset, mark));
}

std::string TcClassId(int64_t offset, const TrafficMark& mark) {
  char text[32];
  std::snprintf(text, sizeof text, "1:%llx", static_cast<unsigned long long>(PacketMark(offset, mark)));
  return text;
}

}  // namespace corvatel
