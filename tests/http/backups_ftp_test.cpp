// Backups sent to an FTP server: Debian's vsftpd on the sandbox's loopback,
// with an anonymous upload folder. The remote file must have the archive's
// size, and the password must show as "***" and never reach the log.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "support/shell.h"

extern char** environ;

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFtpRoot[] = "/tmp/ftproot";
constexpr int kFtpPort = 2121;
constexpr int kTlsFtpPort = 2122;
constexpr char kPassword[] = "pw-that-must-stay-secret";

// vsftpd in the foreground, stopped with the test. With `tls`, it refuses
// every login and transfer that is not protected by TLS, and its
// self-signed certificate is made one this host trusts.
class FtpServer {
 public:
  explicit FtpServer(int port, bool tls = false) {
    namespace fs = std::filesystem;
    fs::create_directories(std::string(kFtpRoot) + "/upload");
    fs::create_directories("/tmp/vsftpd-empty");
    Shell(std::string("chown ftp ") + kFtpRoot + "/upload");
    const std::string config = "/tmp/vsftpd-" + std::to_string(port) + ".conf";
    std::ofstream settings(config);
    settings << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
             << "background=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" << kFtpRoot << "\n"
             << "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nlocal_enable=NO\n"
             << "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=40000\npasv_max_port=40100\n"
             << "secure_chroot_dir=/tmp/vsftpd-empty\nseccomp_sandbox=NO\nconnect_from_port_20=NO\n"
             << "xferlog_enable=NO\n";
    if (tls) {
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
            " -keyout /tmp/ftp.key -out /tmp/ftp.pem 2>/dev/null"
            " && cat /tmp/ftp.pem >> /etc/ssl/certs/ca-certificates.crt");
      settings << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
               << "require_ssl_reuse=NO\nrsa_cert_file=/tmp/ftp.pem\nrsa_private_key_file=/tmp/ftp.key\n";
    }
    settings.close();
    char* argv[] = {const_cast<char*>("/usr/sbin/vsftpd"), const_cast<char*>(config.c_str()), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    const std::string listening = "ss -ltn | grep -c 127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 100 && Shell(listening).starts_with("0"); ++i) ::usleep(50000);
  }
  ~FtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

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
