// Backups sent to an FTP server: Debian's vsftpd on the sandbox's loopback,
// with an anonymous upload folder. The remote file must have the archive's
// size, and the password must show as "***" and never reach the log.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/ftp_server.h"
#include "http/running_panel.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kFtpPort = 2121;
constexpr int kTlsFtpPort = 2122;
constexpr char kPassword[] = "pw-that-must-stay-secret";

class BackupsFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ftp_.started());
    ASSERT_TRUE(tls_ftp_.started());
    PrepareHost({});
    // No scheduled archive may join the ones a test counts.
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    AddGroup("keepers", {"backups:read", "backups:write", "system_config:read"});
    AddUser({.username = "keeper", .groups = {"keepers"}});
    token_ = AddToken("keeper");
    StartPanel(panel_, token_);
  }

  ApiAnswer Configure(const std::string& path, int port = kFtpPort) {
    return Put("/backups/config", token_,
               {{"backup_to_ftp", true}, {"ftp_server", "127.0.0.1"}, {"ftp_server_port", port},
                {"ftp_user", "anonymous"}, {"ftp_password", kPassword}, {"ftp_path", path}});
  }

  FtpServer ftp_{kFtpPort};
  FtpServer tls_ftp_{kTlsFtpPort, true};
  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(BackupsFtpTest, EveryNewArchiveReachesTheServerWhole) {
  ApiAnswer saved = Configure("upload");
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.data()["ftp_password"], "***");
  EXPECT_EQ(Get("/backups/config", token_).data()["ftp_password"], "***");
  struct stat info {};
  ASSERT_EQ(::stat((std::string(kPanelDataDir) + "backups/config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  ASSERT_EQ(tested.status, 200) << tested.raw;
  EXPECT_EQ(tested.data(), "FTP connection successful");

  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name = made.data()["backup_name"];
  const auto local = std::filesystem::file_size(std::string(kPanelDataDir) + "backups/" + name);
  const std::string remote = std::string(kFtpRoot) + "/upload/" + name;
  ASSERT_TRUE(std::filesystem::exists(remote));
  EXPECT_EQ(std::filesystem::file_size(remote), local);

  // Saving the form back with the mask keeps the stored password.
  ASSERT_EQ(Put("/backups/config", token_, {{"ftp_password", "***"}, {"number_backups", 3}}).status, 200);
  EXPECT_EQ(Post("/backups/test_ftp", token_, Json::object()).status, 200);
  EXPECT_THAT(*ReadWholeFile(std::string(kPanelDataDir) + "backups/config"), HasSubstr(kPassword));

  for (const auto& line : PanelLogMessages()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(BackupsFtpTest, TlsIsUsedWhenTheServerOffersIt) {
  // This server refuses a login without TLS.
  ASSERT_EQ(Configure("upload", kTlsFtpPort).status, 200);
  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 200) << tested.raw;
  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_TRUE(std::filesystem::exists(std::string(kFtpRoot) + "/upload/" + made.data()["backup_name"].get<std::string>()));
}

TEST_F(BackupsFtpTest, FailuresNameTheStepThatFailed) {
  ASSERT_EQ(Configure("missing").status, 200);
  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 400);
  EXPECT_EQ(tested.message(), "Error: the directory missing does not exist on the server.");

  // The archive is kept locally when its upload fails.
  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  EXPECT_EQ(made.status, 400);
  EXPECT_THAT(made.message(), StartsWith("FTP upload error: "));
  EXPECT_EQ(Get("/backups", token_).data()["backups"].size(), 1u);

  ASSERT_EQ(Configure("upload", kFtpPort + 10).status, 200);
  tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 400);
  EXPECT_THAT(tested.message(), StartsWith("Error connecting to the server: "));
  for (const auto& line : PanelLogMessages()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace corvatel::testing
