#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvatel {
namespace {

// Record keys and header names are matched with this, so a fold that
// reaches past the ASCII letters would let two different names meet: "@"
// and "`", "[" and "{" lie 32 apart as the letters of either case do.
TEST(EqualFoldAscii, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"OLTS", "olts", true},
      {"", "", true},
      {"UP", "UPS", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {std::string("a\0b", 3), std::string("a\0B", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // not cut at NUL
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiLower, LeavesEveryOtherByte) {
  EXPECT_EQ(AsciiLower("PrivateKey = AbC+/="), "privatekey = abc+/=");
  EXPECT_EQ(AsciiLower("@[`{\xC3\x89"), "@[`{\xC3\x89");
}

TEST(IsDigits, AsciiDigitsAndAtLeastOne) {
  struct Case {
    std::string text;
    bool digits;
  } cases[] = {
      {"0", true}, {"0123456789", true}, {"", false}, {"+1", false},
      {"1 ", false}, {"1.0", false}, {"\xD9\xA1", false},  // Arabic-Indic one
  };
  for (const auto& c : cases) EXPECT_EQ(IsDigits(c.text), c.digits) << c.text;
}

}  // namespace
}  // namespace corvatel
