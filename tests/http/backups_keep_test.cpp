// What the backups folder keeps, on the real binary: the scheduled rotation
// among files that are not the panel's archives and archives dated ahead of
// the clock, and backups asked for in the same second.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "corvatel/backups/backup_archives.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// The panel's archive name for the local time `when`, with the base of a
// host other than this one: the name's form is all that makes it the
// panel's.
std::string ArchiveNamed(std::time_t when) { return ArchiveName("198.51.100.7", when); }

// The joined path ends in a slash, so callers append a bare file name and nothing else.
std::string BackupsFolder() { return std::string(kPanelDataDir).append("backups/"); }

// Moves the file's modification time by `from_now` from the present, so negative hours lie in the
// past. The file must already exist, as this overload of last_write_time throws otherwise.
void Dated(const std::string& name, std::chrono::hours from_now) {
  fs::last_write_time(BackupsFolder() + name, fs::file_time_type::clock::now() + from_now);
}

// Names come back in the order the panel lists them, not sorted here, so comparing the result with
// a vector also checks the listing's order.
std::vector<std::string> ListedNames(const std::string& token) {
  std::vector<std::string> names;
  const Json listed = Get("/backups", token).data();
  for (const auto& backup : listed["backups"]) names.push_back(backup["backup_name"]);
  return names;
}

class BackupsKeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    // Written before StartPanel, with room for ten archives and the daily schedule off. The
    // rotation test later replaces these settings through the API while the panel runs.
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    // Per-client traffic files, which only an archive with statistics holds.
    WriteDataFile("clients/probe/statistics/2026_03_01", "traffic");
    AddGroup("keepers", {"backups:read", "backups:write", "backups:delete", "system_config:read"});
    AddUser({.username = "keeper", .groups = {"keepers"}});
    token_ = AddToken("keeper");
    StartPanel(panel_, token_);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(BackupsKeepTest, TheRotationKeepsTheNewArchiveAndLeavesForeignFilesAlone) {
  const std::time_t now = std::time(nullptr);
  // For both archives the time in the name and the modification time set below agree, so the
  // expectations hold whichever of the two orders the rotation.
  const std::string old_archive = ArchiveNamed(now - 24 * 3600);
  // Made before the clock was set back two hours.
  const std::string ahead = ArchiveNamed(now + 2 * 3600);
  WriteDataFile("backups/" + old_archive, MakeZip({{"files_list.txt", ""}}));
  WriteDataFile("backups/" + ahead, MakeZip({{"files_list.txt", ""}}));
  WriteDataFile("backups/foreign.zip", "someone's notes");
  // Dating comes after all the writes, because writing a file sets its modification time to the
  // present.
  Dated(old_archive, std::chrono::hours(-24));
  Dated(ahead, std::chrono::hours(2));
  Dated("foreign.zip", std::chrono::hours(-48));

  // Newest first: the archive dated two hours ahead precedes the day-old one. foreign.zip lies in
  // the same folder but is not listed.
  EXPECT_EQ(ListedNames(token_), (std::vector<std::string>{ahead, old_archive}));

  // One scheduled archive, at the coming minute, keeping one.
  std::tm local{};
  // Sixty seconds ahead always falls in the next minute, so the chosen minute has not begun yet.
  // At 12:34:50 this gives 12:35:50, hence minute 35, which starts ten seconds later.
  const std::time_t coming = std::time(nullptr) + 60;
  localtime_r(&coming, &local);
  ApiAnswer saved = Put("/backups/config", token_,
                        {{"number_backups", 1}, {"every_hour", true}, {"every_hour_minute", local.tm_min}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  std::string made;
  // The sleeps alone add up to 100 seconds (1000 times 100 ms), more than the minute at most until
  // the scheduled time. The loop ends as soon as a name is found.
  for (int i = 0; i < 1000 && made.empty(); ++i) {
    for (const auto& line : PanelLogMessages()) {
      // The archive's name is what follows the last space of the line, which works because the
      // name itself has no spaces.
      if (line.starts_with("INFO: Backup successfully created: ")) made = line.substr(line.rfind(' ') + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(made.empty()) << "no scheduled archive";
  // The log line announces only the new archive, so the deletions checked below get two more
  // seconds to finish.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Only one archive may stay, and `ahead` is later than the new one both by name and by
  // modification time. A rotation that simply kept the latest would delete the archive it had just
  // made.
  EXPECT_TRUE(fs::exists(BackupsFolder() + made)) << "the archive the run made";
  EXPECT_TRUE(fs::exists(BackupsFolder() + "foreign.zip"));
  EXPECT_FALSE(fs::exists(BackupsFolder() + ahead));
  EXPECT_FALSE(fs::exists(BackupsFolder() + old_archive));
  EXPECT_EQ(ListedNames(token_), std::vector<std::string>{made});
  EXPECT_THAT(PanelLogMessages(), Not(Contains("INFO: Backup deleted: foreign.zip")));
}

TEST_F(BackupsKeepTest, BackupsOfTheSameSecondEachAnswerTheirOwnArchive) {
  const std::vector<bool> statistics = {true, false, true};
  // Sized before the threads start, so each caller writes an element of its own and the vector
  // never reallocates. No lock is needed, and the answers are read only after the joins.
  std::vector<ApiAnswer> answers(statistics.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < statistics.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = Post("/backups", token_, {{"statistics", statistics[i]}}); });
  }
  for (auto& caller : callers) caller.join();

  // The seconds must be followed directly by ".zip", so names that keep same-second archives apart
  // with a suffix after the time would fail here.
  const std::regex form(R"(.+_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)");
  std::set<std::string> names;
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].raw;
    const std::string name = answers[i].data()["backup_name"];
    names.insert(name);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    auto bytes = ReadWholeFile(BackupsFolder() + name);
    ASSERT_TRUE(bytes) << name;
    std::vector<std::string> entries;
    for (const auto& [entry, content] : ReadZip(*bytes)) entries.push_back(entry);
    // The requests differ in whether they want statistics, so a caller handed the archive of a
    // request with the other setting is caught by the archive's contents.
    if (statistics[i]) {
      EXPECT_THAT(entries, Contains("clients/probe/statistics/2026_03_01")) << name;
    } else {
      EXPECT_THAT(entries, Not(Contains("clients/probe/statistics/2026_03_01"))) << name;
    }
  }
  // A set drops duplicates: three distinct names mean that no two callers were given the same
  // archive, and the listing below must show all three.
  EXPECT_EQ(names.size(), statistics.size());
  EXPECT_EQ(ListedNames(token_).size(), statistics.size());
}

}  // namespace
}  // namespace corvatel::testing
