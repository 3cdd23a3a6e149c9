// One address as a record carries it: a client's IPv4 and IPv6 address, a
// network's gateway addresses and the DNS servers it pushes to its clients.
//
// The record's text is read into a HostAddress once, where it enters (the
// record codec, request binding), and the address it spells is parsed beside
// it. The text itself is kept as written: the uniqueness checks compare
// texts, a record rewritten by the panel keeps its bytes, and commands and
// daemon files get the text the user saw. A text with a prefix length
// ("10.8.0.1/24", as older gateway records hold it) is kept too, but spells
// no address: the planning cuts such a text at "/" itself.
//
// A plain value: copy it freely, no locking.
#pragma once

#include <optional>
#include <string>

#include "base/address.h"
#include "base/text_value.h"

namespace corvatel {

class HostAddress {
 public:
  // No text (no address given, or a client without IPv6).
  HostAddress() = default;

  // The address a record holds, whatever its text.
  static HostAddress FromText(std::string text);

  // The text as IpAddress::Parse reads it, if it is an address.
  const std::optional<IpAddress>& Address() const { return address_; }
  // Written dotted: an IPv4 address as iptables and the daemons read it
  // (IsIPv4Address). The IPv4-mapped IPv6 form is not.
  bool Is4() const;
  // An address that is neither dotted nor IPv4-mapped (isIPv6Address).
  bool Is6() const { return address_ && !address_->Is4(); }

  bool empty() const { return text_.empty(); }
  // The text as written.
  const std::string& Text() const { return text_; }

  bool operator==(const HostAddress& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::optional<IpAddress> address_;
};

template <>
struct JsonCodec<HostAddress> : TextValueCodec<HostAddress> {};

}  // namespace corvatel
