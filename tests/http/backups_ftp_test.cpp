// Backups sent to an FTP server: Debian's vsftpd on the sandbox's loopback,
// with an anonymous upload folder. The remote file must have the archive's
// size, and the password must show as "***", never reach the log, and never
// reach a server it was not given for.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// The tests look for this text as a substring of log lines, the stored settings and recorded
// logins, so it must stay distinctive: a common word could match by chance.
constexpr char kPassword[] = "pw-that-must-stay-secret";

// FTP listeners that take every login and write down what it sent
// ("address:port user password"), then refuse it; enough of FTP for a
// client to reach its password.
class LoginRecorder {
 public:
  // An address that cannot be bound or listened on is dropped without an error, so a caller has to
  // compare `listening()` with the number it asked for.
  explicit LoginRecorder(const std::vector<std::pair<std::string, int>>& addresses) {
    for (const auto& [address, port] : addresses) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Needed for SO_REUSEADDR: without it, connections of an earlier run still in TIME_WAIT
      // could make bind fail.
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        continue;
      }
      listeners_.push_back({fd, address + ":" + std::to_string(port)});
    }
    // Started only once `listeners_` is complete: the thread reads that vector without a lock, so
    // nothing may change it from here on.
    serving_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread is joined before the descriptors are closed, so it never polls a closed one. An
  // idle thread notices the stop within about 100 ms; one in a conversation first has to finish
  // it.
  ~LoginRecorder() {
    serving_.request_stop();
    serving_.join();
    for (const auto& [fd, name] : listeners_) ::close(fd);
  }

  size_t listening() const { return listeners_.size(); }
  // Returns a copy made under the lock, so a test can walk it while the thread goes on appending.
  std::vector<std::string> logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> polled;
      for (const auto& [fd, name] : listeners_) polled.push_back({fd, POLLIN, 0});
      // The 100 ms limit brings the loop back to its stop check when nobody connects; a timeout
      // (0) and an error (-1) are both just tried again.
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        int client = ::accept(listeners_[i].first, nullptr, nullptr);
        // The conversation runs on this same thread, so clients are served one after another and
        // later ones wait in the listen backlog.
        if (client >= 0) Converse(client, listeners_[i].second);
      }
    }
  }

  // Answers one client until it hangs up or falls silent. `name` is the listener's "address:port",
  // which tells the test where a password was sent.
  void Converse(int client, const std::string& name) {
    // After two seconds without data recv returns -1 and the conversation ends; otherwise a client
    // that keeps its connection open would block the thread and the destructor's join.
    timeval patience{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // MSG_NOSIGNAL turns a write to a client that has hung up into an ignored error; SIGPIPE would
    // end the whole test process.
    auto say = [client](const std::string& line) { (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL); };
    say("220 ready\r\n");
    std::string user, buffer;
    char chunk[512];
    ssize_t got = 0;
    while ((got = ::recv(client, chunk, sizeof chunk, 0)) > 0) {
      // TCP keeps no line borders, so bytes are gathered until a CRLF shows up. "USER a\r\nPA"
      // gives the line "USER a" and leaves "PA" in the buffer for the next chunk.
      buffer.append(chunk, static_cast<size_t>(got));
      size_t end = 0;
      while ((end = buffer.find("\r\n")) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (line.starts_with("USER ")) {
          user = line.substr(5);
          say("331 password please\r\n");
        } else if (line.starts_with("PASS ")) {
          std::lock_guard lock(mu_);
          // Recorded before the 530 goes out: a client that has read the refusal can count on its
          // login being in `logins()`.
          logins_.push_back(name + " " + user + " " + line.substr(5));
          say("530 Login incorrect.\r\n");
        } else {
          // AUTH lands here too, so a client that asks for TLS first is turned down and, if it
          // goes on, sends its password in readable form.
          say("500 not here\r\n");
        }
      }
    }
    ::close(client);
  }

  // Descriptor and "address:port" of each listener; fixed once the constructor has started the
  // thread.
  std::vector<std::pair<int, std::string>> listeners_;
  mutable std::mutex mu_;
  std::vector<std::string> logins_;  // guarded by mu_
  std::jthread serving_;
};

class BackupsFtpTest : public ::testing::Test {
 protected:
  // The FTP servers are members and so already constructed here. Settings, group and token are
  // written before the panel starts.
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

  // Sends the real password along with the destination, so a test may move to another port with a
  // second call without being asked for the password again.
  ApiAnswer Configure(const std::string& path, int port = kFtpPort) {
    return Put("/backups/config", token_,
               {{"backup_to_ftp", true}, {"ftp_server", "127.0.0.1"}, {"ftp_server_port", port},
                {"ftp_user", "anonymous"}, {"ftp_password", kPassword}, {"ftp_path", path}});
  }

  // Declared before `panel_`, so the servers outlive the panel, as members are destroyed in
  // reverse order.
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
  // The mask drops the file type bits. Only the owner may read the file, as it holds the password
  // in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  ASSERT_EQ(tested.status, 200) << tested.raw;
  EXPECT_EQ(tested.data(), "FTP connection successful");

  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name = made.data()["backup_name"];
  const auto local = std::filesystem::file_size(std::string(kPanelDataDir) + "backups/" + name);
  const std::string remote = std::string(kFtpRoot) + "/upload/" + name;
  // An assertion that stops the test, because file_size throws on a missing file.
  ASSERT_TRUE(std::filesystem::exists(remote));
  EXPECT_EQ(std::filesystem::file_size(remote), local);

