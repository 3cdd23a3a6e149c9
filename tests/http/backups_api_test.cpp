// The backup endpoints of the real binary: an archive made, the networks
// and clients changed and deleted, the archive restored, and the stores and
// the kernel (iptables-save, wg show) found as they were; archives that must
// be refused change nothing; the guards of names and files.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/backups/archive_reader.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kBackupsPublicAddress[] = "203.0.113.20";

// The bytes the process `pid` has written so far, to files and sockets.
uint64_t WrittenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no write count of process " << pid;
  return 0;
}

class BackupsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    PrepareHost({});
    // No scheduled archive may join the ones a test counts.
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    AddPublicUplink(kBackupsPublicAddress);
    AddGroup("keepers", {"backups:read", "backups:write", "backups:delete", "network:read", "network:write",
                         "network:delete", "client:read", "client:write", "client:delete", "system_config:read",
                         "system_config:write"});
    AddUser({.username = "keeper", .groups = {"keepers"}});
    token_ = AddToken("keeper");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    admin_ = AddToken("alice");
    // The built-in group, as the first start makes it.
    AddUser({.username = "oper", .groups = {"operator"}});
    operator_ = AddToken("oper");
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
    return UploadArchive(token_, filename, bytes);
  }

  HttpAnswer Download(const std::string& name, HttpRequest::HeaderList headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token_);
    return Fetch(kApiConsole, HttpRequest("GET", "/api/v1/backups/" + name, headers));
  }

  static ZipEntries EntriesOf(const std::string& name) { return ArchiveEntries(name); }

  // A current-layout archive of `entries`, with its file list; an entry
  // named in `unixModes` records that mode and kind.
  static std::string Pack(ZipEntries entries, const std::map<std::string, uint32_t>& unixModes = {}) {
    std::string list;
    for (const auto& [name, content] : entries) list += name + "\n";
    entries.emplace_back(kArchiveFilesList, list);
    return MakeZip(entries, unixModes);
  }

  // `made` with the entries of `extra` in place of those of the same name,
  // or added.
  static ZipEntries With(const ZipEntries& made, const ZipEntries& extra) {
    ZipEntries entries;
    for (const auto& entry : made) {
      const bool replaced =
          std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == entry.first; });
      if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // Every record file and the host state; the archives, the traffic
  // statistics and the tokens' last uses change on their own.
  static std::string RecordsAndHost() {
    return Shell("cd " + std::string(kPanelDataDir) +
                 " && find . -type f ! -path './backups/*' ! -path '*/statistics/*' ! -path './api_tokens/*'"
                 " | sort | xargs md5sum") +
           HostState();
  }

  // An archive a restore must refuse (or take only in part), who restores
  // it, and the answer.
  struct HostileArchive {
    const char* label;
    std::string bytes;
    const std::string& caller;
    int status;
    std::string message;  // its start
  };

  // Uploads and restores each archive as its caller: the answer is the
  // row's, shows no internal field suffix, and comes before anything large
  // was unpacked, let alone written; the records and the host are as they
  // were.
  template <size_t N>
  void RestoreEach(const HostileArchive (&cases)[N]) {
    const std::string before = RecordsAndHost();
    int round = 0;
    for (const HostileArchive& test : cases) {
      const std::string name = "hostile-" + std::to_string(++round) + ".zip";
      ASSERT_EQ(Upload(name, test.bytes).status, 200) << test.label;
      const uint64_t written = WrittenBytes(panel_->pid());
      ApiAnswer answer = Put("/backups/restore", test.caller, {{"backup_name", name}});
      EXPECT_EQ(answer.status, test.status) << test.label << ": " << answer.raw;
      EXPECT_THAT(answer.message(), StartsWith(test.message)) << test.label;
      EXPECT_THAT(answer.message(), Not(HasSubstr("|"))) << test.label;
      EXPECT_LT(WrittenBytes(panel_->pid()) - written, 1u << 20) << test.label;
      WaitForStatusOK(admin_);
      EXPECT_EQ(RecordsAndHost(), before) << test.label;
    }
  }

  std::string token_;
  std::string admin_;
  std::string operator_;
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
    int status = 400;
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
       "Restoring this archive needs rights you do not hold: users (*)", 403},
  };
  int round = 0;
  for (const Case& test : cases) {
    const std::string name = "refused-" + std::to_string(++round) + ".zip";
    ASSERT_EQ(Upload(name, test.bytes).status, 200) << test.label;
    ApiAnswer answer = Restore(name);
    EXPECT_EQ(answer.status, test.status) << test.label;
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

TEST_F(BackupsApiTest, HostileArchivesChangeNothingTheCallerMayNotChange) {
  SwitchOpenVpnOn(admin_, "Test CA", "vpn.test");
  ASSERT_EQ(Post("/network", admin_, {{"name", "tunnel"}, {"address", "10.9.0.0/24"}, {"openvpn", {{"enabled", true}}}})
                .status,
            200);
  WaitForStatusOK(admin_);
  AddClient("carol", "tunnel");
  ApiAnswer link = Post("/client/carol/otl", admin_, Json::object());
  ASSERT_EQ(link.status, 200) << link.raw;
  const std::string key = link.data();
  ASSERT_EQ(CallApi("PUT", "/system/reload", admin_, "{}").status, 200);
  WaitForStatusOK(admin_);
  const std::string archive = CreateArchive();
  const ZipEntries made = EntriesOf(archive);

  const std::string planted(80, 'a');
  const auto with = [&made](const ZipEntries& extra) { return Pack(With(made, extra)); };
  std::string plantedList = *ReadWholeFile(std::string(kPanelDataDir) + "otl/list");
  plantedList.replace(plantedList.find(key), key.size(), planted);
  const HostileArchive cases[] = {
      {"a vars file, run by easy-rsa as root", with({{"openvpn/pki/vars", "id > /tmp/planted-by-vars\n"}}), operator_,
       200, ""},
      {"openssl settings and certificate types for easy-rsa",
       with({{"openvpn/pki/openssl-easyrsa.cnf", "[ ca\n"}, {"openvpn/pki/x509-types/client", "[ broken\n"}}),
       operator_, 200, ""},
      {"a planted one-time link", with({{"otl/list", plantedList}}), operator_, 200, ""},
      {"the link page's HTML, without otl:write",
       with({{"otl/config", R"({"title":"Welcome","html":"<script>steal()</script>"})"}}), token_, 403,
       "Restoring this archive needs rights you do not hold: one-time links (otl:write)"},
      {"system settings, without system_config:write", with({{"system/system.conf", R"({"panel_title":"Mine"})"}}),
       operator_, 403, "Restoring this archive needs rights you do not hold: system settings (system_config:write)"},
      {"the administrator's account, without *", with({{"users/admin", "{}"}}), operator_, 403,
       "Restoring this archive needs rights you do not hold: users (*)"},
      {"the administrator's account emptied, by an administrator", with({{"users/admin", "{}"}}), admin_, 400,
       "users/admin: "},
      {"system settings the API refuses", with({{"system/system.conf", R"({"max_login_attempts":100000})"}}), token_,
       400, "system/system.conf: "},
      {"a network without an address", with({{"networks/a/a", "{}"}}), admin_, 400, "networks/a/a: "},
  };
  RestoreEach(cases);
  EXPECT_THAT(Fetch(kApiConsole, HttpRequest("GET", "/otl/" + planted)).body, HasSubstr("Link Expired"));
  EXPECT_THAT(Fetch(kApiConsole, HttpRequest("GET", "/otl/" + key)).body, Not(HasSubstr("Link Expired")));

  // An upload never replaces an archive, whoever may delete it.
  const auto kept = ReadWholeFile(std::string(kPanelDataDir) + "backups/" + archive);
  ApiAnswer clash = Upload(archive, with({{"system/system.conf", "{}"}}));
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.message(), "A backup with this name exists");
  EXPECT_EQ(ReadWholeFile(std::string(kPanelDataDir) + "backups/" + archive).value(), kept.value());

  // easy-rsa runs with its own settings, whatever lies in the PKI folder:
  // the next certificate is issued and nothing planted runs.
  WriteDataFile("openvpn/pki/vars", "id > /tmp/planted-by-vars\n");
  AddClient("dave", "tunnel");
  EXPECT_EQ(Get("/openvpn/client_profile/dave", admin_).status, 200);
  EXPECT_FALSE(std::filesystem::exists("/tmp/planted-by-vars"));
}

