#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvatel {
namespace {

// Paths, route parameters and query pairs are decoded with this: a decoder
// that read past the end, took a non-hex digit or decoded twice would let a
// name leave its segment or match another.
TEST(PercentDecode, ReplacesEscapesAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string text;
    bool plus_as_space;
    std::optional<std::string> decoded;
  } cases[] = {
      {"plain", "net-1", false, "net-1"},
      {"slash", "a%2Fb", false, "a/b"},
      {"either case of hex", "%4a%4A", false, "JJ"},
      {"escape at the very end", "ab%41", false, "abA"},
      {"NUL byte", "a%00b", false, std::string("a\0b", 3)},
      {"high byte", "%C3%A9", false, "\xC3\xA9"},
      {"decoded once", "%2541", false, "%41"},
      {"plus kept in a path", "a+b", false, "a+b"},
      {"plus as blank in a query", "a+b", true, "a b"},
      {"escaped plus stays plus", "%2B", true, "+"},
      {"lone percent", "%", false, std::nullopt},
      {"one digit at the end", "ab%4", false, std::nullopt},
      {"not hex", "%zz", false, std::nullopt},
      {"second digit not hex", "%4g", false, std::nullopt},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text, c.plus_as_space), c.decoded) << c.name;
}

}  // namespace
}  // namespace corvatel
