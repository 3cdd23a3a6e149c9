#include "base/bandwidth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvatel {
namespace {

struct BandwidthCase {
  const char* name;
  std::string text;
  std::optional<int64_t> mbits;
  bool inRange;        // a limit a change may set
  bool set;            // shaping gives classes for it
  const char* stored;  // what a change stores for it (OrUnlimited)
};

TEST(Bandwidth, ReadsTheNumberAndKeepsTheTextAsWritten) {
  const std::vector<BandwidthCase> cases = {
      {"no limit", "0", 0, true, false, "0"},
      {"plain limit", "250", 250, true, true, "250"},
      {"largest limit", "10000", 10000, true, true, "10000"},
      {"one above", "10001", 10001, false, true, "0"},
      {"leading zeros kept", "007", 7, true, true, "007"},
      {"zero with leading zero", "00", 0, true, true, "00"},
      {"plus sign kept", "+5", 5, true, true, "+5"},
      {"minus zero", "-0", 0, true, true, "-0"},
      {"negative", "-5", -5, false, true, "0"},
      {"empty", "", std::nullopt, false, false, "0"},
      {"leading blank", " 5", std::nullopt, false, true, "0"},
      {"trailing blank", "5 ", std::nullopt, false, true, "0"},
      {"fraction", "1.5", std::nullopt, false, true, "0"},
      {"hexadecimal", "0x10", std::nullopt, false, true, "0"},
      {"word", "abc", std::nullopt, false, true, "0"},
      {"beyond 64 bits", "99999999999999999999", std::nullopt, false, true, "0"},
      {"sign alone", "+", std::nullopt, false, true, "0"},
  };
  for (const auto& c : cases) {
    const Bandwidth limit = Bandwidth::FromText(c.text);
    EXPECT_EQ(limit.Text(), c.text) << c.name;
    EXPECT_EQ(limit.Mbits(), c.mbits) << c.name;
    EXPECT_EQ(limit.InRange(), c.inRange) << c.name;
    EXPECT_EQ(limit.IsSet(), c.set) << c.name;
    EXPECT_EQ(limit.OrUnlimited().Text(), c.stored) << c.name;

    // A change may leave a limit out, or give one in range.
    Result<Bandwidth> parsed = Bandwidth::Parse(c.text);
    ASSERT_EQ(parsed.ok(), c.text.empty() || c.inRange) << c.name;
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, limit) << c.name;
    } else {
      EXPECT_EQ(parsed.error().message, "must be a whole number from 0 to 10000") << c.name;
    }
  }
}

TEST(Bandwidth, UnlimitedIsZero) {
  EXPECT_EQ(Bandwidth::Unlimited().Text(), "0");
  EXPECT_EQ(Bandwidth::Unlimited().Mbits(), 0);
  EXPECT_FALSE(Bandwidth::Unlimited().IsSet());
  EXPECT_TRUE(Bandwidth().empty());
  EXPECT_FALSE(Bandwidth::FromText("00") == Bandwidth::Unlimited()) << "compared as written";
}

}  // namespace
}  // namespace corvatel
