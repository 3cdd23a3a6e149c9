// The real binary on a host that has never seen it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"

namespace corvatel {
namespace {

namespace fs = std::filesystem;

// std::system answers with a wait status, so zero means the shell ran the program and it exited
// with 0. A test that compares with 0 thus also catches a missing binary.
int RunCorvatel() { return std::system(CORVATEL_BINARY " >/dev/null 2>&1"); }

// Gives an empty list when the log does not exist, so a test's line count fails instead of the
// read.
std::vector<std::string> LogLines() {
  auto text = ReadWholeFile("/var/log/corvatel/corvatel.log");
  std::vector<std::string> lines;
  if (!text) return lines;
  for (auto& line : SplitString(*text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class FirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("/etc/corvatel");
    fs::remove_all("/var/log/corvatel");
  }
};

TEST_F(FirstStartTest, WritesSettingsTemplateAndLogsInTheFixedFormat) {
  ASSERT_EQ(RunCorvatel(), 0);

  struct stat st{};
  ASSERT_EQ(::stat("/etc/corvatel/corvatel.conf", &st), 0);
  // The mask drops the file-type bits that stat also keeps in st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Configuracion defaults;
  defaults.SetDefaults();
  EXPECT_EQ(ReadWholeFile("/etc/corvatel/corvatel.conf").value(), defaults.TemplateText());
  // SplitString keeps empty pieces, so a text ending in a feed yields one more: 31 + 11 + 1 = 43.
  EXPECT_EQ(SplitString(defaults.TemplateText(), '\n').size(), 31u + 11u + 1u)
      << "31 template lines, an empty line after each of the 11 settings, and the final feed";

  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The fraction has at most three digits and never ends in 0: .120 must appear as .12, and a
  // whole second has none.
  const RE2 line_format(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z INFO: \*+ Start CORVATEL \*+)");
  EXPECT_TRUE(RE2::FullMatch(lines[0], line_format)) << lines[0];
}

TEST_F(FirstStartTest, KeepsAnExistingEmptySettingsFile) {
  fs::create_directories("/etc/corvatel");
  std::ofstream("/etc/corvatel/corvatel.conf").close();
  ASSERT_EQ(RunCorvatel(), 0);
  EXPECT_EQ(fs::file_size("/etc/corvatel/corvatel.conf"), 0u);
  EXPECT_EQ(LogLines().size(), 2u) << "runs on the defaults, logging to the default folder";
}

TEST_F(FirstStartTest, HonoursLogDirAndLogLevelOfTheSettingsFile) {
  fs::create_directories("/etc/corvatel");
  std::ofstream("/etc/corvatel/corvatel.conf") << "LogDir=/var/log/elsewhere\nLogLevel=WARN\n";
  ASSERT_EQ(RunCorvatel(), 0);
  EXPECT_FALSE(fs::exists("/var/log/elsewhere/corvatel.log")) << "INFO lines are below WARN";
  // Reopening truncates the file, which drops LogLevel. The same folder now gets its log, so the
  // level alone kept it away before.
  std::ofstream("/etc/corvatel/corvatel.conf") << "LogDir=/var/log/elsewhere\n";
  ASSERT_EQ(RunCorvatel(), 0);
  EXPECT_TRUE(fs::exists("/var/log/elsewhere/corvatel.log"));
}

}  // namespace
}  // namespace corvatel
