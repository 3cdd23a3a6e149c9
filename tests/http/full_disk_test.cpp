// Changes through the API while the data folder's disk is full: each one
// answers 500 "Could not save …" and changes nothing the panel shows, so
// that what it shows is what a restart reads back. And changes while the
// disk of the OpenVPN servers' files (/etc/openvpn) or of named's files
// (/etc/bind) is full: the records are stored, but the answer is 500
// "Saved, but could not apply …" naming the file, the server that could not get its
// files stays stopped, and the audit names what the host lacks.
//
// Each full folder is a small tmpfs of its own, filled up with a spare file
// once the panel has loaded.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFiller[] = "/usr/local/corvatel/filler";
constexpr char kOpenVpnDir[] = "/etc/openvpn";
constexpr char kOpenVpnFiller[] = "/etc/openvpn/filler";
constexpr char kBindDir[] = "/etc/bind";
constexpr char kBindFiller[] = "/etc/bind/filler";
constexpr char kBindSaved[] = "/tmp/bind-saved";

// Writes the filler until the disk refuses more.
void FillDisk(const char* filler = kFiller) {
  std::FILE* file = std::fopen(filler, "w");
  ASSERT_NE(file, nullptr);
  const std::string block(64 << 10, 'x');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  std::fclose(file);
  std::FILE* more = std::fopen(filler, "a");
  ASSERT_NE(more, nullptr);
  while (std::fputc('x', more) != EOF && std::fflush(more) == 0) {
  }
  std::fclose(more);
}

