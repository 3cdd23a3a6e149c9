/*
 * Pins down which unit an address counts as: an IPv4 address stands for itself, an IPv6 address
 * for its /64 network. Text and bytes go through separate overloads, so each has its own test.
 * Text that is no address, empty text included, comes back unchanged.
 */
#include "web/core/address_share.h"

#include <string>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

TEST(AddressShare, AnIPv6AddressCountsByItsSlash64AndAnIPv4OneByItself) {
  const struct {
    std::string address;
    std::string share;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},  // the mapped form is IPv4: itself, as written
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressShare(c.address), c.share) << c.address;
}

TEST(AddressShare, BytesKeepAnIPv4AddressWholeAndClearAnIPv6HostPart) {
  const auto four = IpAddress::Parse("192.0.2.7").value();
  EXPECT_EQ(AddressShare(four), four.bytes());
  // Both addresses begin 2001:db8:0:0 and differ only in their low 64 bits, so once those are
  // cleared the bytes must match.
  EXPECT_EQ(AddressShare(IpAddress::Parse("2001:db8::1:2:3:4").value()),
            AddressShare(IpAddress::Parse("2001:db8::ffff:0:0:9").value()));
  // These differ in the fourth group, the last one inside the /64 prefix.
  EXPECT_NE(AddressShare(IpAddress::Parse("2001:db8:0:1::1").value()),
            AddressShare(IpAddress::Parse("2001:db8:0:2::1").value()));
  EXPECT_NE(AddressShare(IpAddress::Parse("192.0.2.7").value()), AddressShare(IpAddress::Parse("192.0.2.8").value()));
}

}  // namespace
}  // namespace corvatel::web
