// The backup settings record: its defaults, the checks of an edit and the
// masked FTP password.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_codec.h"
#include "corvatel/backups/backup_settings.h"
#include "support/test_folders.h"

namespace corvatel::testing {
namespace {

// Each test starts from what BConfig reads in fresh test folders and changes it through Edit() on
// a copy. The results are then checked both in BConfig and in the stored file.
class BackupSettingsTest : public ::testing::Test {
 protected:
  // Members are built before SetUp() runs, so this reads from the test's folders and drops
  // settings held in memory from an earlier test.
  void SetUp() override { BConfig.Read(); }
  void TearDown() override { (void)BConfig.Store(BackupConfig{}); }

  // FTP on, to 127.0.0.1 port 0 (read as 21) as "backup" with a password.
  static Outcome StoreFtpSettings() {
    BackupConfig edited = BConfig.Get();
    edited.BackupToFTP = true;
    edited.FtpServer = "127.0.0.1";
    edited.FtpServerPort = 0;
    edited.FtpUser = "backup";
    edited.FtpPassword = "s3cret pass";
    return edited.Edit();
  }

  // An unreadable file gives "", so a comparison of two results also notices a file that
  // disappeared.
  std::string StoredFile() const {
    auto text = ReadWholeFile(BackupConfigFile());
    return text ? *text : "";
  }

