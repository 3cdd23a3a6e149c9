// Making, listing, deleting and uploading archives in a data folder of the
// test's own.
#include <sys/stat.h>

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

class BackupArchivesTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative, const std::string& text) {
    fs::path path = Config.DataDir + relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::string ArchiveBytes(const std::string& name) {
    auto bytes = ReadWholeFile(BackupsDirectory() + name);
    return bytes ? *bytes : "";
  }

  static std::vector<std::string> Names(const ZipEntries& entries) {
    std::vector<std::string> names;
    for (const auto& [name, content] : entries) names.push_back(name);
    return names;
  }

  TestFolders folders_;
  RecordingRunner runner_{{}};
  ScopedHostRunner host_{runner_};
};

TEST_F(BackupArchivesTest, ArchiveLeavesOutAccountsCertificatesArchivesAndStatisticsOnRequest) {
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
  EXPECT_EQ(entries.back().second, "clients/alice/alice\ngroups/admins\nnetworks/office/office\n");
  EXPECT_EQ(entries.front().second, "{\"name\":\"alice\"}");
  struct stat info {};
  ASSERT_EQ(::stat((BackupsDirectory() + without.BackupName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(without.BackupName.ends_with(".zip"));

  Backup with;
  ASSERT_EQ(Said(with.Create(true)), "success");
  entries = ReadZip(ArchiveBytes(with.BackupName));
  EXPECT_EQ(Names(entries)[1], "clients/alice/statistics/2026_03");
  EXPECT_EQ(entries.back().first, "files_list.txt");
}

TEST_F(BackupArchivesTest, AnEmptyDataFolderGivesAnEmptyList) {
  Backup backup;
  ASSERT_EQ(Said(backup.Create(false)), "success");
  ZipEntries entries = ReadZip(ArchiveBytes(backup.BackupName));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"files_list.txt", ""}));
}

TEST_F(BackupArchivesTest, ListShowsSizesInMiBNewestFirstAndOnlyZipFiles) {
  Put("backups/big.zip", std::string(1572864, 'x'));
  Put("backups/small.zip", std::string(1000, 'x'));
  Put("backups/notes.txt", "x");
  Put("backups/upper.ZIP", "x");
  fs::last_write_time(BackupsDirectory() + "big.zip", fs::file_time_type::clock::now() - std::chrono::hours(1));
  Backups backups;
  backups.GetLocalList();
  ASSERT_EQ(backups.List.size(), 2u);
  EXPECT_EQ(backups.List[0].BackupName, "small.zip");
  EXPECT_DOUBLE_EQ(backups.List[0].Size, 0.0009);
  EXPECT_EQ(backups.List[1].BackupName, "big.zip");
  EXPECT_DOUBLE_EQ(backups.List[1].Size, 1.5);
  EXPECT_FALSE(backups.List[0].CreationDate.empty());
}

TEST_F(BackupArchivesTest, DeleteTakesOnlyPlainNamesOfTheBackupsFolder) {
  Put("backups/kept.zip", "x");
  Put("outside.zip", "x");
  struct Case {
    std::string name, message;
  };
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
  EXPECT_TRUE(FileExists(Config.DataDir + "outside.zip"));
}

TEST_F(BackupArchivesTest, UploadKeepsTheBaseNameOfZipFilesOnly) {
  struct Case {
    Result<UploadedArchive> file;
    std::string message;
  };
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
  EXPECT_EQ(ArchiveBytes("evil.zip"), backup_zip);
  struct stat info {};
  ASSERT_EQ(::stat((BackupsDirectory() + "evil.zip").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ArchiveNames, SizeAndNameForms) {
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(1048576), 1.0);
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(1048575), 0.9999);
  EXPECT_DOUBLE_EQ(ArchiveSizeMiB(0), 0.0);
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  EXPECT_EQ(ArchiveName("vpn.example.org", std::mktime(&local)), "vpn.example.org_2026-03-01_14-05-09.zip");
}

}  // namespace
}  // namespace corvatel::testing
