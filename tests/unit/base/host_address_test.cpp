#include "base/host_address.h"

#include <gtest/gtest.h>

#include <string>

namespace corvatel {
namespace {

TEST(HostAddress, ParsesTheAddressAndKeepsTheTextAsWritten) {
  const struct {
    const char* name;
    std::string text;
    bool parses;
    bool is4;  // dotted IPv4, as iptables reads it
    bool is6;  // neither dotted nor mapped
    std::string canonical;
  } cases[] = {
      {"dotted", "10.8.0.2", true, true, false, "10.8.0.2"},
      {"dotted zero", "0.0.0.0", true, true, false, "0.0.0.0"},
      {"leading zero in a group", "10.8.0.02", false, false, false, ""},
      {"group out of range", "10.8.0.256", false, false, false, ""},
      {"three groups", "10.8.0", false, false, false, ""},
      {"with a prefix length", "10.8.0.1/24", false, false, false, ""},
      {"mapped IPv4", "::ffff:10.8.0.2", true, false, false, "10.8.0.2"},
      {"mapped IPv4 in hex", "::ffff:a08:2", true, false, false, "10.8.0.2"},
      {"IPv6", "fd00::2", true, false, true, "fd00::2"},
      {"IPv6 long and upper case", "FD00:0:0:0:0:0:0:2", true, false, true, "fd00::2"},
      {"IPv4-compatible", "::1.2.3.4", true, false, true, "::102:304"},
      {"IPv6 with a length", "fd00::2/64", false, false, false, ""},
      {"IPv6 with a zone", "fe80::1%eth0", false, false, false, ""},
      {"blank around", " 10.8.0.2", false, false, false, ""},
      {"host name", "vpn.example.org", false, false, false, ""},
      {"empty", "", false, false, false, ""},
  };
  for (const auto& c : cases) {
    const HostAddress address = HostAddress::FromText(c.text);
    EXPECT_EQ(address.Text(), c.text) << c.name;
    EXPECT_EQ(address.empty(), c.text.empty()) << c.name;
    ASSERT_EQ(address.Address().has_value(), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(address.Address()->ToString(), c.canonical) << c.name;
    }
    EXPECT_EQ(address.Is4(), c.is4) << c.name;
    EXPECT_EQ(address.Is6(), c.is6) << c.name;
  }
}

TEST(HostAddress, ComparesAsWritten) {
  // Uniqueness is decided on the texts the records hold; the checks that
  // must see one address in two spellings canonicalise first.
  EXPECT_TRUE(HostAddress::FromText("fd00::2") == HostAddress::FromText("fd00::2"));
  EXPECT_FALSE(HostAddress::FromText("fd00::2") == HostAddress::FromText("fd00:0::2"));
  EXPECT_TRUE(HostAddress() == HostAddress::FromText(""));
}

struct AddressHolder {
  HostAddress ipv4;
  static const RecordFields<AddressHolder>& Fields() {
    static const RecordFields<AddressHolder> fields = {Field("ipv4", &AddressHolder::ipv4)};
    return fields;
  }
};

TEST(HostAddress, TravelsAsItsText) {
  const struct {
    const char* name;
    std::string document;
    std::string expectedText;  // after decoding over "10.8.0.2"
    bool decodes;
    bool parses;
  } cases[] = {
      {"address", R"({"ipv4":"10.8.0.7"})", "10.8.0.7", true, true},
      {"odd text kept byte for byte", R"({"ipv4":"10.8.0.7 "})", "10.8.0.7 ", true, false},
      {"null keeps the old value", R"({"ipv4":null})", "10.8.0.2", true, true},
      {"number is the wrong type", R"({"ipv4":7})", "10.8.0.2", false, true},
  };
  for (const auto& c : cases) {
    AddressHolder holder{HostAddress::FromText("10.8.0.2")};
    EXPECT_EQ(DecodeRecordOver(c.document, holder).ok(), c.decodes) << c.name;
    EXPECT_EQ(holder.ipv4.Text(), c.expectedText) << c.name;
    EXPECT_EQ(holder.ipv4.Address().has_value(), c.parses) << c.name;
  }
  EXPECT_EQ(EncodeRecord(AddressHolder{HostAddress::FromText("::ffff:10.8.0.2")}),
            R"({"ipv4":"::ffff:10.8.0.2"})");
}

}  // namespace
}  // namespace corvatel
