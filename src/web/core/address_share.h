// Which client addresses count as one in what the panel shares out per
// address (the listener's connections and workers, the HTTP/2 handlers'
// places, the password checks' turns and the failed-login counters).
//
// An IPv4 address is one host. An IPv6 host is given a whole /64 by its
// network and may send from any address in it, as many as it likes, so an
// IPv6 address counts by its /64: one host with a /64 is one address,
// however many it uses.
#pragma once

#include <string>
#include <string_view>

#include "base/address.h"

namespace corvatel::web {

// The address itself when it is IPv4 (dotted or mapped), else its /64:
// the address with its last 64 bits cleared.
IpAddress::Bytes AddressShare(const IpAddress& address);

// The same of a written client address: an IPv6 address's /64 as
// "2001:db8:1:2::/64"; an IPv4 address, and a text that is no address,
// unchanged.
std::string AddressShare(std::string_view address);

}  // namespace corvatel::web
