/*
 * Reduces a client address to the key it is counted under; the text form parses, then reuses the
 * byte form.
 */
#include "web/core/address_share.h"

#include <algorithm>

namespace corvatel::web {

IpAddress::Bytes AddressShare(const IpAddress& address) {
  IpAddress::Bytes bytes = address.bytes();
  // Clears bytes 8 to 15, the lower half.
  if (!address.Is4()) std::fill(bytes.begin() + 8, bytes.end(), 0);
  return bytes;
}

std::string AddressShare(std::string_view address) {
  const std::optional<IpAddress> parsed = IpAddress::Parse(address);
  // Returned as written, so dotted and mapped spellings of one IPv4 address stay different texts.
  if (!parsed || parsed->Is4()) return std::string(address);
  return IpAddress(AddressShare(*parsed)).ToString() + "/64";
}

}  // namespace corvatel::web
