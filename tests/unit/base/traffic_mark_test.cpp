/*
 * Each row of a table pairs a text with what a mark read from it must answer: the text unchanged,
 * its number if it has one, and three rules that narrow step by step. Whatever is allocated is
 * also a client mark, and whatever is a client mark is also in range. The second test starts from
 * numbers instead and pins how marks compare.
 */
#include "base/traffic_mark.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvatel {
namespace {

TEST(TrafficMark, ReadsTheNumberAndKeepsTheTextAsWritten) {
  const struct {
    const char* name;
    std::string text;
    std::optional<int64_t> number;
    bool inRange;     // the mark rules take it
    bool clientMark;  // it may have traffic classes
    bool allocated;   // the allocation's own spelling: it leaves the free list
  } cases[] = {
      {"zero", "0", 0, false, false, false},
      {"lowest", "1", 1, true, true, true},
      {"highest", "16383", 16383, true, true, true},
      {"one above", "16384", 16384, false, false, false},
      {"largest port", "65535", 65535, false, false, false},
      {"one above the ports", "65536", 65536, false, false, false},
      {"leading zero", "07", 7, true, true, false},
      {"zeros alone", "00", 0, false, false, false},
      {"plus sign", "+7", 7, true, false, false},
      {"minus sign", "-7", -7, false, false, false},
      {"minus zero", "-0", 0, false, false, false},
      {"empty", "", std::nullopt, false, false, false},
      {"blank", " ", std::nullopt, false, false, false},
      {"leading blank", " 7", std::nullopt, false, false, false},
      {"trailing blank", "7 ", std::nullopt, false, false, false},
      {"word", "x1", std::nullopt, false, false, false},
      {"hexadecimal", "0x10", std::nullopt, false, false, false},
      {"beyond 64 bits", "99999999999999999999", std::nullopt, false, false, false},
      {"sign alone", "+", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    const TrafficMark mark = TrafficMark::FromText(c.text);
    EXPECT_EQ(mark.Text(), c.text) << c.name;
    EXPECT_EQ(mark.empty(), c.text.empty()) << c.name;
    // The number is read without regard to the range, so 65536 and -7 come back as values. No
    // number means the text is not a whole decimal integer or does not fit 64 bits.
    EXPECT_EQ(mark.Number(), c.number) << c.name;
    EXPECT_EQ(mark.InRange(), c.inRange) << c.name;
    // "+7" is in range but no client mark: the sign alone parts the two rules.
    EXPECT_EQ(mark.IsClientMark(), c.clientMark) << c.name;
    EXPECT_EQ(mark.IsAllocated(), c.allocated) << c.name;
  }
}

TEST(TrafficMark, TheAllocationWritesThePlainNumberAndMarksCompareAsWritten) {
  EXPECT_EQ(TrafficMark::Of(16383).Text(), "16383");
  EXPECT_TRUE(TrafficMark::Of(1).IsAllocated());
  // Equality goes by the text, so "07" and "7" differ although both read as 7.
  EXPECT_FALSE(TrafficMark::FromText("07") == TrafficMark::Of(7));
  EXPECT_TRUE(TrafficMark().empty());
}

}  // namespace
}  // namespace corvatel
