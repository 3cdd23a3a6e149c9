#include "base/cidr.h"

#include <gtest/gtest.h>

#include <string>

namespace corvatel {
namespace {

TEST(Cidr, ParsesThePrefixAndKeepsTheTextAsWritten) {
  const struct {
    const char* name;
    std::string text;
    bool parses;
    bool is4;             // the parsed prefix is an IPv4 network
    std::string network;  // host bits cleared, canonical text
  } cases[] = {
      {"network form", "10.0.0.0/24", true, true, "10.0.0.0/24"},
      {"host bits kept in the text", "10.8.0.1/24", true, true, "10.8.0.0/24"},
      {"leading zeros in the length", "10.0.0.0/024", true, true, "10.0.0.0/24"},
      {"whole IPv4 space", "0.0.0.0/0", true, true, "0.0.0.0/0"},
      {"single IPv4 host", "192.0.2.7/32", true, true, "192.0.2.7/32"},
      {"IPv4 length too long", "10.0.0.0/33", false, false, ""},
      {"group out of range", "10.0.0.300/24", false, false, ""},
      {"no length", "10.0.0.0", false, false, ""},
      {"two lengths", "10.0.0.0/16/8", false, false, ""},
      {"signed length", "10.0.0.0/+24", false, false, ""},
      {"blank around", " 10.0.0.0/24", false, false, ""},
      {"IPv6 prefix", "fd00::/64", true, false, "fd00::/64"},
      {"IPv6 with host bits", "FD00:0:0:0::1/64", true, false, "fd00::/64"},
      {"IPv6 length too long", "fd00::/129", false, false, ""},
      {"mapped IPv4 over its own bits", "::ffff:10.1.2.3/120", true, true, "10.1.2.0/24"},
      {"mapped IPv4 cut into the IPv6 part", "::ffff:10.1.2.3/64", true, false, "::/64"},
      {"empty", "", false, false, ""},
      {"word", "office", false, false, ""},
  };
  for (const auto& c : cases) {
    const Cidr cidr = Cidr::FromText(c.text);
    EXPECT_EQ(cidr.Text(), c.text) << c.name;
    EXPECT_EQ(cidr.empty(), c.text.empty()) << c.name;
    ASSERT_EQ(cidr.Prefix().has_value(), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(cidr.Prefix()->Is4(), c.is4) << c.name;
    }
    EXPECT_EQ(cidr.Network(), c.network) << c.name;
  }
}

TEST(Cidr, ComparesAsWritten) {
  // The uniqueness and change checks compare what the records hold: the
  // same network written another way is another text.
  EXPECT_TRUE(Cidr::FromText("10.0.0.0/24") == Cidr::FromText("10.0.0.0/24"));
  EXPECT_FALSE(Cidr::FromText("10.0.0.0/24") == Cidr::FromText("10.0.0.1/24"));
  EXPECT_TRUE(Cidr() == Cidr::FromText(""));
}

struct PrefixHolder {
  Cidr address;
  static const RecordFields<PrefixHolder>& Fields() {
    static const RecordFields<PrefixHolder> fields = {Field("address", &PrefixHolder::address)};
    return fields;
  }
};

TEST(Cidr, TravelsAsItsText) {
  const struct {
    const char* name;
    std::string document;
    std::string expectedText;  // after decoding over "10.0.0.0/24"
    bool decodes;
    bool parses;
  } cases[] = {
      {"prefix", R"({"address":"10.9.0.0/16"})", "10.9.0.0/16", true, true},
      {"odd text kept byte for byte", R"({"address":" 10.9.0.1/16 "})", " 10.9.0.1/16 ", true, false},
      {"null keeps the old value", R"({"address":null})", "10.0.0.0/24", true, true},
      {"number is the wrong type", R"({"address":10})", "10.0.0.0/24", false, true},
  };
  for (const auto& c : cases) {
    PrefixHolder holder{Cidr::FromText("10.0.0.0/24")};
    EXPECT_EQ(DecodeRecordOver(c.document, holder).ok(), c.decodes) << c.name;
    EXPECT_EQ(holder.address.Text(), c.expectedText) << c.name;
    EXPECT_EQ(holder.address.Prefix().has_value(), c.parses) << c.name;
  }
  EXPECT_EQ(EncodeRecord(PrefixHolder{Cidr::FromText("10.8.0.1/24")}), R"({"address":"10.8.0.1/24"})");
}

}  // namespace
}  // namespace corvatel
