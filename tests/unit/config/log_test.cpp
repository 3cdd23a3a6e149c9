/*
 * Log output is checked in three stages: how a time and a message become one line, which levels
 * pass the configured filter, and what reaches the file when several threads write at once. The
 * formatting tests pass a fixed time in, so their results do not depend on the clock. The filter
 * and file tests set the global Config, which the logging functions read, and hold a
 * ScopedSettings while they do.
 */
#include "config/log.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_ms) { return system_clock::time_point(milliseconds(unix_ms)); }

TEST(LogFormat, FractionHasUpToThreeDigitsWithoutTrailingZeros) {
  // 2026-12-14T13:29:00Z
  const int64_t base = 1797254940000;
  // Zeros are dropped at the end only: 120 ms becomes .12, but 7 ms keeps its leading zeros as
  // .007.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "2026-12-14T13:29:00Z"},
      {500, "2026-12-14T13:29:00.5Z"},
      {120, "2026-12-14T13:29:00.12Z"},
      {7, "2026-12-14T13:29:00.007Z"},
      {999, "2026-12-14T13:29:00.999Z"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(FormatLogTime(At(base + offset)), text);
  EXPECT_EQ(FormatLogLine(At(base), "WARN", "Login locked"),
            "2026-12-14T13:29:00Z WARN: Login locked\n");
}

TEST(LogFormat, AMessageIsAlwaysOneLineOfBoundedLength) {
  const auto when = At(1797254940000);
  // The length 13 is given because the text holds a NUL, at which a plain C string would end.
  // Literals such as "\xC2\x85" "b" are split because a hexadecimal escape would otherwise take
  // the following b as one more digit.
  const std::pair<std::string, std::string> cases[] = {
      {"bob\n2026-12-14T13:29:00Z AUDIT: forged", "bob\\n2026-12-14T13:29:00Z AUDIT: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"caf\xC3\xA9 \u2192 ok", "caf\xC3\xA9 \u2192 ok"},
      // Line breaks to readers that follow Unicode: NEXT LINE, the other C1
      // controls, LINE SEPARATOR and PARAGRAPH SEPARATOR.
      {"a\xC2\x85" "b\xC2\x80" "c\xC2\x9F" "d", "a\\u0085b\\u0080c\\u009fd"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
      // Their neighbours stay as they are.
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
  };
  for (const auto& [message, written] : cases) {
    EXPECT_EQ(FormatLogLine(when, "AUDIT", message), "2026-12-14T13:29:00Z AUDIT: " + written + "\n");
  }
  // A huge value is cut, never inside a UTF-8 character.
  std::string huge;
  // 10000 characters of two bytes make 20000 bytes. The line reports 15904 as left out, so 4096
  // are kept, which is 2048 whole characters.
  for (int i = 0; i < 10000; ++i) huge += "\xC3\xA9";
  std::string line = FormatLogLine(when, "INFO", huge);
  EXPECT_LT(line.size(), 4200u);
  EXPECT_NE(line.find("\xC3\xA9... (15904 more bytes)\n"), std::string::npos) << line.substr(line.size() - 40);
}

TEST(LogLevels, ConfiguredLevelFiltersLines) {
  testing::ScopedSettings settings;
  struct Case {
    std::string configured;
    std::vector<std::string> written;
  };
  // Level names are case-sensitive, so "info" is not INFO. An empty setting acts as INFO, and
  // AUDIT passes in each row.
  const Case cases[] = {
      {"WARN", {"WARN", "ERROR", "AUDIT"}},
      {"", {"INFO", "WARN", "ERROR", "AUDIT"}},
      {"INFO", {"INFO", "WARN", "ERROR", "AUDIT"}},
      // An unrecognised level ranks 0: everything is written, DEBUG included.
      {"info", {"DEBUG", "INFO", "WARN", "ERROR", "AUDIT"}},
  };
  for (const auto& c : cases) {
    Config.LogLevel = c.configured;
    std::vector<std::string> written;
    for (std::string level : {"DEBUG", "INFO", "WARN", "ERROR", "AUDIT"}) {
      if (shouldLog(level)) written.push_back(level);
    }
    EXPECT_EQ(written, c.written) << "LogLevel=\"" << c.configured << "\"";
  }
}

TEST(LogFile, AppendsWholeLinesUnderLogDirFromManyTasks) {
  testing::TempDir dir;
  testing::ScopedSettings settings;
  Config.LogLevel = "INFO";
  Config.LogDir = (dir / "nested").string() + "//";  // created; the "//" collapses

  // Below the configured level, so it must not add to the lines counted further down.
  LogDEBUG("dropped");
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LogINFO("task " + std::to_string(t) + " line " + std::string(200, 'x'));
    });
  }
  // The file is read only after all threads have ended; before that the count could fall short.
  for (auto& task : tasks) task.join();

  auto path = dir / "nested" / "corvatel.log";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto lines = SplitString(ReadWholeFile(path).value(), '\n');
  ASSERT_EQ(lines.size(), 401u);  // 400 lines and the empty text after the last feed
  for (size_t i = 0; i < 400; ++i) {
    EXPECT_TRUE(lines[i].find(" INFO: task ") != std::string::npos) << lines[i];
    // " line " is 6 characters and the filler 200, so 206 must remain on each line. Two writes
    // mixed into one line would change that length. The order of the tasks is left open.
    EXPECT_EQ(lines[i].size() - lines[i].find(" line "), 206u) << lines[i];
  }
}

}  // namespace
}  // namespace corvatel
