// An address with a prefix length as a record carries it: a network's IPv4
// subnet ("10.0.0.0/24") and its IPv6 prefix ("fd00::/64").
//
// The record's text is read into a Cidr once, where it enters (the record
// codec, request binding), and the prefix it spells is parsed beside it. The
// text itself is kept as written: the checks compare texts, a record
// rewritten by the panel keeps its bytes, and commands and files get the
// text the user saw.
//
// A plain value: copy it freely, no locking.
#pragma once

#include <optional>
#include <string>

#include "base/address.h"
#include "base/text_value.h"

namespace corvatel {

class Cidr {
 public:
  // No text (a network without an IPv6 prefix).
  Cidr() = default;

  // The prefix a record holds, whatever its text.
  static Cidr FromText(std::string text);

  // The text as IpPrefix::Parse reads it (host bits kept), if it is one.
  const std::optional<IpPrefix>& Prefix() const { return prefix_; }
  // The network in canonical text, host bits cleared ("10.1.2.0/24"); empty
  // when the text is no prefix.
  std::string Network() const;

  bool empty() const { return text_.empty(); }
  // The text as written.
  const std::string& Text() const { return text_; }

  bool operator==(const Cidr& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::optional<IpPrefix> prefix_;
};

template <>
struct JsonCodec<Cidr> : TextValueCodec<Cidr> {};

}  // namespace corvatel