// The failed entries of a fresh audit (or fix, as `mode` says), as
// "network/client: description".
std::vector<std::string> RunAudit(const std::string& token, const std::string& mode = "audit") {
  EXPECT_EQ(Post("/integrity/" + mode, token, Json::object()).status, 200);
  Json last;
  for (int i = 0; i < 600; ++i) {
    Json status = Get("/integrity/status", token).data();
    last = status["last"];
    if (status["running"] == false && last["mode"] == mode) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> failed;
  for (const Json& entry : last["entries"]) {
    if (entry["status"] != "failed") continue;
    failed.push_back(entry.value("network", "") + "/" + entry.value("client", "") + ": " +
                     entry["description"].get<std::string>());
  }
  return failed;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    std::filesystem::create_directories(kPanelDataDir);
    ASSERT_EQ(::mount("tmpfs", kPanelDataDir, "tmpfs", 0, "size=4m"), 0) << errno;
    AddPublicUplink("203.0.113.10");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
    ApiAnswer network = Post("/network", token_, {{"name", "office"}, {"address", "10.8.0.0/24"}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    ApiAnswer client = Post("/client", token_, {{"network_name", "office"}, {"name", "laptop"}});
    ASSERT_EQ(client.status, 200) << client.raw;
    ApiAnswer upstream = Post("/upstream/wg", token_, Upstream("far"));
    ASSERT_EQ(upstream.status, 200) << upstream.raw;
  }

  // A disabled upstream: storing it starts no tunnel. Each holds a key pair
  // of its own, as the panel requires.
  static Json Upstream(const std::string& name, const std::string& address = "10.200.0.2/24") {
    return {{"name", name},
            {"endpoint", "198.51.100.2:51820"},
            {"public_key", "mF6Qh0mW1U1yFdoWZ5Q4xXh7uE6pB8V6t2f5Vq2JxUM="},
            {"private_key", name == "far" ? "uK1e0H2n3Yv8cQ0yA8s7mXQ2lJ3c5kB4tVd6pR1fN0k="
                                          : "wK1e0H2n3Yv8cQ0yA8s7mXQ2lJ3c5kB4tVd6pR1fN0k="},
            {"address", address},
            {"enabled", false}};
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
    ::umount(kPanelDataDir);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(FullDiskTest, AChangeThatCannotBeWrittenIsNotMade) {
  const Json office = Get("/network/office", token_).data();
  const Json laptop = Get("/client/laptop", token_).data();
  const Json settings = Get("/system/config", token_).data();
  const Json postRules = Get("/firewall/rules/post", token_).data();
  const Json far = Get("/upstream/wg/far", token_).data();
  ApiAnswer archive = Post("/backups", token_, {{"statistics", false}});
  ASSERT_EQ(archive.status, 200) << archive.raw;
  FillDisk();

  struct Case {
    const char* name;
    ApiAnswer answer;
  };
  const Case cases[] = {
      {"network edit", Put("/network/office", token_, {{"dns_1", "9.9.9.9"}})},
      {"network route", Post("/network/office/route", token_, {{"destination", "192.168.50.0/24"}})},
      {"client add", Post("/client", token_, {{"network_name", "office"}, {"name", "phone"}})},
      {"client edit", Put("/client/laptop", token_, {{"b_download", "50"}})},
      {"permission group",
       Post("/permission_groups", token_, {{"name", "readers"}, {"permissions", {"network:read"}}})},
      {"panel user",
       Post("/system_users", token_, {{"username", "bob"}, {"password", "secret123"}, {"email", "bob@example.com"}})},
      {"system settings", Put("/system/config", token_, {{"panel_title", "Changed"}})},
      {"global firewall rule", Post("/firewall/rules/post", token_,
                                    {{"name", "web"},
                                     {"chain", "FORWARD"},
                                     {"action", "ACCEPT"},
                                     {"protocol", "TCP"},
                                     {"s_ip", "0.0.0.0/0"},
                                     {"d_ip", ""},
                                     {"s_port", "0"},
                                     {"d_port", "80"}})},
      {"upstream add", Post("/upstream/wg", token_, Upstream("near"))},
      {"upstream edit", Put("/upstream/wg/far", token_, Upstream("far", "10.201.0.2/24"))},
      {"backup create", Post("/backups", token_, {{"statistics", false}})},
      {"backup restore", Put("/backups/restore", token_, {{"backup_name", archive.data()["backup_name"]}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 500) << c.name << ": " << c.answer.raw;
    EXPECT_THAT(c.answer.message(), StartsWith("Could not save ")) << c.name;
  }

  WaitForStatusOK(token_);
  EXPECT_EQ(Get("/network/office", token_).data(), office);
  EXPECT_EQ(Get("/client/laptop", token_).data(), laptop);
  EXPECT_EQ(Get("/client/phone", token_).status, 404);
  EXPECT_EQ(Get("/permission_groups/readers", token_).status, 404);
  EXPECT_EQ(Get("/system_users/bob", token_).status, 404);
  EXPECT_EQ(Get("/system/config", token_).data(), settings);
  EXPECT_EQ(Get("/firewall/rules/post", token_).data(), postRules);
  EXPECT_EQ(Get("/upstream/wg/far", token_).data(), far);
  EXPECT_EQ(Get("/upstream/wg/near", token_).status, 404);

  // With room again, the same change is made.
  std::filesystem::remove(kFiller);
  EXPECT_EQ(Put("/client/laptop", token_, {{"b_download", "50"}}).status, 200);
  EXPECT_EQ(Get("/client/laptop", token_).data()["b_download"], "50");
}

class FullOpenVpnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    PrepareHost({});
    std::filesystem::create_directories(kPanelDataDir);
    ASSERT_EQ(::mount("tmpfs", kPanelDataDir, "tmpfs", 0, "size=8m"), 0) << errno;
    std::filesystem::create_directories(kOpenVpnDir);
    ASSERT_EQ(::mount("tmpfs", kOpenVpnDir, "tmpfs", 0, "size=1m"), 0) << errno;
    AddPublicUplink("203.0.113.10");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
    for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
             {"/openvpn/generate_ca", {{"ca_common_name", "Test CA"}, {"ca_country_name", "DE"}}},
             {"/openvpn/generate_server", {{"server_common_name", "vpn.test"}}},
             {"/openvpn/generate_dh", Json::object()},
             {"/openvpn/generate_ta", Json::object()},
             {"/openvpn", {{"enabled", true}}}}) {
      ApiAnswer made = Put(target, token_, body);
      ASSERT_EQ(made.status, 200) << target << " " << made.raw;
      WaitForStatusOK(token_);
    }
    ApiAnswer network = Post("/network", token_, OpenVpnNetwork("office", "10.9.0.0/24"));
    ASSERT_EQ(network.status, 200) << network.raw;
  }

  void TearDown() override {
    panel_.reset();
    ::system("pkill -9 openvpn");
    ClearVpnHostState();
    ::umount(kOpenVpnDir);
    ::umount(kPanelDataDir);
  }

  static Json OpenVpnNetwork(const std::string& name, const std::string& address) {
    return {{"name", name}, {"address", address}, {"openvpn", {{"enabled", true}}}};
  }

  std::vector<std::string> AuditFailures() const { return RunAudit(token_); }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(FullOpenVpnDiskTest, ChangesWhoseServerFilesCannotBeWrittenAnswerAnErrorAndTheAuditSaysWhat) {
  FillDisk(kOpenVpnFiller);

  ApiAnswer client = Post("/client", token_, {{"network_name", "office"}, {"name", "laptop"}});
  EXPECT_EQ(client.status, 500) << client.raw;
  EXPECT_THAT(client.message(), StartsWith("Saved, but could not apply the client laptop: "));
  EXPECT_THAT(client.message(), HasSubstr("/etc/openvpn/corvatel/"));

  ApiAnswer network = Post("/network", token_, OpenVpnNetwork("branch", "10.10.0.0/24"));
  EXPECT_EQ(network.status, 500) << network.raw;
  EXPECT_THAT(network.message(), StartsWith("Saved, but could not apply the network branch: "));
  EXPECT_THAT(network.message(), HasSubstr("/etc/openvpn/corvatel/"));
  WaitForStatusOK(token_);

  // Both are stored, and reported as not applied: the audit names the
  // server that does not run and the client missing from its files.
  EXPECT_EQ(Get("/client/laptop", token_).status, 200);
  EXPECT_EQ(Get("/network/branch", token_).status, 200);
  const std::vector<std::string> failed = AuditFailures();
  EXPECT_THAT(failed, ::testing::Contains("branch/: OpenVPN server of branch is running"));
  EXPECT_THAT(failed, ::testing::Contains("office/laptop: Password line of laptop is present"));
  EXPECT_THAT(failed, ::testing::Not(::testing::Contains("office/: OpenVPN server of office is running")));

  // With room again, a change of the client writes the files, and the
  // audit has nothing to say about it.
  std::filesystem::remove(kOpenVpnFiller);
  EXPECT_EQ(Put("/client/laptop", token_, {{"b_download", "50"}}).status, 200);
  EXPECT_THAT(AuditFailures(),
              ::testing::Not(::testing::Contains("office/laptop: Password line of laptop is present")));
}

// An edit is answered before its apply step runs. One whose server files
// cannot be written ends its step all the same: the status is "OK" again,
// the log says what did not apply, the audit names the server that does
// not run, and the next change is taken.
TEST_F(FullOpenVpnDiskTest, AnEditWhoseServerFilesCannotBeWrittenEndsItsApplyStep) {
  FillDisk(kOpenVpnFiller);

  ApiAnswer edited = Put("/network/office", token_, {{"openvpn", {{"enabled", true}, {"port", 1195}}}});
  EXPECT_EQ(edited.status, 200) << edited.raw;
  WaitForStatusOK(token_);
  EXPECT_TRUE(panel_->WaitForLog("Network Edit: office not applied: "));
  EXPECT_THAT(AuditFailures(), ::testing::Contains("office/: OpenVPN server of office is running"));

  std::filesystem::remove(kOpenVpnFiller);
  ApiAnswer client = Post("/client", token_, {{"network_name", "office"}, {"name", "laptop"}});
  EXPECT_EQ(client.status, 200) << client.raw;
}

// The certificate authority lives in the data folder: a certificate that
// cannot be written there answers as any change that could not be saved.
TEST_F(FullOpenVpnDiskTest, ACertificateRegenerateOnAFullDataDiskCouldNotSave) {
  ApiAnswer client = Post("/client", token_, {{"network_name", "office"}, {"name", "laptop"}});
  ASSERT_EQ(client.status, 200) << client.raw;
  FillDisk();

  ApiAnswer renewed = Put("/client/laptop/openvpn/regenerate", token_, Json::object());
  EXPECT_EQ(renewed.status, 500) << renewed.raw;
  EXPECT_THAT(renewed.message(), StartsWith("Could not save the OpenVPN certificate of laptop: "));
}

// named's folder on a small disk of its own, with the files it had.
class FullBindDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    PrepareHost({});
    fs::remove_all(kBindSaved);
    fs::create_directories(kBindDir);
    fs::copy(kBindDir, kBindSaved, fs::copy_options::recursive);
    ASSERT_EQ(::mount("tmpfs", kBindDir, "tmpfs", 0, "size=256k"), 0) << errno;
    fs::copy(kBindSaved, kBindDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    AddPublicUplink("203.0.113.10");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
    ::umount(kBindDir);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(FullBindDiskTest, DnsChangesThatNamedsFilesCannotTakeAnswerAnError) {
  const auto options = ReadWholeFile("/etc/bind/named.conf.options");
  ASSERT_TRUE(options.ok());
  FillDisk(kBindFiller);

  ApiAnswer settings = Put("/dns", token_, {{"forwarders_1", "9.9.9.9"}});
  EXPECT_EQ(settings.status, 500) << settings.raw;
  EXPECT_THAT(settings.message(), StartsWith("Saved, but could not apply the DNS settings: cannot write /etc/bind/"));
  ApiAnswer record = Post("/dns/records", token_, {{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.7"}});
  EXPECT_EQ(record.status, 500) << record.raw;
  EXPECT_THAT(record.message(), StartsWith("Saved, but could not apply the DNS settings: cannot write /etc/bind/"));

  // named's files are as they were; the answers said so.
  EXPECT_EQ(*ReadWholeFile("/etc/bind/named.conf.options"), *options);
  EXPECT_FALSE(std::filesystem::exists("/etc/bind/db.rpz.corvatel"));
}

// A network add whose prefix named's access list could not take: the
// network is stored, the answer says it was not applied (its clients'
// queries would be refused), the audit names the list, and once there is
// room a fix writes it.
TEST_F(FullBindDiskTest, ANetworkAddWhoseAccessListCannotBeWrittenAnswersAnError) {
  ApiAnswer enabled = Put("/dns", token_, {{"enabled", true}});
  ASSERT_EQ(enabled.status, 200) << enabled.raw;
  FillDisk(kBindFiller);

  ApiAnswer network = Post("/network", token_, {{"name", "office"}, {"address", "10.8.0.0/24"}});
  EXPECT_EQ(network.status, 500) << network.raw;
  EXPECT_THAT(network.message(), StartsWith("Saved, but could not apply the network office: cannot write /etc/bind/"));
  EXPECT_EQ(Get("/network/office", token_).status, 200);
  EXPECT_THAT(ReadWholeFile("/etc/bind/named.conf.options").value(), Not(HasSubstr("10.8.0.0/24")));
  EXPECT_THAT(RunAudit(token_), ::testing::Contains("/: DNS access list names the VPN networks"));

  std::filesystem::remove(kBindFiller);
  EXPECT_THAT(RunAudit(token_, "fix"), ::testing::IsEmpty());
  EXPECT_THAT(ReadWholeFile("/etc/bind/named.conf.options").value(), HasSubstr("\t10.8.0.0/24;\n"));
}

}  // namespace
}  // namespace corvatel::testing