// A record file of the data folder, as JSON.
Json DataRecord(const std::string& relative) {
  return Json::parse(*ReadWholeFile(std::string(kPanelDataDir) + relative));
}

TEST_F(BackupsApiTest, ArchivesHoldingWhatTheApiRefusesChangeNothing) {
  AddNetwork("office", "10.8.0.0/24");
  AddClient("alice", "office");
  ASSERT_EQ(CallApi("PUT", "/system/reload", admin_, "{}").status, 200);
  WaitForStatusOK(admin_);
  const ZipEntries made = EntriesOf(CreateArchive());
  // Archives never carry the accounts; these rows bring the live ones, each
  // with a password hash (the test's users log in by token only).
  const std::string salt_and_hash(53, 'a');
  const std::string hash = "$2b$12$" + salt_and_hash;
  const std::string costly = "$2b$31$" + salt_and_hash;
  ZipEntries users;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(kPanelDataDir) + "users")) {
    Json record = Json::parse(*ReadWholeFile(entry.path()));
    record["password"] = hash;
    users.emplace_back("users/" + entry.path().filename().string(), record.dump());
  }
  const auto network = [](const std::string& key, const std::string& value) {
    Json office = DataRecord("networks/office/office");
    office[key] = value;
    return ZipEntries{{"networks/office/office", office.dump()}};
  };
  const auto user = [&users](const std::string& name, const std::string& password) {
    Json alice = DataRecord("users/alice");
    alice["password"] = password;
    alice["username"] = name;
    return With(users, {{"users/" + name, alice.dump()}});
  };
  // Letters that do not pack much tighter than text does.
  std::string description(2 << 20, 'a');
  uint32_t seed = 1;
  for (char& c : description) c = static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
  // Zeros pack some 1000 to 1: 260 MiB of them in a quarter of a MiB.
  ZipEntries zeros = With(made, {{"dns/config", ""}});
  zeros.back().second.assign(130u << 20, '\0');
  zeros.emplace_back("dns/adblock/zeros.txt", zeros.back().second);
  const std::string bomb = Pack(std::move(zeros));

  const HostileArchive cases[] = {
      {"an upstream the API refuses", Pack(With(made, network("upstream", "1.2.3.4; touch /tmp/planted-by-upstream"))),
       admin_, 400, "networks/office/office: Selected upstream is not available (upstream)"},
      {"a user name that differs from another only in case", Pack(With(made, user("Alice", hash))), admin_, 400,
       "users/Alice: Invalid username"},
      {"a password hash of cost 31", Pack(With(made, user("alice", costly))), admin_, 400,
       "users/alice: Password hash cost must be between 4 and 12 (password)"},
      {"a description of 2 MB", Pack(With(made, network("description", description))), admin_, 400,
       "networks/office/office: larger than 256 KiB, the most the API takes in one request"},
      {"a file the firewall store does not keep", Pack(With(made, {{"firewall/evil.sh", "id > /tmp/planted\n"}})),
       admin_, 400, "firewall/evil.sh: the panel keeps no such file"},
      {"a file beside a network's record", Pack(With(made, {{"networks/office/extra", "{}"}})), admin_, 400,
       "networks/office/extra: the panel keeps no such file"},
      {"a link in place of a record",
       Pack(With(made, {{"firewall/config", "/etc/shadow"}}), {{"firewall/config", S_IFLNK | 0777}}), admin_, 400,
       "firewall/config: not a regular file"},
      {"an ad-block list, which is downloaded again", Pack(With(made, {{"dns/adblock/planted.txt", "evil.test\n"}})),
       admin_, 200, ""},
      {"a zip bomb, without the DNS right", bomb, token_, 403,
       "Restoring this archive needs rights you do not hold: DNS (dns:write)"},
      {"a zip bomb, by an administrator", bomb, admin_, 400,
       "The archive unpacks to more than 256 MiB, the most a restore takes"},
  };
  RestoreEach(cases);
  EXPECT_FALSE(std::filesystem::exists("/tmp/planted-by-upstream"));
}

