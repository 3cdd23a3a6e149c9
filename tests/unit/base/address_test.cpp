/*
 * Checks the reading, printing and arithmetic of IP addresses and prefixes, and the reading of
 * ports and decimal numbers, mostly with tables of input text and expected result. Text is parsed
 * into an address, which can be printed, compared or joined with a length into a prefix that masks
 * host bits and tests membership. The free functions do the same work from text to text, and
 * several of them differ in how they report failure and treat a length. An IPv4 address written in
 * IPv6 form, ::ffff:a.b.c.d, counts as IPv4 once parsed, so many tables have rows for it. The
 * tests share no state and can run in any order.
 */
#include "base/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvatel {
namespace {

// Failure becomes a text that no table expects, so a refused address shows up as a readable
// mismatch instead of an empty optional being dereferenced.
std::string Canonical(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  return ip ? ip->ToString() : "<unparsed>";
}

TEST(IpAddress, PrintsTheShortestForm) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // longest run wins
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},     // first of equal runs
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // a lone zero stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      {"::1.2.3.4", "::102:304"},  // not glibc's "::1.2.3.4"
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:102:304", "1.2.3.4"},
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Canonical(c.text), c.canonical) << c.text;
}

TEST(IpAddress, RefusesMalformedText) {
  using namespace std::string_literals;
  for (std::string text :
       {""s, "1.2.3"s, "1.2.3.4.5"s, "256.1.1.1"s, "01.2.3.4"s, " 1.2.3.4"s,
        "1.2.3.4 "s, "1.2.3.4\0"s, "1.2.3.4/32"s, "1:2:3:4:5:6:7:8:9"s, ":::"s,
        "fe80::1%eth0"s, "12345::"s, "::g"s}) {
    EXPECT_FALSE(IpAddress::Parse(text)) << text;
  }
}

TEST(IpAddress, MappedFormIsIPv4) {
  EXPECT_TRUE(IpAddress::Parse("1.2.3.4")->Is4());
  EXPECT_TRUE(IpAddress::Parse("::ffff:1.2.3.4")->Is4());
  EXPECT_EQ(*IpAddress::Parse("1.2.3.4"), *IpAddress::Parse("::ffff:1.2.3.4"));
  EXPECT_FALSE(IpAddress::Parse("::1.2.3.4")->Is4());
}

TEST(IpPrefix, ContainsOnlyItsOwnFamily) {
  auto v6_all = IpPrefix::Parse("::/0");
  auto v4_net = IpPrefix::Parse("10.1.0.0/16");
  auto v6_net = IpPrefix::Parse("2001:db8::/64");
  ASSERT_TRUE(v6_all && v4_net && v6_net);
  // Dereferences the result unchecked, so it may be given only text that parses.
  auto ip = [](const char* text) { return *IpAddress::Parse(text); };

  EXPECT_TRUE(v4_net->Contains(ip("10.1.255.255")));
  EXPECT_FALSE(v4_net->Contains(ip("10.2.0.0")));
  EXPECT_TRUE(v6_net->Contains(ip("2001:db8::ffff:1")));
  // The 1 stands in the fourth group, the last one that a length of 64 covers.
  EXPECT_FALSE(v6_net->Contains(ip("2001:db8:0:1::")));
  EXPECT_TRUE(v6_all->Contains(ip("::1")));
  EXPECT_FALSE(v6_all->Contains(ip("10.1.0.1")));
  EXPECT_FALSE(v4_net->Contains(ip("::a01:1")));
}

TEST(IpPrefix, BuiltFromAnAddressAndLength) {
  IpPrefix v4(*IpAddress::Parse("10.1.2.3"), 24);
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4.length(), 24);
  EXPECT_EQ(v4.ToString(), "10.1.2.3/24");
  EXPECT_EQ(v4.Masked().ToString(), "10.1.2.0/24");
  EXPECT_EQ(IpPrefix(*IpAddress::Parse("2001:db8::1"), 0).Masked().ToString(),
            "::/0");
}

// At /61 three bits of the fourth group are cleared, turning ef12 into ef10. A mapped address with
// a length of 96 or more becomes IPv4 with 96 taken off, so /120 gives /24. At /88 the mask cuts
// into the ffff group, leaving ff00, and the result stays IPv6. Input that is refused gives an
// empty string.
TEST(GetNetwork, ClearsHostBits) {
  struct Case {
    const char* cidr;
    const char* network;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.0/24"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/17", "10.1.0.0/17"},
      {"10.1.2.3/024", "10.1.2.0/24"},
      {"2001:DB8:0:0:1::1/64", "2001:db8::/64"},
      {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},
      {"2001:db8:abcd:ef12::1/61", "2001:db8:abcd:ef10::/61"},
      {"::ffff:10.1.2.3/120", "10.1.2.0/24"},
      {"::ffff:10.1.2.3/96", "0.0.0.0/0"},
      {"::ffff:10.1.2.3/88", "::ff00:0:0/88"},
      {"::ffff:10.1.2.3/64", "::/64"},
      {"10.1.2.3/33", ""},
      {"2001:db8::/129", ""},
      {"10.1.2.3", ""},
      {"10.1.2.3/", ""},
      {"10.1.2.3/+24", ""},
      {"10.1.2.3/24/1", ""},
      {"10.1.2.3 /24", ""},
      {"fe80::1%eth0/64", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getNetwork(c.cidr), c.network) << c.cidr;
}

