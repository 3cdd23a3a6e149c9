// IP addresses and prefixes, and the address and port helpers built on them
// that the firewall, routing, peering, DNS and network planning share.
//
// An address is a value of 16 bytes; an IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d). Everywhere in the panel an address
// counts as IPv4 when it is written dotted *or* in that mapped form: both
// print dotted, and neither is an IPv6 address to isIPv6Address or parseCIDR.
// Addresses are printed by our own formatter, never by inet_ntop, so that the
// text is the same on every host (see IpAddress::ToString).
//
// Nothing here holds state; every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvatel {

class IpAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  IpAddress() = default;  // "::"
  explicit IpAddress(const Bytes& bytes) : bytes_(bytes) {}

  // A dotted IPv4 address (no leading zeros in a group) or an IPv6 address
  // in any of its written forms; no zone, no blanks, no prefix length.
  static std::optional<IpAddress> Parse(std::string_view text);

  // Dotted, or IPv4-mapped.
  bool Is4() const;

  // All 16 bytes, network order; an IPv4 address in its mapped form.
  const Bytes& bytes() const { return bytes_; }

  // IPv4 (dotted or mapped): "a.b.c.d". Otherwise the shortest IPv6 form:
  // lower-case groups without leading zeros, the longest run of two or more
  // zero groups (the first of equal runs) written "::", a lone zero group
  // kept as "0". An IPv4-compatible address prints as "::102:304", never
  // "::1.2.3.4".
  std::string ToString() const;

  bool operator==(const IpAddress&) const = default;

 private:
  Bytes bytes_{};
};

// An address with a prefix length. The address keeps its host bits until
// Masked() clears them.
class IpPrefix {
 public:
  // `length` counts bits of the address's family: 0..32 when address.Is4(),
  // else 0..128. Precondition: in that range.
  IpPrefix(const IpAddress& address, int length);

  // "ADDRESS/LENGTH": LENGTH is one or more decimal digits (leading zeros
  // allowed, no sign), at most 32 after a dotted address and at most 128
  // after an IPv6 text. An IPv6 text counts all 128 bits even when its
  // address is IPv4-mapped: "::ffff:1.2.3.4/120" is the IPv4 network
  // 1.2.3.0/24, "::ffff:1.2.3.4/64" the IPv6 network ::/64.
  // Error: "invalid CIDR address: " followed by `cidr`.
  static Result<IpPrefix> Parse(std::string_view cidr);

  const IpAddress& address() const { return address_; }

  // The address is IPv4 and the length covers at least the ::ffff: part.
  bool Is4() const;

  // In the prefix's own family: 0..32 when Is4(), else 0..128.
  int length() const;

  // The network: the address with its host bits cleared.
  IpPrefix Masked() const;

  // `ip` is of the prefix's family and agrees with it on the prefix bits. An
  // IPv4 address is never inside an IPv6 prefix, not even ::/0.
  bool Contains(const IpAddress& ip) const;

  // "ADDRESS/LENGTH" with the address in canonical form.
  std::string ToString() const;

  bool operator==(const IpPrefix&) const = default;

 private:
  struct OverAll128 {};
  IpPrefix(OverAll128, const IpAddress& address, int bits)
      : address_(address), bits_(bits) {}

  IpAddress address_;
  int bits_ = 0;  // prefix length over all 128 bits of the mapped form
};

// The network of `cidr` in canonical text ("10.1.2.0/24", "2001:db8::/64"),
// or an empty text when `cidr` does not parse.
std::string getNetwork(std::string_view cidr);

// Parses as an address that is neither dotted nor IPv4-mapped.
bool isIPv6Address(std::string_view address);

// A dotted IPv4 address only: the IPv4-mapped IPv6 form is refused, since
// iptables would not read it as IPv4 and it prints differently from what a
// record holds.
bool IsIPv4Address(std::string_view text);

// An address (IpAddress::Parse) or a prefix (IpPrefix::Parse) of either
// family.
bool IsAddressOrPrefix(std::string_view text);

// Exactly one "/", an address of either family before it and a decimal
// integer from 1 to 128 after it.
bool isValidIPv6(std::string_view address);

// The masked address in canonical text, "/" and the length exactly as
// written. Errors: "invalid address format" (not exactly one "/"), "invalid
// IP address", or the prefix parser's error.
Result<std::string> getIPv6NetworkAddress(std::string_view address);

// The canonical text of the address before the first "/", followed by "/"
// and the length when there is exactly one "/". Empty when the address does
// not parse or that length is not a decimal integer from 0 to 128.
std::string shortenIPv6Address(std::string_view address);

// The outcome of IncrementIP: on error `ip` is the caller's `origIP`
// unchanged, so that the caller can go on with the address it had.
struct IncrementedIP {
  std::string ip;
  std::optional<Error> error;
};

// The address after `origIP` (with carry across all 16 bytes) when it lies
// inside the IPv6 network `cidr`. Errors: parseCIDR's, or "overflowed" when
// the next address leaves the network or `origIP` does not parse.
IncrementedIP IncrementIP(std::string_view origIP, std::string_view cidr);

// The network of `cidr`. Errors: the prefix parser's, or "IPv4 CIDR is not
// supported" when the written address is IPv4 (dotted or mapped).
Result<IpPrefix> parseCIDR(std::string_view cidr);

// A decimal integer as ports and numbers are written in records and the
// settings file: an optional "+" or "-", then digits only (no blanks).
// nullopt when the text is not one or does not fit in 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A decimal integer (ParseDecimal, so a sign may stand in front) from `lo` to
// `hi`. DigitsInRange is the same without the sign.
bool DecimalInRange(std::string_view text, std::int64_t lo, std::int64_t hi);

// A decimal integer (ParseDecimal) from 0 to 65535.
bool IsPort(std::string_view p);

}  // namespace corvatel
