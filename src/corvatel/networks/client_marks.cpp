#include "corvatel/networks/client_marks.h"

#include <cstdio>
#include <string>

#include "base/address.h"
#include "base/validators.h"

namespace corvatel {

std::string MangleMark(int64_t offset, std::string_view mangle) {
  return std::to_string(offset + ParseDecimal(mangle).value_or(0));
}

std::string TcClassId(int64_t offset, std::string_view mangle) {
  char text[32];
  std::snprintf(text, sizeof text, "1:%llx",
                static_cast<unsigned long long>(std::stoll(MangleMark(offset, mangle))));
  return text;
}

bool IsClientMark(std::string_view mangle) { return DigitsInRange(mangle, 1, kMaxClientMark); }

}  // namespace corvatel
