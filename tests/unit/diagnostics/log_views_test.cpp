/*
 * Log text from several sources is turned into entries of a time stamp and a message. Single lines
 * go straight to the parsers, files are read from a temporary folder, and the journal is asked
 * through a fake host runner that records each command. A line without a recognised date is not
 * lost: it comes back with an empty time stamp and its text.
 */
#include "corvatel/diagnostics/log_views.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using E = DiagnosticsLogEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LineCase {
  // Also becomes part of the test's name, where GoogleTest allows only letters, digits and
  // underscores, and no name twice.
  const char* name;
  std::string line;
  E entry;
};

class OpenVPNLogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OpenVPNLogLine, SplitsTheDateFromTheMessage) {
  // The date is taken out from behind the "[office]" tag, which stays with the message. It is put
  // in a new order without the weekday: "Mon Jan 12 15:04:05 2024" becomes "2024-Jan-12 15:04:05".
  EXPECT_EQ(parseOpenVPNLogLine(GetParam().line), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OpenVPNLogLine,
    ::testing::Values(
        LineCase{"dated", "[office] Mon Jan 12 15:04:05 2024 Peer Connection Initiated",
                 {"2024-Jan-12 15:04:05", "[office] Peer Connection Initiated"}},
        // 24 characters are too short to hold a date and a text.
        LineCase{"date_alone", "[office] Mon Jan 12 15:04:05 2024", {"", "[office] Mon Jan 12 15:04:05 2024"}},
        LineCase{"short", "[office] short text", {"", "[office] short text"}},
        LineCase{"no_weekday", "[office] Foo Jan 12 15:04:05 2024 text here", {"", "[office] Foo Jan 12 15:04:05 2024 text here"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalOutput, ShortIsoLinesHaveTimeStampsOthersDoNot) {
  // The empty line gives no entry, and the blanks around the boot marker are trimmed.
  EXPECT_THAT(parseJournalOutput("2024-05-01T10:20:30+0000 host charon[12]: up\n\n  -- Boot abc --  \n"),
              ElementsAre(E{"2024-05-01T10:20:30+0000", "host charon[12]: up"}, E{"", "-- Boot abc --"}));
}

class LogFiles : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  testing::TempDir dir_;
};

TEST_F(LogFiles, ScriptAndPanelLogsKeepTheirLastLinesWithTimeStamps) {
  auto script = Write("connections.log", "2024-05-01 10:20:30 CONNECT cn=alice\n\nold\n2024-05-01 10:21:00 DISCONNECT cn=alice\n");
  // The blank line uses up one of the three places but gives no entry, so two entries come back
  // and the CONNECT line is not reached.
  EXPECT_THAT(readLogFile(script, 3),
              ElementsAre(E{"", "old"}, E{"2024-05-01 10:21:00", "DISCONNECT cn=alice"}));
  auto panel = Write("corvatel.log", "2024-05-01T10:20:30.123Z INFO: Reload\nplain\n");
  EXPECT_THAT(readPanelLogFile(panel, 100), ElementsAre(E{"2024-05-01T10:20:30.123Z", "INFO: Reload"}, E{"", "plain"}));
  EXPECT_THAT(readLogFile(dir_ / "missing.log", 100), IsEmpty());
}

TEST_F(LogFiles, OpenVPNLogsAreCombinedInNameOrderAndCutAtTheEnd) {
  // Written in reverse order, so the result shows sorting by name and not by creation. The limit
  // of 2 applies to the joined list, which is why "first" from a.log falls out.
  Write("b.log", "Mon Jan 12 15:04:05 2024 second\n");
  Write("a.log", "first\nalso first\n");
  Write("notes.txt", "not a log\n");
  EXPECT_THAT(getOpenVPNLogs(2, dir_.path()),
              ElementsAre(E{"", "[a] also first"}, E{"2024-Jan-12 15:04:05", "[b] second"}));
}

// journalctl on a fake host: the count it is asked for, and its answers.
class JournalLogs : public ::testing::Test {
 protected:
  // Index 2 is the value after "--no-pager" and "-n". A change in the order of the arguments shows
  // up here.
  std::vector<std::string> CountsAsked() {
    std::vector<std::string> counts;
    for (const auto& run : runner_.Runs()) counts.push_back(run.args.at(2));
    return counts;
  }
  // Must be declared before host_, which is built from it and has to be destroyed first.
  testing::RecordingRunner runner_{{}};
  testing::ScopedHostRunner host_{runner_};
};

TEST_F(JournalLogs, TheLineCountIsBoundedAndUnknownSourcesAreEmpty) {
  // Nothing is installed on the fake host yet, so the missing program is reported as an entry
  // instead of an empty list.
  EXPECT_THAT(GetJournalLogs("system", 1), ElementsAre(E{"", "journalctl not found"}));
  runner_.Install("journalctl", [](const auto&, const auto&) { return std::string("-- No entries --"); });
  // Zero and negative counts become 100, 5000 is cut to 1000, and 20 passes unchanged.
  for (int64_t lines : {0, -3, 5000, 20}) EXPECT_THAT(GetJournalLogs("system", lines), IsEmpty());
  EXPECT_THAT(CountsAsked(), ElementsAre("100", "100", "1000", "20"));
  EXPECT_THAT(GetJournalLogs("foo", 10), IsEmpty());
  // Still the four runs of the loop: an unknown source is turned away before any command is run.
  EXPECT_EQ(runner_.Runs().size(), 4u);
}

TEST_F(JournalLogs, Ikev2FallsBackToCharonsIdentifier) {
  // Answers with entries only when the last argument is "charon", so a result proves that a
  // further query by identifier was made.
  runner_.Install("journalctl", [](const std::vector<std::string>& args, const auto&) {
    return args.back() == "charon" ? std::string("2024-05-01T10:20:30+0000 host charon[1]: IKE_SA up")
                                   : std::string("-- No entries --");
  });
  EXPECT_THAT(GetJournalLogs("ikev2", 50), ElementsAre(E{"2024-05-01T10:20:30+0000", "host charon[1]: IKE_SA up"}));
  EXPECT_EQ(runner_.Runs().back().args, (std::vector<std::string>{"--no-pager", "-n", "50", "-o", "short-iso", "-t", "charon"}));
}

}  // namespace
}  // namespace corvatel
