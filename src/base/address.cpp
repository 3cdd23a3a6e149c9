/*
 * Reads, masks, compares and prints IPv4 and IPv6 addresses as one 16-byte value, so a single
 * masking routine serves both families. Text enters through IpAddress::Parse or IpPrefix::Parse,
 * is masked over all 128 bits by MaskBits, and leaves through the dotted or the IPv6 formatter.
 * Prefix lengths are held over 128 bits as well: 96 is added on the way in for dotted text and
 * taken off again by length(). The free functions chain these steps for callers that hold only
 * text.
 */
#include "base/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/strings.h"

namespace corvatel {

namespace {

constexpr int kMappedBits = 96;  // the ::ffff: part ahead of an IPv4 address

bool IsMapped(const IpAddress::Bytes& b) {
  return std::all_of(b.begin(), b.begin() + 10,
                     [](auto x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

std::string FormatDotted(const IpAddress::Bytes& b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  return text;
}

// The longest run of two or more zero groups, the first of equal runs.
// Returns {start, length}; length 0 when there is none.
std::pair<int, int> LongestZeroRun(const std::array<unsigned, 8>& groups) {
  int best_start = 0, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. Groups 1,0,0,2,0,0,0,3 give {1, 2}
    // first, then {4, 3}.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) return {0, 0};
  return {best_start, best_len};
}

std::string FormatIPv6(const IpAddress::Bytes& b) {
  std::array<unsigned, 8> groups;
  for (int i = 0; i < 8; ++i) groups[i] = b[2 * i] << 8 | b[2 * i + 1];
  auto [run_start, run_len] = LongestZeroRun(groups);
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (run_len > 0 && i == run_start) {
      text += "::";
      // Stops on the last zero group, and the loop's ++i then steps past it. For 2001:db8::1 the
      // run is {2, 5}, so i becomes 6 and the next group printed is 7.
      i += run_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!text.empty() && text.back() != ':') text += ':';
    char group[5];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

IpAddress::Bytes MaskBits(IpAddress::Bytes b, int bits) {
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits of byte i that survive. With bits = 20, bytes 0 and 1 keep 8,
    // byte 2 keeps 4 and the rest keep 0.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    // The low byte of the shifted value is the mask: keep 4 gives 0x0ff0, so 0xf0; keep 0 gives
    // 0x00 and keep 8 gives 0xff.
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return b;
}

// How many slashes, and the text on either side of the first one.
struct SlashSplit {
  std::size_t slashes;
  std::string_view before;
  std::string_view after;
};

// The views point into `text`, so the result must not outlive the caller's characters.
SlashSplit SplitAtSlash(std::string_view text) {
  auto first = text.find('/');
  if (first == std::string_view::npos) return {0, text, {}};
  return {static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')),
          text.substr(0, first), text.substr(first + 1)};
}

// Digits only, as prefix lengths are written; nullopt past `max`.
std::optional<int> ParsePrefixLength(std::string_view text, int max) {
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checking after each digit also keeps n from overflowing on long input, while leading zeros
    // stay harmless: "024" is 24.
    if (n > max) return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton reads up to a NUL; one inside the view must not cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  Bytes bytes{};
  if (z.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
    return IpAddress(bytes);
  }
  bytes[10] = bytes[11] = 0xff;
  if (inet_pton(AF_INET, z.c_str(), bytes.data() + 12) != 1)
    return std::nullopt;
  return IpAddress(bytes);
}

bool IpAddress::Is4() const { return IsMapped(bytes_); }

std::string IpAddress::ToString() const {
  return Is4() ? FormatDotted(bytes_) : FormatIPv6(bytes_);
}

IpPrefix::IpPrefix(const IpAddress& address, int length)
    : address_(address), bits_(address.Is4() ? length + kMappedBits : length) {}

Result<IpPrefix> IpPrefix::Parse(std::string_view cidr) {
  Error error{"invalid CIDR address: " + std::string(cidr)};
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return error;
  std::string_view address_text = cidr.substr(0, slash);
  auto address = IpAddress::Parse(address_text);
  if (!address) return error;
  bool written_v6 = address_text.find(':') != std::string_view::npos;
  auto length =
      ParsePrefixLength(cidr.substr(slash + 1), written_v6 ? 128 : 32);
  if (!length) return error;
  int bits = written_v6 ? *length : *length + kMappedBits;
  return IpPrefix(OverAll128{}, *address, bits);
}

bool IpPrefix::Is4() const { return address_.Is4() && bits_ >= kMappedBits; }

int IpPrefix::length() const { return Is4() ? bits_ - kMappedBits : bits_; }

IpPrefix IpPrefix::Masked() const {
  // bits_ already counts all 128 bits. The public constructor would add 96 again for an IPv4
  // address, turning 120 into 216.
  return IpPrefix(OverAll128{}, IpAddress(MaskBits(address_.bytes(), bits_)),
                  bits_);
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  // The family test must stay beside the mask comparison: under ::/0 every address masks to zero,
  // so IPv4 addresses would match too. Both sides are masked, so the prefix may still hold host
  // bits.
  return ip.Is4() == Is4() &&
         MaskBits(ip.bytes(), bits_) == MaskBits(address_.bytes(), bits_);
}

std::string IpPrefix::ToString() const {
  // A mapped address under a length short of the ::ffff: part is printed as
  // the IPv6 address it is in this prefix.
  std::string address = Is4() || !address_.Is4() ? address_.ToString()
                                                 : FormatIPv6(address_.bytes());
  return address + "/" + std::to_string(length());
}

std::string getNetwork(std::string_view cidr) {
  auto prefix = IpPrefix::Parse(cidr);
  if (!prefix) return "";
  return prefix->Masked().ToString();
}

bool isIPv6Address(std::string_view address) {
  auto ip = IpAddress::Parse(address);
  return ip && !ip->Is4();
}

bool IsIPv4Address(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  return ip && ip->Is4() && text.find(':') == std::string_view::npos;
}

bool IsAddressOrPrefix(std::string_view text) {
  return IpAddress::Parse(text).has_value() || IpPrefix::Parse(text).ok();
}

bool isValidIPv6(std::string_view address) {
  auto split = SplitAtSlash(address);
  // The length goes through ParseDecimal, which takes a sign: "fd00::1/+64" passes here, while
  // IpPrefix::Parse refuses it.
  return split.slashes == 1 && IpAddress::Parse(split.before) &&
         DecimalInRange(split.after, 1, 128);
}

Result<std::string> getIPv6NetworkAddress(std::string_view address) {
  auto split = SplitAtSlash(address);
  if (split.slashes != 1) return Error{"invalid address format"};
  // Checked ahead of the prefix parser only to give a bad address its own error text.
  if (!IpAddress::Parse(split.before)) return Error{"invalid IP address"};
  auto prefix = IpPrefix::Parse(address);
  if (!prefix) return prefix.error();
  // Uses the written length instead of the parsed one, so "fd00::1/064" gives "fd00::/064".
  return prefix->Masked().address().ToString() + "/" + std::string(split.after);
}

std::string shortenIPv6Address(std::string_view address) {
  auto split = SplitAtSlash(address);
  auto ip = IpAddress::Parse(split.before);
  if (!ip) return "";
  if (split.slashes != 1) return ip->ToString();
  auto length = ParseDecimal(split.after);
  if (!length || *length < 0 || *length > 128) return "";
  // Here the length is printed from its number, so "/064" and "/+64" both become "/64".
  return ip->ToString() + "/" + std::to_string(*length);
}

IncrementedIP IncrementIP(std::string_view origIP, std::string_view cidr) {
  auto network = parseCIDR(cidr);
  if (!network) return {std::string(origIP), network.error()};
  auto ip = IpAddress::Parse(origIP);
  if (ip) {
    IpAddress::Bytes bytes = ip->bytes();
    // A carry out of the first byte is lost: the result then wraps to ::.
    for (int i = 15; i >= 0; --i) {
      // A byte that wraps to 0 carries into the one before it; any other result ends the carry.
      // Thus ::ff becomes ::100.
      if (++bytes[i] != 0) break;
    }
    IpAddress next(bytes);
    if (network->Contains(next)) return {next.ToString(), std::nullopt};
  }
  return {std::string(origIP), Error{"overflowed"}};
}

Result<IpPrefix> parseCIDR(std::string_view cidr) {
  auto prefix = IpPrefix::Parse(cidr);
  if (!prefix) return prefix.error();
  // Tests the address and not the prefix, so a mapped address is refused even with a length below
  // 96, where IpPrefix::Is4() is false.
  if (prefix->address().Is4()) return Error{"IPv4 CIDR is not supported"};
  return prefix->Masked();
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!IsDigits(text)) return std::nullopt;
  // Accumulated negative so that the most negative value fits too.
  std::int64_t n = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero: at n = -922337203685477580 a digit 8 still fits and gives kMin, while a 9 is refused.
    if (n < (kMin + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // The positive counterpart of kMin does not fit in 64 bits, so negating it would overflow.
    if (n == kMin) return std::nullopt;
    n = -n;
  }
  return n;
}

bool DecimalInRange(std::string_view text, std::int64_t lo, std::int64_t hi) {
  auto n = ParseDecimal(text);
  return n && *n >= lo && *n <= hi;
}

bool IsPort(std::string_view p) { return DecimalInRange(p, 0, 65535); }

}  // namespace corvatel