  TestFolders folders_;
};

TEST_F(BackupSettingsTest, MissingFileGivesADailyArchiveAtMidnightAndIsCreatedPrivate) {
  const BackupConfig settings = BConfig.Get();
  EXPECT_EQ(settings.NumberBackups, 10);
  EXPECT_TRUE(settings.EveryDay);
  EXPECT_EQ(settings.EveryDayHour, 0);
  EXPECT_EQ(settings.EveryDayMinute, 0);
  EXPECT_FALSE(settings.EveryHour);
  EXPECT_FALSE(settings.BackupToFTP);
  EXPECT_EQ(settings.FtpServerPort, 21);
  struct stat info {};
  ASSERT_EQ(::stat(BackupConfigFile().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BackupSettingsTest, RefusedEditsStoreNothing) {
  struct Case {
    const char* label;
    void (*change)(BackupConfig&);
    std::string message;
    std::string field;
  };
  // The ranges and the text of the FTP fields are checked even while the schedule or FTP is off;
  // only the three "must be filled" cases switch FTP on. Those fill one more field each time, so
  // the refusal moves from server to user to password.
  const Case cases[] = {
      {"hourly minute 60, schedule off", [](BackupConfig& c) { c.EveryHourMinute = 60; },
       "In every hour schedule, the minute parameter must be between 0 and 59", "every_hour_minute"},
      {"hourly minute -1", [](BackupConfig& c) { c.EveryHourMinute = -1; },
       "In every hour schedule, the minute parameter must be between 0 and 59", "every_hour_minute"},
      {"daily hour 24", [](BackupConfig& c) { c.EveryDayHour = 24; },
       "In the daily schedule, the hour parameter must be between 0 and 23", "every_day_hour"},
      {"daily minute 60", [](BackupConfig& c) { c.EveryDayMinute = 60; },
       "In a daily schedule, the minute parameter must be between 0 and 59", "every_day_minute"},
      {"no archives kept", [](BackupConfig& c) { c.NumberBackups = 0; },
       "Number backups parameter must be greater than 0", "number_backups"},
      {"FTP without server", [](BackupConfig& c) { c.BackupToFTP = true; }, "FTP server must be filled", "ftp_server"},
      {"FTP without user",
       [](BackupConfig& c) {
         c.BackupToFTP = true;
         c.FtpServer = "ftp.example.org";
       },
       "FTP user must be filled", "ftp_user"},
      {"FTP without password",
       [](BackupConfig& c) {
         c.BackupToFTP = true;
         c.FtpServer = "ftp.example.org";
         c.FtpUser = "u";
       },
       "FTP password must be filled", "ftp_password"},
      {"server that would change the URL", [](BackupConfig& c) { c.FtpServer = "user@evil.example/x"; },
       "FTP server is not valid", "ftp_server"},
      {"path with a line break", [](BackupConfig& c) { c.FtpPath = "a\r\nDELE x"; }, "FTP path is not valid",
       "ftp_path"},
      {"port out of range", [](BackupConfig& c) { c.FtpServerPort = 70000; },
       "FTP server port must be between 0 and 65535", "ftp_server_port"},
  };
  // Taken once before the loop, since no refused edit may change the file. A case that did store
  // something would also show up in the cases after it.
  const std::string stored = StoredFile();
  for (const Case& test : cases) {
    // A fresh copy for each case, so its single change is the only possible cause of the refusal.
    BackupConfig edited = BConfig.Get();
    test.change(edited);
    Outcome outcome = edited.Edit();
    EXPECT_EQ(outcome.message(), test.message) << test.label;
    EXPECT_EQ(outcome.field(), test.field) << test.label;
    EXPECT_EQ(StoredFile(), stored) << test.label;
  }
}

TEST_F(BackupSettingsTest, FtpPortZeroBecomes21AndTheMaskKeepsThePassword) {
  ASSERT_TRUE(StoreFtpSettings().IsDone());
  EXPECT_EQ(BConfig.Get().FtpServerPort, 21);
  EXPECT_EQ(BConfig.Get().Masked().FtpPassword, "***");

  // Sends the settings back as a form showing the mask would: "***" returns as the password while
  // another field changes. Edit() must read the mask as "keep the stored one" and not store the
  // three asterisks.
  BackupConfig again = BConfig.Get().Masked();
  again.EveryDayMinute = 5;
  ASSERT_TRUE(again.Edit().IsDone());
  EXPECT_EQ(BConfig.Get().FtpPassword, "s3cret pass");
  EXPECT_EQ(BConfig.Get().EveryDayMinute, 5);

  // A password other than the mask replaces the stored one, and with the destination unchanged
  // nothing more is asked for.
  BackupConfig replaced = BConfig.Get();
  replaced.FtpPassword = "new one";
  ASSERT_TRUE(replaced.Edit().IsDone());
  EXPECT_EQ(BConfig.Get().FtpPassword, "new one");
}

// Server, port and user together make the destination. Changing one of them without typing a
// password is refused, so the stored password is not sent to a host or account it was not entered
// for.
TEST_F(BackupSettingsTest, TheStoredPasswordStaysWithTheDestinationItWasGivenFor) {
  ASSERT_TRUE(StoreFtpSettings().IsDone());
  const std::string stored = StoredFile();
  struct Case {
    const char* label;
    void (*change)(BackupConfig&);
    std::string message;
  };
  const Case cases[] = {
      {"other server, mask", [](BackupConfig& c) { c.FtpServer = "ftp.other.example"; },
       "Enter the password again for the new server"},
      {"other port, mask", [](BackupConfig& c) { c.FtpServerPort = 2121; },
       "Enter the password again for the new server"},
      {"other user, mask", [](BackupConfig& c) { c.FtpUser = "someone"; },
       "Enter the password again for the new server"},
      {"other server, no password",
       [](BackupConfig& c) {
         c.FtpServer = "ftp.other.example";
         // An empty password counts like the mask: neither is a newly entered one.
         c.FtpPassword.clear();
       },
       "Enter the password again for the new server"},
      {"other server, FTP off, mask",
       [](BackupConfig& c) {
         c.FtpServer = "ftp.other.example";
         // Switching FTP off does not lift the rule. Otherwise the new server could be stored now
         // and FTP switched on later with the old password.
         c.BackupToFTP = false;
       },
       "Enter the password again for the new server"},
  };
  for (const Case& test : cases) {
    // Starts from the masked copy, so FtpPassword is "***" unless the case clears it.
    BackupConfig edited = BConfig.Get().Masked();
    test.change(edited);
    Outcome outcome = edited.Edit();
    EXPECT_EQ(outcome.message(), test.message) << test.label;
    EXPECT_EQ(outcome.field(), "ftp_password") << test.label;
    EXPECT_EQ(StoredFile(), stored) << test.label;
  }

  // Port 0 is the port 21 already stored: the same destination.
  BackupConfig same = BConfig.Get().Masked();
  // Port 0 has to become 21 before the destinations are compared; compared as it stands, 0 would
  // differ from 21 and the edit would be refused.
  same.FtpServerPort = 0;
  ASSERT_TRUE(same.Edit().IsDone());
  EXPECT_EQ(BConfig.Get().FtpPassword, "s3cret pass");

  // The same server change as in the refused cases, now with a password of its own, is accepted
  // and replaces the stored one.
  BackupConfig moved = BConfig.Get().Masked();
  moved.FtpServer = "ftp.other.example";
  moved.FtpPassword = "other secret";
  ASSERT_TRUE(moved.Edit().IsDone());
  EXPECT_EQ(BConfig.Get().FtpPassword, "other secret");
}

TEST_F(BackupSettingsTest, EmptyPasswordIsNotMasked) {
  // With no password stored the mask stays empty, so a reader can tell "none set" from "set but
  // hidden".
  EXPECT_EQ(BConfig.Get().Masked().FtpPassword, "");
}

}  // namespace
}  // namespace corvatel::testing
