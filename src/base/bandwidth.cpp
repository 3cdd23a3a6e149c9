/*
 * Builds limits from text; an empty text skips the range check because it means none was sent.
 */
#include "base/bandwidth.h"

#include <string>

namespace corvatel {

Bandwidth Bandwidth::Unlimited() { return FromText("0"); }

Result<Bandwidth> Bandwidth::Parse(std::string_view text) {
  Bandwidth limit = FromText(std::string(text));
  if (!limit.empty() && !limit.InRange()) return Error{"must be a whole number from 0 to 10000"};
  return limit;
}

}  // namespace corvatel