  // Saving the form back with the mask keeps the stored password.
  ASSERT_EQ(Put("/backups/config", token_, {{"ftp_password", "***"}, {"number_backups", 3}}).status, 200);
  EXPECT_EQ(Post("/backups/test_ftp", token_, Json::object()).status, 200);
  // An anonymous login says little about which password was sent, so the stored file is searched
  // for it.
  EXPECT_THAT(*ReadWholeFile(std::string(kPanelDataDir) + "backups/config"), HasSubstr(kPassword));

  for (const auto& line : PanelLogMessages()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(BackupsFtpTest, TlsIsUsedWhenTheServerOffersIt) {
  // This server refuses a login without TLS.
  ASSERT_EQ(Configure("upload", kTlsFtpPort).status, 200);
  // The settings say nothing about TLS beyond the port, so the panel has to find out from the
  // server that it is offered.
  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 200) << tested.raw;
  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_TRUE(std::filesystem::exists(std::string(kFtpRoot) + "/upload/" + made.data()["backup_name"].get<std::string>()));
}

TEST_F(BackupsFtpTest, FailuresNameTheStepThatFailed) {
  // Saving accepts a folder the server lacks; it comes to light only when the connection is tested
  // or an archive is sent.
  ASSERT_EQ(Configure("missing").status, 200);
  ApiAnswer tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 400);
  EXPECT_EQ(tested.message(), "Error: the directory missing does not exist on the server.");

  // The archive is kept locally when its upload fails.
  ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
  EXPECT_EQ(made.status, 400);
  EXPECT_THAT(made.message(), StartsWith("FTP upload error: "));
  EXPECT_EQ(Get("/backups", token_).data()["backups"].size(), 1u);

  // Port 2131, where this test starts no server: the failure now comes at the connection, before
  // any folder is looked up.
  ASSERT_EQ(Configure("upload", kFtpPort + 10).status, 200);
  tested = Post("/backups/test_ftp", token_, Json::object());
  EXPECT_EQ(tested.status, 400);
  EXPECT_THAT(tested.message(), StartsWith("Error connecting to the server: "));
  for (const auto& line : PanelLogMessages()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(BackupsFtpTest, TheMaskedPasswordIsNeverSentToAnotherServerPortOrUser) {
  constexpr int kRecorderPort = 2131;
  constexpr int kOtherPort = 2132;
  LoginRecorder recorder({{"127.0.0.1", kRecorderPort}, {"127.0.0.2", kRecorderPort}, {"127.0.0.1", kOtherPort}});
  ASSERT_EQ(recorder.listening(), 3u);
  const Json stored = {{"backup_to_ftp", true}, {"ftp_server", "127.0.0.1"}, {"ftp_server_port", kRecorderPort},
                       {"ftp_user", "keeper-ftp"}, {"ftp_password", kPassword}, {"ftp_path", ""}};
  // Built in the form `Converse` records, "address:port user password", so that whole entries can
  // be compared.
  const std::string given_for = "127.0.0.1:" + std::to_string(kRecorderPort) + " keeper-ftp " + kPassword;
  struct Case {
    const char* label;
    Json change;
  };
  const Case cases[] = {
      {"server, mask", {{"ftp_server", "127.0.0.2"}, {"ftp_password", "***"}}},
      {"port, mask", {{"ftp_server_port", kOtherPort}, {"ftp_password", "***"}}},
      {"user, mask", {{"ftp_user", "someone-else"}, {"ftp_password", "***"}}},
      {"server, empty password", {{"ftp_server", "127.0.0.2"}, {"ftp_password", ""}}},
      {"server, password left out", {{"ftp_server", "127.0.0.2"}}},
  };
  for (const Case& test : cases) {
    // Stored anew in each round, real password included, so that a row does not depend on what the
    // one before left behind.
    ASSERT_EQ(Put("/backups/config", token_, stored).status, 200) << test.label;
    Json edit = stored;
    // The real password is taken out first and the row then adds its own, if it has one: the mask,
    // an empty string or, in the last row, no field at all.
    edit.erase("ftp_password");
    edit.update(test.change);
    ApiAnswer answer = Put("/backups/config", token_, edit);
    EXPECT_EQ(answer.status, 400) << test.label;
    EXPECT_EQ(answer.message(), "Enter the password again for the new server") << test.label;
    EXPECT_TRUE(answer.fields().contains("ftp_password")) << test.label << " " << answer.raw;
    // Entries from here on belong to this round's connection test. The edit was refused, so that
    // test may still log in at the stored destination.
    const size_t earlier = recorder.logins().size();
    (void)Post("/backups/test_ftp", token_, Json::object());
    const std::vector<std::string> logins = recorder.logins();
    for (size_t i = earlier; i < logins.size(); ++i) {
      if (const std::string& login = logins[i]; login.find(kPassword) != std::string::npos) {
        EXPECT_EQ(login, given_for) << test.label;
      }
    }
  }
  // The destination it was given for still gets it.
  EXPECT_THAT(recorder.logins(), ::testing::Contains(given_for));
}

}  // namespace
}  // namespace corvatel::testing
