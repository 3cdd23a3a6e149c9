/*
 * Parses an address beside its text and tells dotted IPv4 from the mapped form by its colon.
 */
#include "base/host_address.h"

#include <utility>

namespace corvatel {

HostAddress HostAddress::FromText(std::string text) {
  HostAddress host;
  // Parse first: the move below gives text away.
  host.address_ = IpAddress::Parse(text);
  host.text_ = std::move(text);
  return host;
}

bool HostAddress::Is4() const { return address_ && address_->Is4() && text_.find(':') == std::string::npos; }

}  // namespace corvatel
