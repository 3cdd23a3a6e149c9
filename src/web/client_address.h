// Who is calling: the client address of a request, resolved from the
// connection's peer and, when that peer is a trusted proxy, from the
// forwarding headers it adds ("X-Forwarded-For", then "X-Real-IP").
//
// Addresses are compared and logged as text, so every address this file
// hands out is in its written form: dotted for IPv4 (also an IPv4 peer on
// an IPv6 socket), compressed lower case for IPv6. A TrustedProxies value
// is made once at start-up and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "web/context.h"

namespace corvatel::web {

class TrustedProxies {
 public:
  // Trusts no peer.
  TrustedProxies() = default;

  // The setting `TrustedProxies`: empty or "none" trusts no peer; otherwise
  // a comma-separated list of addresses (each one address wide) and CIDR
  // prefixes, blanks around entries ignored. The list ends silently at the
  // first entry that is neither; the entries before it stay trusted.
  static TrustedProxies Parse(std::string_view setting);

  bool Trusts(const IpAddress& peer) const;

  // The client address of a request from `peer` (as the socket layer
  // writes it) carrying `headers`: the peer itself unless it is trusted;
  // from a trusted peer, the first of X-Forwarded-For and X-Real-IP that
  // names a client. Such a header is read from its right end, passing over
  // trusted proxies, and the first address that is not one (or the
  // leftmost) is the client; an entry that is no address makes the header
  // count for nothing. Empty when `peer` is no address.
  std::string ClientAddress(std::string_view peer, const Headers& headers) const;

  const std::vector<IpPrefix>& prefixes() const { return prefixes_; }

 private:
  std::optional<std::string> FromHeader(std::string_view value) const;

  std::vector<IpPrefix> prefixes_;
};

// The written form of an address as the socket layer reports it (a zone
// suffix dropped), or empty when it is no address.
std::string WrittenAddress(std::string_view address);

}  // namespace corvatel::web
