/*
 * Tests how a line is cut into words at blanks, with double quotes holding blanks together.
 */
#include "base/shell_split.h"

#include <gtest/gtest.h>

namespace corvatel {
namespace {

TEST(ShellSplit, SplitsAtBlanksWithDoubleQuotesGrouping) {
  using Words = std::vector<std::string>;
  // Quotes vanish without ending a word, so a"b c"d gives ab cd, and an empty pair gives no word
  // at all.
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {"   ", {}},
      {"  -A   FORWARD  -j ACCEPT ", {"-A", "FORWARD", "-j", "ACCEPT"}},
      {R"(-m comment --comment "my rule name")", {"-m", "comment", "--comment", "my rule name"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {}},
      {R"(x "" y)", {"x", "y"}},
      {R"("unclosed quote runs on)", {"unclosed quote runs on"}},
      {"tab\tis ordinary", {"tab\tis", "ordinary"}},
      {R"('single' back\slash)", {"'single'", R"(back\slash)"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(shellSplit(line), words) << line;
}

}  // namespace
}  // namespace corvatel
