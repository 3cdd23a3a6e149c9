#include "base/bandwidth.h"

#include "base/address.h"

namespace corvatel {

Bandwidth Bandwidth::Unlimited() { return FromText("0"); }

Bandwidth Bandwidth::FromText(std::string text) {
  Bandwidth limit;
  limit.mbits_ = ParseDecimal(text);
  limit.text_ = std::move(text);
  return limit;
}

Result<Bandwidth> Bandwidth::Parse(std::string_view text) {
  Bandwidth limit = FromText(std::string(text));
  if (!limit.empty() && !limit.InRange()) return Error{"must be a whole number from 0 to 10000"};
  return limit;
}

}  // namespace corvatel
