#include "base/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>

namespace corvatel {
namespace {

constexpr std::string_view kSymbols = "!@#$%&*";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kCapitals = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kSmall = "abcdedfghjkmnpqrst";

int CountFrom(std::string_view password, std::string_view alphabet) {
  return std::count_if(password.begin(), password.end(), [&](char c) {
    return alphabet.find(c) != std::string_view::npos;
  });
}

TEST(GeneratePassword, TenCharactersWithTheRequiredClasses) {
  for (int i = 0; i < 500; ++i) {
    std::string password = GeneratePassword();
    ASSERT_EQ(password.size(), 10u) << password;
    int symbols = CountFrom(password, kSymbols);
    int digits = CountFrom(password, kDigits);
    int capitals = CountFrom(password, kCapitals);
    int small = CountFrom(password, kSmall);
    EXPECT_GE(symbols, 2) << password;
    EXPECT_GE(digits, 3) << password;
    EXPECT_GE(capitals, 3) << password;
    EXPECT_EQ(symbols + digits + capitals + small, 10) << password;
  }
}

TEST(GeneratePassword, CallsGiveUnrelatedPasswords) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(GeneratePassword());
  EXPECT_EQ(seen.size(), 100u);
}

// Without the shuffle the two symbols would always lead; over many passwords
// every position must at some time hold a symbol, a digit and a capital.
TEST(GeneratePassword, ClassesLandInEveryPosition) {
  std::set<std::pair<int, char>> seen;  // position, class
  for (int i = 0; i < 300; ++i) {
    std::string password = GeneratePassword();
    for (int pos = 0; pos < 10; ++pos) {
      char c = password[pos];
      if (kSymbols.find(c) != std::string_view::npos) seen.insert({pos, 's'});
      if (kDigits.find(c) != std::string_view::npos) seen.insert({pos, 'd'});
      if (kCapitals.find(c) != std::string_view::npos) seen.insert({pos, 'c'});
    }
  }
  EXPECT_EQ(seen.size(), 30u);
}

// Bytes from a script, then zeros.
RandomByteSource Scripted(std::deque<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](std::uint8_t* out, std::size_t n) mutable {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = bytes.empty() ? 0 : bytes.front();
      if (!bytes.empty()) bytes.pop_front();
    }
  };
}

std::multiset<char> Characters(std::string_view s) {
  return {s.begin(), s.end()};
}

// A byte past the last whole multiple of the alphabet's size would bias the
// draw towards the first characters; it must be drawn again.
TEST(GeneratePassword, RedrawsBytesThatWouldBiasTheDraw) {
  // Symbols: 7 characters, so 252..255 are redrawn. Digits: 8, none redrawn.
  // Capitals: 24, so 240..255 are redrawn. Mixed: 57, so 228..255.
  std::string password = GeneratePassword(Scripted({
      252, 6,         // symbol: 252 is redrawn, 6 is "*"
      255, 1,         // symbol: "@"
      255, 8, 15,     // digits: 255 % 8 = 7 is "9", 8 is "2", 15 is "9"
      240, 23, 1, 2,  // capitals: 240 redrawn, then "Z", "B", "C"
      228, 0, 56,     // mixed: 228 redrawn, then "a", "9"
  }));
  EXPECT_EQ(Characters(password), Characters("*@"
                                             "929"
                                             "ZBC"
                                             "a9"));
}

TEST(GeneratePassword, MixedDrawSpansTheJoinedAlphabet) {
  // Of small letters + capitals + symbols + digits, index 17 is the last
  // small letter and 49 the first digit.
  std::deque<std::uint8_t> bytes(8, 0);  // the fixed classes: "!!222AAA"
  bytes.push_back(17);
  bytes.push_back(49);
  EXPECT_EQ(Characters(GeneratePassword(Scripted(bytes))), Characters("!!222AAA"
                                                                      "t2"));
}

}  // namespace
}  // namespace corvatel
