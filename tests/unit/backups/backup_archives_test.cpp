// Making, listing, deleting and uploading archives in a data folder of the
// test's own.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "corvatel/backups/backup_archives.h"
#include "support/recording_runner.h"
#include "support/said.h"
#include "support/test_folders.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;

// Writes files straight into the data folder and reads the results back from disk or through
// ReadZip, so what Backup reports is held against what is really there.
class BackupArchivesTest : public ::testing::Test {
 protected:
  // The relative path is joined to Config.DataDir as plain text, so that setting has to end with a
  // slash. Parent folders are made on the way and an existing file is overwritten.
  void Put(const std::string& relative, const std::string& text) {
    fs::path path = Config.DataDir + relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // A file that cannot be read gives an empty string, so the failure shows in the caller's
  // comparison.
  std::string ArchiveBytes(const std::string& name) {
    auto bytes = ReadWholeFile(BackupsDirectory() + name);
    return bytes ? *bytes : "";
  }

  // Keeps the order of the archive, which the tests compare as well.
  static std::vector<std::string> Names(const ZipEntries& entries) {
    std::vector<std::string> names;
    for (const auto& [name, content] : entries) names.push_back(name);
    return names;
  }

  TestFolders folders_;
  RecordingRunner runner_{{}};
  // Must stand after runner_, which it is built from; members are destroyed in reverse order, so
  // it also goes first.
  ScopedHostRunner host_{runner_};
};

TEST_F(BackupArchivesTest, ArchiveLeavesOutAccountsCertificatesArchivesAndStatisticsOnRequest) {
  // One file for each case: networks, clients and groups belong in the archive; statistics only on
  // request; users, ssl, backups and the file lying directly in the data folder do not.
  Put("networks/office/office", "{}");
  Put("clients/alice/alice", "{\"name\":\"alice\"}");
  Put("clients/alice/statistics/2026_03", "traffic");
  Put("users/admin", "{}");
  Put("ssl/cert.pem", "cert");
  Put("backups/old.zip", "old");
  Put("groups/admins", "{}");
  Put("corvatel", "x");

  Backup without;
  ASSERT_EQ(Said(without.Create(false)), "success");
  ZipEntries entries = ReadZip(ArchiveBytes(without.BackupName));
  const std::vector<std::string> expected = {"clients/alice/alice", "groups/admins", "networks/office/office",
                                             "files_list.txt"};
  ASSERT_EQ(Names(entries), expected);
  // The list names the other entries in archive order, one to a line, and leaves itself out.
  EXPECT_EQ(entries.back().second, "clients/alice/alice\ngroups/admins\nnetworks/office/office\n");
  EXPECT_EQ(entries.front().second, "{\"name\":\"alice\"}");
  struct stat info {};
  ASSERT_EQ(::stat((BackupsDirectory() + without.BackupName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(without.BackupName.ends_with(".zip"));

  Backup with;
  ASSERT_EQ(Said(with.Create(true)), "success");
  entries = ReadZip(ArchiveBytes(with.BackupName));
  // Follows clients/alice/alice because the entries are sorted by path.
  EXPECT_EQ(Names(entries)[1], "clients/alice/statistics/2026_03");
  EXPECT_EQ(entries.back().first, "files_list.txt");
}

TEST_F(BackupArchivesTest, AnEmptyDataFolderGivesAnEmptyList) {
  Backup backup;
  ASSERT_EQ(Said(backup.Create(false)), "success");
  ZipEntries entries = ReadZip(ArchiveBytes(backup.BackupName));
  // With nothing to save, Create still succeeds and writes the list entry, so the archive is not a
  // ZIP without entries.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"files_list.txt", ""}));
}

TEST_F(BackupArchivesTest, ListHoldsThePanelsArchivesOrderedByTheTimeInTheirNames) {
  const std::time_t now = std::time(nullptr);
  // By their names big is one hour old and small two, so big has to come first.
  const std::string big = ArchiveName("vpn.example.org", now - 3600);
  const std::string small = ArchiveName("198.51.100.7", now - 7200);
  Put("backups/" + big, std::string(1572864, 'x'));
  Put("backups/" + small, std::string(1000, 'x'));
  // Not the panel's: neither listed nor ordered, whatever their dates.
  Put("backups/foreign.zip", "x");
  Put("backups/notes.txt", "x");
  Put("backups/upper.ZIP", "x");
  // Has the shape of an archive name, but month 13 and the seconds "0x" make no time.
  Put("backups/a_2026-13-01_00-00-0x.zip", "x");
  // Sets the file times against the names: big now looks five hours old and small just written, so
  // sorting by modification time would swap them.
  fs::last_write_time(BackupsDirectory() + big, fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::last_write_time(BackupsDirectory() + "foreign.zip", fs::file_time_type::clock::now() + std::chrono::hours(2));
  // An upload's name carries no time: the moment of its upload orders it.
  Backup upload;
  ASSERT_EQ(Said(upload.Upload(UploadedArchive{"restore-me.zip", MakeZip({{"files_list.txt", ""}})})), "success");
  // The upload must still head the list after this, which shows that its moment is not read from
  // the file time.
  fs::last_write_time(BackupsDirectory() + "restore-me.zip", fs::file_time_type::clock::now() - std::chrono::hours(9));

  Backups backups;
  backups.GetLocalList();
  std::vector<std::string> names;
  for (const auto& backup : backups.List) names.push_back(backup.BackupName);
  EXPECT_EQ(names, (std::vector<std::string>{"restore-me.zip", big, small}));
  ASSERT_EQ(backups.List.size(), 3u);
  // 1572864 / 1048576 is 1.5. The 1000 bytes of small are 0.00095 MiB and appear as 0.0009, cut
  // after four decimals and not rounded up.
  EXPECT_DOUBLE_EQ(backups.List[1].Size, 1.5);
  EXPECT_DOUBLE_EQ(backups.List[2].Size, 0.0009);
  EXPECT_FALSE(backups.List[0].CreationDate.empty());

  // Deleted, the upload is no longer the panel's: a file of that name put
  // there by hand is not listed.
  ASSERT_EQ(Said(upload.Delete()), "success");
  Put("backups/restore-me.zip", "x");
  backups.GetLocalList();
  EXPECT_EQ(backups.List.size(), 2u);
}

TEST_F(BackupArchivesTest, ArchivesOfOneSecondTakeTheNextSecondsInTurn) {
  const std::time_t start = std::time(nullptr);
  std::time_t now = start;
  std::vector<std::time_t> waits;
  // The second function stands for sleeping: it notes the second asked for and moves now there at
  // once, so the test does not wait. The clock replaced is returned and must be put back, since
  // these functions refer to locals of this test.
  const ArchiveClock system = SetArchiveClock({[&now] { return now; }, [&now, &waits](std::time_t second) {
                                                 waits.push_back(second);
                                                 now = second;
                                               }});
  // The clock stands still: each archive after the first waits.
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    Backup backup;
    // Not an ASSERT: that would leave the test before the system clock is put back.
    EXPECT_EQ(Said(backup.Create(false)), "success");
    made.push_back(backup.BackupName);
  }
  (void)SetArchiveClock(system);
  ASSERT_EQ(made.size(), 3u);
  // The part after the host, such as "_2026-03-01_14-05-09.zip", has a fixed length. Cutting it
  // off leaves the host part that Create chose, so the test need not know it.
  const std::string base = made[0].substr(0, made[0].size() - ArchiveName("", start).size());
  EXPECT_EQ(made, (std::vector<std::string>{ArchiveName(base, start), ArchiveName(base, start + 1),
                                            ArchiveName(base, start + 2)}));
  // One wait for each later archive. After the second one the clock stands at start + 1, a second
  // already used, so the third asks for start + 2.
  EXPECT_EQ(waits, (std::vector<std::time_t>{start + 1, start + 2}));
  for (const auto& name : made) EXPECT_TRUE(FileExists(BackupsDirectory() + name)) << name;
}

TEST_F(BackupArchivesTest, DeleteTakesOnlyPlainNamesOfTheBackupsFolder) {
  Put("backups/kept.zip", "x");
  Put("outside.zip", "x");
  struct Case {
    std::string name, message;
  };
  // "x..zip" holds no slash and is refused all the same: two dots in a row are enough. The invalid
  // names get their own message, apart from a plain name that no file has.
  const Case cases[] = {
      {"a/b.zip", "Invalid backup name"},
      {"../outside.zip", "Invalid backup name"},
      {"x..zip", "Invalid backup name"},
      {"missing.zip", "There is no backup with this name"},
      {"kept.zip", "success"},
  };
  for (const Case& test : cases) {
    Backup backup;
    backup.BackupName = test.name;
    EXPECT_EQ(Said(backup.Delete()), test.message) << test.name;
  }
  EXPECT_FALSE(FileExists(BackupsDirectory() + "kept.zip"));
  // This file is real and lies just where "../outside.zip" points, so it would be gone if the name
  // were followed.
  EXPECT_TRUE(FileExists(Config.DataDir + "outside.zip"));
}

TEST_F(BackupArchivesTest, UploadKeepsTheBaseNameOfZipFilesOnly) {
  struct Case {
    // A Result, because Upload also takes a failed transfer and puts its error text into the
    // message.
    Result<UploadedArchive> file;
    std::string message;
  };
  // Two forms count as a backup: one with a files_list.txt that names its entries, and the older
  // one with a servers folder and no list.
  const std::string backup_zip = MakeZip({{"files_list.txt", "networks/a\n"}, {"networks/a", "{}"}});
  const std::string legacy_zip = MakeZip({{"servers/wg0", "{}"}});
  const Case cases[] = {
      {Error{"http: no such file"}, "File not transferred: http: no such file"},
      {UploadedArchive{"backup.ZIP", "x"}, "Invalid file type. Only zip files are allowed."},
      {UploadedArchive{"backup", "x"}, "Invalid file type. Only zip files are allowed."},
      // Only a backup is kept: no ZIP at all, or a ZIP that holds none.
      {UploadedArchive{"text.zip", "not a zip"}, "Invalid file"},
      {UploadedArchive{"other.zip", MakeZip({{"readme", "hi"}})}, "Invalid file"},
      {UploadedArchive{"old.zip", legacy_zip}, "success"},
      {UploadedArchive{"../../etc/evil.zip", backup_zip}, "success"},
  };
  for (const Case& test : cases) {
    Backup backup;
    EXPECT_EQ(Said(backup.Upload(test.file)), test.message);
  }
  EXPECT_FALSE(FileExists(BackupsDirectory() + "text.zip"));
  EXPECT_FALSE(FileExists(BackupsDirectory() + "other.zip"));
  // From "../../etc/evil.zip" just the last part is kept, and the bytes are stored unchanged.
  EXPECT_EQ(ArchiveBytes("evil.zip"), backup_zip);
  struct stat info {};
  ASSERT_EQ(::stat((BackupsDirectory() + "evil.zip").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ArchiveNames, SizeAndNameForms) {
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(1048576), 1.0);
  // One byte less than a MiB is 0.999999 and must not be rounded up to 1.
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(1048575), 0.9999);
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(0), 0.0);
  std::tm local{};
  local.tm_year = 2026 - 1900;
  // Months count from zero, so 2 is March.
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  // Lets mktime work out daylight saving. The name is written in local time, so the expected text
  // holds in any time zone that has this hour.
  local.tm_isdst = -1;
  EXPECT_EQ(ArchiveName("vpn.example.org", std::mktime(&local)), "vpn.example.org_2026-03-01_14-05-09.zip");
}

}  // namespace
}  // namespace corvatel::testing
