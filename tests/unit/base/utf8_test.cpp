#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvatel {
namespace {

std::vector<uint32_t> CodePoints(std::string_view text) {
  std::vector<uint32_t> points;
  for (size_t pos = 0; pos < text.size();) points.push_back(NextCodePoint(text, pos));
  return points;
}

// A malformed sequence gives one U+FFFD per byte, and the bytes after a bad
// lead are read again, so a valid character right behind it is not lost.
TEST(NextCodePoint, ReadsEachWellFormedSequenceAndReplacesEveryBadByte) {
  constexpr uint32_t kBad = 0xFFFD;
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint32_t> points;
  } cases[] = {
      {"ascii", "Az", {'A', 'z'}},
      {"two bytes", "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"largest", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"lone continuation", "\x80" "A", {kBad, 'A'}},
      {"truncated at the end", "\xE2\x82", {kBad, kBad}},
      {"continuation missing", "\xC3" "A", {kBad, 'A'}},
      {"bad lead then a character", "\xC3\xC3\xA9", {kBad, 0xE9}},
      {"overlong two bytes", "\xC0\x80", {kBad, kBad}},
      {"overlong three bytes", "\xE0\x80\x80", {kBad, kBad, kBad}},
      {"surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", {kBad, kBad, kBad, kBad, kBad}},
      {"NUL", std::string("\0", 1), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(CodePoints(c.text), c.points) << c.name;
}

}  // namespace
}  // namespace corvatel