TEST(IsIPv6Address, RefusesEveryIPv4Form) {
  struct Case {
    const char* text;
    bool v6;
  } cases[] = {
      {"2001:db8::1", true},     {"::", true},
      {"::1.2.3.4", true},       {"1.2.3.4", false},
      {"::ffff:1.2.3.4", false}, {"::ffff:102:304", false},
      {"2001:db8::/64", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPv6Address(c.text), c.v6) << c.text;
}

// Mapped addresses are refused here as well as by isIPv6Address(), so code that tries both
// functions has to expect text that neither accepts.
TEST(IsIPv4Address, DottedOnly) {
  struct Case {
    const char* text;
    bool v4;
  } cases[] = {
      {"1.2.3.4", true},         {"0.0.0.0", true},
      {"::ffff:1.2.3.4", false}, {"::ffff:102:304", false},
      {"010.0.0.1", false},      {"999.1.1.1", false},
      {"1.2.3.4/32", false},     {"2001:db8::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.v4) << c.text;
}

// The length may be missing, but a slash with nothing after it is refused. The mapped form that
// both single-family checks turn down is accepted here.
TEST(IsAddressOrPrefix, EitherFamilyWithOrWithoutLength) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"10.0.0.1", true},       {"10.0.0.0/8", true},
      {"2001:db8::1", true},    {"2001:db8::/64", true},
      {"::ffff:1.2.3.4", true}, {"10.0.0.0/33", false},
      {"10.0.0.0/", false},     {"2001:db8::/129", false},
      {"10.0.0.1 ", false},     {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAddressOrPrefix(c.text), c.accepted) << c.text;
}

TEST(IsValidIPv6, NeedsOneSlashAndALengthFrom1To128) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2001:db8::/64", true},
      {"2001:db8::/128", true},
      {"2001:db8::/1", true},
      {"2001:db8::/+64", true},
      {"10.0.0.1/32", true},
      {"10.0.0.1/100", true},
      {"2001:db8::/0", false},
      {"2001:db8::/129", false},
      {"2001:db8::", false},
      {"2001:db8::/64/1", false},
      {"2001:db8::/ 64", false},
      {"2001:zz8::/64", false},
      {"/64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIPv6(c.text), c.valid) << c.text;
}

// The length is copied as text: /048 masks 48 bits and is still written /048, and the mapped
// address keeps /120 where getNetwork() writes /24. The error tells which step failed: the number
// of slashes, the address, or the two taken together.
TEST(GetIPv6NetworkAddress, KeepsTheLengthAsWritten) {
  struct Case {
    const char* text;
    const char* network;  // empty when an error is expected
    const char* error;
  } cases[] = {
      {"2001:db8::1/64", "2001:db8::/64", ""},
      {"2001:DB8:1:2:3:4:5:6/048", "2001:db8:1::/048", ""},
      {"10.1.2.3/24", "10.1.2.0/24", ""},
      {"::ffff:10.1.2.3/120", "10.1.2.0/120", ""},
      {"2001:db8::1", "", "invalid address format"},
      {"2001:db8::1/64/1", "", "invalid address format"},
      {"2001:zz8::1/64", "", "invalid IP address"},
      {"2001:db8::1/129", "", "invalid CIDR address: 2001:db8::1/129"},
      {"10.1.2.3/33", "", "invalid CIDR address: 10.1.2.3/33"},
      {"2001:db8::1/+64", "", "invalid CIDR address: 2001:db8::1/+64"},
  };
  for (const auto& c : cases) {
    auto got = getIPv6NetworkAddress(c.text);
    // An empty expected error marks a row that must succeed. The ASSERTs stop the test before a
    // value or an error that does not exist is read.
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.network) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

// Host bits stay, as nothing is masked here, and the length is rewritten as a plain number, 064
// becoming 64. A bad length empties the whole result, but a second slash drops just the length.
TEST(ShortenIPv6Address, CanonicalAddressWithOptionalLength) {
  struct Case {
    const char* text;
    const char* shortened;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:0db8:0000::0001/064", "2001:db8::1/64"},
      {"2001:db8::1/0", "2001:db8::1/0"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"2001:db8::1/129", ""},
      {"2001:db8::1/-1", ""},
      {"2001:db8::1/x", ""},
      {"2001:db8::1/", ""},
      {"2001:db8::1/64/7", "2001:db8::1"},
      {"::ffff:10.0.0.1/120", "10.0.0.1/120"},
      {"10.0.0.1/100", "10.0.0.1/100"},
      {"bogus/64", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortenIPv6Address(c.text), c.shortened) << c.text;
  }
}

TEST(ParseCidr, RefusesIPv4AndReturnsTheNetwork) {
  auto network = parseCIDR("2001:db8::5/64");
  ASSERT_TRUE(network.ok());
  EXPECT_EQ(network->ToString(), "2001:db8::/64");

  EXPECT_EQ(parseCIDR("10.0.0.0/8").error().message,
            "IPv4 CIDR is not supported");
  // The refusal goes by the address, not by the masked result: getNetwork() turns a mapped address
  // with /64 into the IPv6 network ::/64.
  EXPECT_EQ(parseCIDR("::ffff:10.0.0.1/64").error().message,
            "IPv4 CIDR is not supported");
  EXPECT_EQ(parseCIDR("2001:db8::5").error().message,
            "invalid CIDR address: 2001:db8::5");
}

// On any error the ip field returns the input text unchanged. "overflowed" also covers a start
// outside the network and text that is no address. In ::/0 the highest address wraps round to ::
// without an error, since that still lies inside.
TEST(IncrementIP, NextAddressInsideTheNetwork) {
  struct Case {
    const char* orig;
    const char* cidr;
    const char* ip;
    const char* error;  // empty when none
  } cases[] = {
      {"2001:db8::1", "2001:db8::/64", "2001:db8::2", ""},
      {"2001:db8::ff", "2001:db8::/64", "2001:db8::100", ""},
      {"2001:db8::ffff:ffff", "2001:db8::/64", "2001:db8::1:0:0", ""},
      {"2001:db8::ffff:ffff:ffff:fffe", "2001:db8::/64",
       "2001:db8::ffff:ffff:ffff:ffff", ""},
      {"2001:db8::ffff:ffff:ffff:ffff", "2001:db8::/64",
       "2001:db8::ffff:ffff:ffff:ffff", "overflowed"},
      {"2001:db8::5", "2001:db8::5/128", "2001:db8::5", "overflowed"},
      {"2001:db9::1", "2001:db8::/64", "2001:db9::1", "overflowed"},
      {"not an ip", "2001:db8::/64", "not an ip", "overflowed"},
      // The next address is ::ffff:0.0.0.0, an IPv4 address.
      {"::fffe:ffff:ffff", "::/0", "::fffe:ffff:ffff", "overflowed"},
      {"10.0.0.1", "::/0", "10.0.0.1", "overflowed"},
      {"::ffff:ffff", "::/0", "::1:0:0", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0", "::", ""},
      {"10.0.0.1", "10.0.0.0/24", "10.0.0.1", "IPv4 CIDR is not supported"},
      {"2001:db8::1", "2001:db8::", "2001:db8::1",
       "invalid CIDR address: 2001:db8::"},
  };
  for (const auto& c : cases) {
    IncrementedIP got = IncrementIP(c.orig, c.cidr);
    EXPECT_EQ(got.ip, c.ip) << c.orig << " in " << c.cidr;
    EXPECT_EQ(got.error ? got.error->message : "", c.error)
        << c.orig << " in " << c.cidr;
  }
}

// A sign is allowed if the value fits, so "+80" and "-0" are ports. The twenty-digit number
// exceeds 64 bits and must be refused rather than wrapped into range.
TEST(IsPort, DecimalFrom0To65535) {
  struct Case {
    const char* text;
    bool port;
  } cases[] = {
      {"0", true},
      {"65535", true},
      {"51820", true},
      {"+80", true},
      {"-0", true},
      {"0080", true},
      {"65536", false},
      {"-1", false},
      {"", false},
      {"+", false},
      {" 80", false},
      {"80 ", false},
      {"8 0", false},
      {"0x50", false},
      {"80.0", false},
      {"+-80", false},
      {"99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPort(c.text), c.port) << c.text;
}

// Tests both limits and one step beyond each, which must give no value rather than a clamped one.
// The lowest number has a magnitude one above the highest, so reading the digits as a positive
// int64_t and negating them would not do.
TEST(ParseDecimal, CoversTheWholeSixtyFourBitRange) {
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimal("-9223372036854775809"), std::nullopt);
}

}  // namespace
}  // namespace corvatel