// What the stores hold after a restore is what the archive holds, also
// after a reload and a restart: nothing the process held before the swap
// (a token's last use, the rule lists of a file the archive lacks) is
// written back.
TEST_F(BackupsApiTest, ARestoredStoreHoldsWhatTheArchiveHoldsNotWhatMemoryHeld) {
  ZipEntries entries = EntriesOf(CreateArchive());
  std::erase_if(entries, [](const auto& entry) { return entry.first == "firewall/rules"; });
  ASSERT_EQ(Upload("without-rules.zip", Pack(entries)).status, 200);
  ApiAnswer rule = Post("/firewall/rules/post", admin_,
                        {{"name", "web"}, {"chain", "FORWARD"}, {"action", "ACCEPT"}, {"protocol", "TCP"},
                         {"s_ip", "0.0.0.0/0"}, {"d_ip", ""}, {"s_port", "0"}, {"d_port", "80"}});
  ASSERT_EQ(rule.status, 200) << rule.raw;
  ApiAnswer made = Post("/api_tokens", admin_, {{"username", "alice"}, {"name", "later"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string later = made.data()["token"].get<std::string>();
  // A use whose stamp is held in memory, not yet in the token's file.
  ASSERT_EQ(Get("/system/status", later).status, 200);

  ApiAnswer restored = Put("/backups/restore", admin_, {{"backup_name", "without-rules.zip"}});
  ASSERT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(admin_);
  const auto expectArchiveState = [&](const std::string& when) {
    EXPECT_EQ(Get("/system/status", later).status, 401) << when;
    const Json tokens = Get("/api_tokens", admin_).data();
    EXPECT_FALSE(std::any_of(tokens.begin(), tokens.end(), [](const Json& t) { return t.value("name", "") == "later"; }))
        << when;
    EXPECT_THAT(Get("/firewall/rules/post", admin_).raw, Not(HasSubstr("\"web\""))) << when;
  };
  expectArchiveState("after the restore");
  ASSERT_EQ(CallApi("PUT", "/system/reload", admin_, "{}").status, 200);
  WaitForStatusOK(admin_);
  expectArchiveState("after a reload");
  panel_.reset();
  StartPanel(panel_, admin_);
  expectArchiveState("after a restart");
}

// Edits of settings stores sent over and over while a restore runs: each
// one lands before the swap (and the restore replaces it) or edits the
// restored settings; none writes back what the panel held before the
// restore. The reload reads these stores late among its steps, so an edit
// that copied them from memory after the swap would stick. The firewall
// settings are applied by each edit, the one-time links' page settings only
// stored.
TEST_F(BackupsApiTest, SettingsEditsDuringARestoreEditTheRestoredValues) {
  struct Row {
    std::string path;
    Json changed;  // before the archive is restored: it holds another value
    Json edit;     // sent while the restore runs
  };
  const std::vector<Row> rows = {
      {"/firewall/conf", {{"policy_forward", "DROP"}}, {{"ip_forward_ipv6", true}}},
      {"/otl/config", {{"title", "Before the restore"}}, {{"lifetime", "3"}}},
  };
  std::vector<Json> archived;
  for (const Row& row : rows) {
    archived.push_back(Get(row.path, admin_).data());
    for (const Json* body : {&row.changed, &row.edit}) {
      ASSERT_NE(archived.back()[body->begin().key()], body->begin().value()) << row.path;
    }
  }
  const std::string archive = CreateArchive();
  for (const Row& row : rows) ASSERT_EQ(Put(row.path, admin_, row.changed).status, 200) << row.path;

  std::atomic<bool> answered{false};
  std::atomic<bool> loaded{false};
  std::vector<std::thread> editors;
  for (const Row& row : rows) {
    editors.emplace_back([&] {
      // Until the reload has ended, and once at least after the restore's
      // answer: an edit the restore may not lose.
      bool sentAfterAnswer = false;
      while (!loaded || !sentAfterAnswer) {
        const bool late = answered;
        ApiAnswer answer = Put(row.path, admin_, row.edit);
        EXPECT_EQ(answer.status, 200) << row.path << ": " << answer.raw;
        sentAfterAnswer = sentAfterAnswer || late;
      }
    });
  }
  ApiAnswer restored = Put("/backups/restore", admin_, {{"backup_name", archive}});
  answered = true;
  WaitForStatusOK(admin_);
  loaded = true;
  for (auto& editor : editors) editor.join();
  ASSERT_EQ(restored.status, 200) << restored.raw;

  for (size_t i = 0; i < rows.size(); ++i) {
    const Json now = Get(rows[i].path, admin_).data();
    Json expected = archived[i];
    expected.update(rows[i].edit);
    EXPECT_EQ(now, expected) << rows[i].path;
  }
}

TEST_F(BackupsApiTest, AnOperatorRestoresItsOwnUnchangedArchive) {
  AddNetwork("office", "10.8.0.0/24");
  AddClient("alice", "office");
  ASSERT_EQ(CallApi("PUT", "/system/reload", admin_, "{}").status, 200);
  WaitForStatusOK(admin_);
  const std::string archive = CreateArchive();
  const std::string before = RecordsAndHost();
  // Every store the archive holds, the system settings and the groups
  // among them, is as it was: restoring it needs no right beyond the
  // operator's.
  ApiAnswer restored = Put("/backups/restore", operator_, {{"backup_name", archive}});
  ASSERT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(admin_);
  EXPECT_EQ(RecordsAndHost(), before);
}

}  // namespace
}  // namespace corvatel::testing
