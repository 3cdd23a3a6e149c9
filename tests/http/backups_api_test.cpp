// The backup endpoints of the real binary: an archive made, the networks
// and clients changed and deleted, the archive restored, and the stores and
// the kernel (iptables-save, wg show) found as they were; archives that must
// be refused change nothing; the guards of names and files.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kBackupsPublicAddress[] = "203.0.113.20";

class BackupsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    // No scheduled archive may join the ones a test counts.
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    AddPublicUplink(kBackupsPublicAddress);
    AddGroup("keepers", {"backups:read", "backups:write", "backups:delete", "network:read", "network:write",
                         "network:delete", "client:read", "client:write", "client:delete", "system_config:read",
                         "system_config:write"});
    AddUser({.username = "keeper", .groups = {"keepers"}});
    token_ = AddToken("keeper");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  void AddNetwork(const std::string& name, const std::string& address) {
    ApiAnswer added = Post("/network", token_, {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  void AddClient(const std::string& name, const std::string& network) {
    ApiAnswer added = Post("/client", token_, {{"name", name}, {"network_name", network}});
    ASSERT_EQ(added.status, 200) << added.raw;
  }

  // What the panel keeps and what it put into the kernel, in a form that
  // compares across a reload: counters and generated comments left out.
  static std::string HostState() {
    std::string state = Shell("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'");
    state += Shell("ipset list -n | sort");
    state += Shell("wg show all dump | cut -f1-5 | sort");
    state += Shell("cd " + std::string(kPanelDataDir) + " && find networks clients -type f | sort | xargs cat");
    return state;
  }

  std::string CreateArchive() {
    ApiAnswer made = Post("/backups", token_, {{"statistics", false}});
    EXPECT_EQ(made.status, 200) << made.raw;
    return made.data()["backup_name"].get<std::string>();
  }

  ApiAnswer Restore(const std::string& name) { return Put("/backups/restore", token_, {{"backup_name", name}}); }

  ApiAnswer Upload(const std::string& filename, const std::string& bytes) {
    const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
    return CallApi("POST", "/backups/upload", token_, body, "multipart/form-data; boundary=b0undary");
  }

  HttpAnswer Download(const std::string& name, HttpRequest::HeaderList headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token_);
    return Fetch(kApiConsole, HttpRequest("GET", "/api/v1/backups/" + name, headers));
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(BackupsApiTest, RestoreBringsBackTheStoresAndTheHostState) {
  AddNetwork("office", "10.8.0.0/24");
  AddClient("alice", "office");
  AddClient("bob", "office");
  WaitForStatusOK(token_);
  // The state a start with these stores builds, which a restore's reload
  // builds again.
  ASSERT_EQ(CallApi("PUT", "/system/reload", token_, "{}").status, 200);
  WaitForStatusOK(token_);
  const std::string before = HostState();
  ASSERT_THAT(before, HasSubstr("ZV_office"));
  const std::string archive = CreateArchive();

  AddNetwork("branch", "10.9.0.0/24");
  AddClient("carol", "branch");
  ASSERT_EQ(Delete("/client/bob", token_).status, 200);
  ApiAnswer edited = Put("/network/office", token_, {{"description", "changed"}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  WaitForStatusOK(token_);
  ASSERT_NE(HostState(), before);

  ApiAnswer restored = Restore(archive);
  ASSERT_EQ(restored.status, 200) << restored.raw;
  EXPECT_EQ(restored.data(), "success");
  WaitForStatusOK(token_);
  EXPECT_EQ(HostState(), before);
  EXPECT_TRUE(Get("/network/office", token_).status == 200);
  EXPECT_EQ(Get("/network/branch", token_).status, 404);
}

TEST_F(BackupsApiTest, RefusedArchivesChangeNothing) {
  AddNetwork("office", "10.8.0.0/24");
  AddClient("alice", "office");
  WaitForStatusOK(token_);
  const std::string before = HostState();
  auto good = ReadWholeFile(std::string(kPanelDataDir) + "backups/" + CreateArchive());
  ASSERT_TRUE(good);
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
  };
  // A cut-off archive does not open: it is refused at the upload already.
  ApiAnswer truncated = Upload("refused.zip", good->substr(0, good->size() - 40));
  EXPECT_EQ(truncated.status, 400) << truncated.raw;
  EXPECT_EQ(truncated.message(), "Invalid file");
  const Case cases[] = {
      {"climbing entry", MakeZip({{"../../etc/cron.d/x", "x"}, {"files_list.txt", "../../etc/cron.d/x\n"}}),
       "Invalid file path in archive: ../../etc/cron.d/x"},
      {"list that does not match",
       MakeZip({{"networks/office/office", "{}"}, {"files_list.txt", "networks/other/other\n"}}),
       "The list of files does not match the files in the archive"},
      {"accounts from outside", MakeZip({{"users/mallory", "{}"}, {"files_list.txt", "users/mallory\n"}}),
       "Restoring users, groups, api_tokens or ssl needs full permissions"},
  };
  for (const Case& test : cases) {
    ASSERT_EQ(Upload("refused.zip", test.bytes).status, 200) << test.label;
    ApiAnswer answer = Restore("refused.zip");
    EXPECT_EQ(answer.status, 400) << test.label;
    EXPECT_THAT(answer.message(), StartsWith(test.message)) << test.label;
    EXPECT_EQ(Get("/system/status", token_).data()["status"], "OK") << test.label;
    EXPECT_EQ(HostState(), before) << test.label;
  }
}

TEST_F(BackupsApiTest, NamesFilesAndSettingsAreGuarded) {
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/backups/x..zip", std::nullopt, 400, "Invalid filename"},
      {"GET", "/backups/notes.txt", std::nullopt, 400, "Invalid file format"},
      {"GET", "/backups/missing.zip", std::nullopt, 404, "Backup file not found"},
      {"DELETE", "/backups/notes.txt", "", 400, "Invalid file format"},
      {"DELETE", "/backups/missing.zip", "", 400, "There is no backup with this name"},
      {"DELETE", "/backups/a..zip", "", 400, "Invalid backup name"},
      {"PUT", "/backups/restore", R"({"backup_name":"../x.zip"})", 400, "Invalid backup name"},
      {"PUT", "/backups/restore", R"({"backup_name":"a/b.zip"})", 400, "Invalid backup name"},
      {"PUT", "/backups/restore", R"({"backup_name":"missing.zip"})", 400, "There is no backup with this name"},
      {"POST", "/backups/test_ftp", R"({"backup_to_ftp":true})", 400, "Backup to FTP not enabled"},
      {"PUT", "/backups/config", R"({"every_day_hour":24})", 400,
       "In the daily schedule, the hour parameter must be between 0 and 23"},
  };
  for (const Case& test : cases) {
    ApiAnswer answer = CallApi(test.method, test.target, token_, test.body);
    EXPECT_EQ(answer.status, test.status) << test.method << " " << test.target << " " << answer.raw;
    EXPECT_EQ(answer.message(), test.message) << test.method << " " << test.target;
  }
  EXPECT_EQ(Upload("archive.ZIP", "x").message(), "Invalid file type. Only zip files are allowed.");
  EXPECT_EQ(Get("/backups/config", token_).data()["every_day_hour"], 0);
  EXPECT_EQ(Get("/backups", token_).data(), Json::parse(R"({"backups":[]})"));
}

TEST_F(BackupsApiTest, ArchivesAreListedDownloadedInRangesAndDeleted) {
  ApiAnswer made = Post("/backups", token_, {{"statistics", true}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name = made.data()["backup_name"];
  EXPECT_THAT(name, ::testing::EndsWith(".zip"));
  EXPECT_EQ(Get("/backups", token_).data()["backups"][0], made.data());

  const std::string bytes = *ReadWholeFile(std::string(kPanelDataDir) + "backups/" + name);
  HttpAnswer whole = Download(name);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("Content-Disposition"), "attachment; filename=" + name);
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");
  HttpAnswer part = Download(name, {{"Range", "bytes=2-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(2, 8));
  EXPECT_EQ(Download(name, {{"If-Modified-Since", whole.Header("Last-Modified")}}).status, 304);

  ApiAnswer deleted = Delete("/backups/" + name, token_);
  EXPECT_EQ(deleted.data(), "deleted");
  EXPECT_EQ(Download(name).status, 404);
}

}  // namespace
}  // namespace corvatel::testing
