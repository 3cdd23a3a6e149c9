/*
 * Checks that a port built from text keeps that text exactly, while its number and the range check
 * are worked out from it. One table tests text, emptiness, number and range together for each
 * input. The second test covers ports built from a number or from nothing, and equality, which
 * goes by the text.
 */
#include "base/port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvatel {
namespace {

TEST(Port, ReadsTheNumberAndKeepsTheTextAsWritten) {
  const struct {
    const char* name;
    std::string text;
    // No number means the text spells none that fits 64 bits. 65536 and -1 do have a number and
    // still fail inRange. 4294967296 must be judged in 64 bits: cut to 32 bits it would become 0
    // and pass.
    std::optional<int64_t> number;
    bool inRange;  // the add and edit take it ("Wrong Port format" otherwise)
  } cases[] = {
      {"zero", "0", 0, true},
      {"lowest socket port", "1", 1, true},
      {"default", "51820", 51820, true},
      {"highest", "65535", 65535, true},
      {"one above", "65536", 65536, false},
      {"leading zero", "051820", 51820, true},
      {"zeros alone", "00", 0, true},
      {"plus sign", "+51820", 51820, true},
      {"minus zero", "-0", 0, true},
      {"minus sign", "-1", -1, false},
      {"empty", "", std::nullopt, false},
      {"blank", " ", std::nullopt, false},
      {"leading blank", " 51820", std::nullopt, false},
      {"trailing blank", "51820 ", std::nullopt, false},
      {"blank inside", "51 820", std::nullopt, false},
      {"hexadecimal", "0xCA6C", std::nullopt, false},
      {"fraction", "51820.0", std::nullopt, false},
      {"word", "wg", std::nullopt, false},
      {"sign alone", "+", std::nullopt, false},
      {"beyond 32 bits", "4294967296", 4294967296, false},
      {"beyond 64 bits", "99999999999999999999", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Port port = Port::FromText(c.text);
    EXPECT_EQ(port.Text(), c.text) << c.name;
    EXPECT_EQ(port.empty(), c.text.empty()) << c.name;
    EXPECT_EQ(port.Number(), c.number) << c.name;
    EXPECT_EQ(port.InRange(), c.inRange) << c.name;
  }
}

TEST(Port, TheSuggestionWritesThePlainNumberAndPortsCompareAsWritten) {
  EXPECT_EQ(Port::Of(51820).Text(), "51820");
  EXPECT_EQ(Port::Of(51820).Number(), 51820);
  EXPECT_EQ(Port::Of(51820), Port::FromText("51820"));
  // Two networks on "051820" and "51820" are not the same listen port for
  // the uniqueness check, though the kernel would bind both to one socket.
  EXPECT_FALSE(Port::FromText("051820") == Port::Of(51820));
  // A port made from nothing behaves like one read from "".
  EXPECT_TRUE(Port().empty());
  EXPECT_FALSE(Port().Number().has_value());
}

}  // namespace
}  // namespace corvatel
