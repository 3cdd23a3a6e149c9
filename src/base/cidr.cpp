/*
 * Parses the text before moving it into the value, and keeps it even when no prefix results.
 */
#include "base/cidr.h"

#include <utility>

namespace corvatel {

Cidr Cidr::FromText(std::string text) {
  Cidr cidr;
  if (auto prefix = IpPrefix::Parse(text)) cidr.prefix_ = *prefix;
  cidr.text_ = std::move(text);
  return cidr;
}

std::string Cidr::Network() const { return prefix_ ? prefix_->Masked().ToString() : ""; }

}  // namespace corvatel
