// Restores into a data folder of the test's own: what an archive may bring,
// what is refused with nothing changed, and the import of the older layout.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/system/status.h"
#include "support/pem_fixtures.h"
#include "support/recording_runner.h"
#include "support/restorable_records.h"
#include "support/said.h"
#include "support/test_folders.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

// Runs each restore against a small live data folder and judges it by the files left there, the
// message or outcome, and the number of reloads.
class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is shared by the whole process, and Restore refuses to work under another one, so
    // a test must not inherit what an earlier one left.
    PanelStatus.SetStatus(kStatusOK);
    Put("networks/office/office", NetworkFile("office", "10.8.0.0/24", 51820));
    Put("clients/alice/alice", ClientFile("alice", "office", "10.8.0.2", "2"));
    Put("users/admin", UserFile("admin", "admins"));
    Put("groups/admins", R"({"name":"admins","permissions":["*"]})");
  }

  void Put(const std::string& relative, const std::string& text) {
    fs::path path = Config.DataDir + relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Writes the file directly, past the checks of Backup::Upload, so that broken or unwanted
  // archives reach Restore.
  void Upload(const std::string& name, const std::string& bytes) { Put("backups/" + name, bytes); }

  // The rights of the caller: each permission string held, or "*".
  Outcome RestoreAs(const std::string& name, const std::set<std::string>& held) {
    Backup backup;
    backup.BackupName = name;
    return backup.Restore(
        [&held](const std::string& permission) { return held.contains("*") || held.contains(permission); },
        [this](const std::vector<std::string>&) {
          // Stands in for the panel's reload. The tests expect one call after a restore that went
          // through and none after a refusal.
          ++reloads_;
          return Outcome::Done();
        });
  }

  // An operator's rights: every VPN area, but no system settings and no
  // accounts.
  std::string Restore(const std::string& name, std::set<std::string> held = kOperator) {
    return Said(RestoreAs(name, held));
  }

  // Serves as default argument above its own declaration, which works because default arguments
  // are looked up in the complete class.
  static inline const std::set<std::string> kOperator = {"backups:write", "network:write", "client:write",
                                                         "openvpn:write", "otl:write",     "dns:write"};

  // Every file of the data folder but the archives, with its content.
  static Tree Snapshot() {
    // Comparing two of these maps finds added, removed and changed files in one step; empty
    // folders leave no trace in them.
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(Config.DataDir)) {
      std::string relative = entry.path().string().substr(Config.DataDir.size());
      // The staging folder lies under backups too and is skipped with it, which is why tests look
      // for "_restore" on their own.
      if (relative.starts_with("backups") || !entry.is_regular_file()) continue;
      tree[relative] = *ReadWholeFile(entry.path());
    }
    return tree;
  }

  // Adds a files_list.txt that matches the entries, as the last entry. For networks/home/home the
  // list is "networks/home/home\n". Since the list is right even for forbidden paths, a refusal
  // then comes from the entry and not from a mismatch.
  static std::string Current(const ZipEntries& entries) {
    ZipEntries with_list = entries;
    std::string list;
    for (const auto& [name, content] : entries) list += name + "\n";
    with_list.emplace_back("files_list.txt", list);
    return MakeZip(with_list);
  }

  TestFolders folders_;
  RecordingRunner runner_{{}};
  ScopedHostRunner host_{runner_};
  int reloads_ = 0;
};

TEST_F(BackupRestoreTest, RefusedArchivesChangeNothing) {
  const std::string good = Current({{"networks/home/home", "{}"}});
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;  // its start
  };
  // The rows built with MakeZip directly bring a list of their own, or none, to break one rule
  // about lists or paths. The rows built with Current have a matching list and fail on the path
  // itself or on the rights of the operator who restores.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "Error backup reader: upload.zip ERROR: "},
      {"climbs out", MakeZip({{"../x", "x"}, {"files_list.txt", "../x\n"}}), "Invalid file path in archive: ../x"},
      {"absolute", MakeZip({{"/etc/x", "x"}, {"files_list.txt", "/etc/x\n"}}), "Invalid file path in archive: /etc/x"},
      {"list one longer",
       MakeZip({{"networks/home/home", "{}"}, {"files_list.txt", "networks/home/home\nnetworks/b/b\n"}}),
       "The number of files in the archive does not match the list of files in the file"},
      {"list names another file", MakeZip({{"networks/home/home", "{}"}, {"files_list.txt", "networks/away/away\n"}}),
       "The list of files does not match the files in the archive"},
      {"no list", MakeZip({{"networks/home/home", "{}"}}), "Empty list of files in file with file list"},
      {"list with an empty line", MakeZip({{"networks/home/home", "{}"}, {"files_list.txt", "\n"}}),
       "Invalid file path in archive: "},
      {"network name no API accepts", Current({{"networks/a b/a b", "{}"}}),
       "Invalid file path in archive: networks/a b"},
      {"outside the stores", Current({{"etc/passwd", "x"}}), "Invalid file path in archive: etc/passwd"},
      {"the archives folder", Current({{"backups/config", "{}"}}), "Invalid file path in archive: backups/config"},
      {"uploaded accounts", Current({{"users/mallory", "{}"}}),
       "Restoring this archive needs rights you do not hold: users (*)"},
      {"uploaded groups", Current({{"groups/admins", "{\"permissions\":[\"*\"]}"}}),
       "Restoring this archive needs rights you do not hold: permission groups (*)"},
      {"system settings", Current({{"system/system.conf", "{}"}}),
       "Restoring this archive needs rights you do not hold: system settings (system_config:write)"},
  };
  // One snapshot serves all rows, because each of them must leave the folder as it found it.
  const Tree before = Snapshot();
  for (const Case& test : cases) {
    fs::remove(BackupsDirectory() + "upload.zip");
    Upload("upload.zip", test.bytes);
    std::string message = Restore("upload.zip");
    // Compares the start alone, since the message for the truncated archive goes on with the text
    // of the ZIP reader.
    EXPECT_TRUE(message.starts_with(test.message)) << test.label << ": " << message;
    EXPECT_EQ(Snapshot(), before) << test.label;
  }
  EXPECT_EQ(reloads_, 0);
  // A refusal must also clear the staging folder; one left behind is not visible in Snapshot.
  EXPECT_FALSE(FileExists(BackupsDirectory() + "_restore"));
}

TEST_F(BackupRestoreTest, NamesAndStatusAreCheckedFirst) {
  EXPECT_EQ(Restore("../x.zip"), "Invalid backup name");
  EXPECT_EQ(Restore("a/b.zip"), "Invalid backup name");
  EXPECT_EQ(Restore("missing.zip"), "There is no backup with this name");
  PanelStatus.SetStatus("Loading (Networks read)");
  // The same missing name now gets the status message, so the status is checked before the file is
  // looked up.
  EXPECT_EQ(Restore("missing.zip"), "CORVATEL status not OK");
  PanelStatus.SetStatus(kStatusOK);
}

TEST_F(BackupRestoreTest, OwnArchiveReplacesTheStoresItHoldsAndLeavesUsers) {
  Put("clients/alice/statistics/2026_03", "traffic");
  Backup made;
  ASSERT_EQ(Said(made.Create(false)), "success");
  // Taken after Create, but the new archive does not show in it, so this is the state that was
  // saved.
  const Tree saved = Snapshot();

  // One network is removed, one is added and the client is altered. After the restore the first
  // must be back, the second gone and the third as before.
  fs::remove_all(Config.DataDir + "networks/office");
  Put("networks/home/home", "{\"name\":\"home\"}");
  Put("clients/alice/alice", "{\"name\":\"alice\",\"status\":\"disable\"}");
  // The extra space leaves the JSON the same but changes the bytes, so a users file rewritten by
  // the restore would be noticed.
  const std::string changedAdmin = UserFile("admin", "admins") + " ";
  Put("users/admin", changedAdmin);

  ASSERT_EQ(Restore(made.BackupName, {"*"}), "success");
  Tree expected = saved;
  // Made without statistics: the clients folder comes back without them.
  expected.erase("clients/alice/statistics/2026_03");
  expected["users/admin"] = changedAdmin;
  // The home network is not in expected: a store is replaced as a whole, and files made since the
  // archive do not stay beside the old ones.
  EXPECT_EQ(Snapshot(), expected);
  EXPECT_EQ(reloads_, 1);
  EXPECT_FALSE(FileExists(BackupsDirectory() + "_restore"));
}

TEST_F(BackupRestoreTest, UploadedAccountsNeedEverything) {
  const std::string mallory = UserFile("mallory", "admins");
  Upload("upload.zip", Current({{"users/mallory", mallory}}));
  ASSERT_EQ(Restore("upload.zip", {"*"}), "success");
  Tree after = Snapshot();
  EXPECT_EQ(after["users/mallory"], mallory);
  // The archive holds mallory alone, so admin goes with the replaced users store. The networks
  // store is not in the archive and stays untouched.
  EXPECT_EQ(after.count("users/admin"), 0u);
  EXPECT_EQ(after["networks/office/office"], NetworkFile("office", "10.8.0.0/24", 51820));
}

TEST_F(BackupRestoreTest, EachChangedStoreNeedsTheRightOfItsArea) {
  Put("system/system.conf", "{\"panel_title\":\"live\"}");
  struct Case {
    const char* label;
    ZipEntries entries;
    std::set<std::string> held;
    Outcome::Kind kind;
  };
  // The right depends on what would change, not on what the archive holds: the first row repeats
  // office unchanged and adds home, and the network right covers it. The rows share one data
  // folder, so a restore that succeeds sets the scene for the next row.
  const Case cases[] = {
      {"a network, by its writer",
       {{"networks/office/office", NetworkFile("office", "10.8.0.0/24", 51820)},
        {"networks/home/home", NetworkFile("home", "10.9.0.0/24", 51821)}},
       {"network:write"},
       Outcome::Kind::kDone},
      {"another network, by a client writer",
       {{"networks/away/away", NetworkFile("away", "10.10.0.0/24", 51822)}},
       {"client:write"},
       Outcome::Kind::kForbidden},
      // Restoring what is already there changes nothing, so it needs no right.
      {"the live settings, by anyone",
       {{"system/system.conf", "{\"panel_title\":\"live\"}"}},
       {},
       Outcome::Kind::kDone},
      {"other settings, by an operator", {{"system/system.conf", "{}"}}, kOperator, Outcome::Kind::kForbidden},
      {"other settings, by an administrator", {{"system/system.conf", "{}"}}, {"*"}, Outcome::Kind::kDone},
  };
  for (const Case& test : cases) {
    fs::remove(BackupsDirectory() + "upload.zip");
    Upload("upload.zip", Current(test.entries));
    // Taken anew for each row, as a row that succeeds changes the folder.
    const Tree before = Snapshot();
    const Outcome answer = RestoreAs("upload.zip", test.held);
    EXPECT_EQ(answer.kind(), test.kind) << test.label << ": " << answer.message();
    if (!answer.IsDone()) {
      EXPECT_EQ(Snapshot(), before) << test.label;
    }
  }
}

TEST_F(BackupRestoreTest, LinksAndTheCertificateAuthoritysSettingsAreNeverTakenFromAnArchive) {
  // Live versions of two files that must stay and of one, ca.crt, that the archive may replace.
  Put("otl/list", "live links");
  Put("openvpn/pki/vars", "live vars");
  Put("openvpn/pki/ca.crt", "old ca");
  // Wanted and unwanted entries stand side by side in the same stores. The restore must go through
  // and pass over the unwanted ones instead of refusing the archive. Easy-RSA reads vars as shell
  // text and OpenSSL follows its settings files, so taking these from an archive would let it
  // decide what those tools do.
  Upload("upload.zip", Current({{"otl/list", R"({"planted":{"key":"k"}})"},
                                {"otl/config", "{\"title\":\"restored\"}"},
                                {"openvpn/pki/vars", "id > /tmp/planted"},
                                {"openvpn/pki/openssl-easyrsa.cnf", "openssl_conf = planted"},
                                {"openvpn/pki/x509-types/COMMON", "authorityInfoAccess = planted"},
                                {"openvpn/pki/index.txt.attr", "unique_subject = no\n.include /etc/planted\n"},
                                {"openvpn/pki/ca.crt", pem::kCa1Cert},
                                {"openvpn/pki/private/ca.key", pem::kCa1Key},
                                {"openvpn/pki/index.txt", ""},
                                {"openvpn/pki/issued/alice.crt", pem::kLeafCert},
                                {"openvpn/pki/revoked/certs_by_serial/0A1B.crt", pem::kLeafCert}}));
  ASSERT_EQ(Restore("upload.zip"), "success");
  const Tree after = Snapshot();
  // The stores around list and vars are replaced, so the live files must be carried over into the
  // new folders and not merely left out.
  EXPECT_EQ(after.at("otl/list"), "live links");
  EXPECT_EQ(after.at("otl/config"), "{\"title\":\"restored\"}");
  EXPECT_EQ(after.at("openvpn/pki/vars"), "live vars");
  EXPECT_EQ(after.at("openvpn/pki/ca.crt"), pem::kCa1Cert);
  EXPECT_EQ(after.at("openvpn/pki/issued/alice.crt"), pem::kLeafCert);
  EXPECT_EQ(after.at("openvpn/pki/revoked/certs_by_serial/0A1B.crt"), pem::kLeafCert);
  // These three had no live version, so passing them over leaves no file at all.
  for (const char* planted :
       {"openvpn/pki/openssl-easyrsa.cnf", "openvpn/pki/x509-types/COMMON", "openvpn/pki/index.txt.attr"}) {
    EXPECT_EQ(after.count(planted), 0u) << planted;
  }
}

TEST_F(BackupRestoreTest, AnUploadNeverReplacesAnArchive) {
  Backup made;
  ASSERT_EQ(Said(made.Create(false)), "success");
  const std::string kept = *ReadWholeFile(BackupsDirectory() + made.BackupName);
  Backup upload;
  // The upload is a backup with a matching list under the name of an existing archive, and its
  // content differs, so overwriting would show in the comparison below.
  EXPECT_EQ(Said(upload.Upload(UploadedArchive{made.BackupName, Current({{"networks/x/x", "{}"}})})),
            "A backup with this name exists");
  EXPECT_EQ(*ReadWholeFile(BackupsDirectory() + made.BackupName), kept);
}

TEST_F(BackupRestoreTest, AStagingFolderWithAJournalIsNeverEmptied) {
  // A swap cut short that the start could not complete: its folders are
  // the only copy of a store.
  Put("backups/_restore/swap", "networks\n");
  // The swap file names the networks store and this folder holds its files moved aside. Emptying
  // the staging folder for a new restore would lose them.
  Put("backups/_restore/old/networks/office/office", "the only copy");
  Upload("upload.zip", Current({{"networks/home/home", "{}"}}));
  EXPECT_TRUE(Restore("upload.zip").starts_with("A restore cut short waits to be completed"));
  EXPECT_EQ(*ReadWholeFile(BackupsDirectory() + "_restore/old/networks/office/office"), "the only copy");
}

TEST_F(BackupRestoreTest, OlderLayoutBecomesNetworksAndClients) {
  Put("clients/alice/statistics/2026_03", "traffic");
  const std::string keys = std::string(R"("private_key":")") + kKey + R"(","public_key":")" + kKey + "\"";
  // Sets what web leaves out, IKEv2 and port forwarding, and has no endpoint, so the two servers
  // together cover each optional field both set and missing.
  const std::string server = R"({"name":"old","listen_port":"51820","endpoint":"","ikev2":true,)"
                             R"("address":"10.5.0.1/24","external_ip":"203.0.113.7",)" +
                             keys +
                             R"(,"port_forwarding":)"
                             R"({"80_tcp":{"protocol":"tcp","dst_port":80,"to_peer":"bob","to_port":8080}}})";
  const std::string other =
      R"({"name":"web","listen_port":"51821","endpoint":"vpn.example.org","address":"10.6.0.1/24",)"
      R"("external_ip":"203.0.113.7",)" + keys + "}";
  // The field wg_name ties the peer to its server by name and has to end up as the client's
  // network_name.
  const std::string peer =
      R"({"name":"bob","allowed_IPs":"10.5.0.2","wg_name":"old","mangle":"2","username":"bob","password":"secret",)" +
      keys + "}";
  // The older layout comes without a files_list.txt. The server called "bad name" is dropped while
  // the others are imported; in a current archive a name with a space refuses the whole restore.
  Upload("legacy.zip", MakeZip({{"servers/wireguard/old/old", server},
                                {"servers/wireguard/web/web", other},
                                {"servers/wireguard/bad name/bad name", other},
                                {"peers/bob/bob", peer},
                                {"peers/bob/statistics/2026_01", "old traffic"},
                                {"servers/IKEv2/IKEv2.conf", "{\"ikev2\":1}"}}));
  ASSERT_EQ(Restore("legacy.zip", {"*"}), "success");
  const Tree after = Snapshot();

  Json old = Json::parse(after.at("networks/old/old"));
  EXPECT_EQ(old["name"], "old");
  // The old external_ip becomes upstream, and endpoint becomes vpn_domain, empty here and set for
  // web.
  EXPECT_EQ(old["upstream"], "203.0.113.7");
  EXPECT_EQ(old["vpn_domain"], "");
  EXPECT_EQ(old["wireguard"]["listen_port"], "51820");
  // Made from the listen port: 51820 gives wg51820, and 51821 gives wg51821 for the other server.
  EXPECT_EQ(old["wireguard"]["interface_name"], "wg51820");
  // The plain true of the old record has become an object with an enabled field.
  EXPECT_EQ(old["ikev2"]["enabled"], true);
  // Rules keep their key, here "80_tcp", while the field to_peer inside is renamed.
  EXPECT_EQ(old["port_forwarding"]["80_tcp"]["to_client"], "bob");
  Json web = Json::parse(after.at("networks/web/web"));
  EXPECT_EQ(web["vpn_domain"], "vpn.example.org");
  EXPECT_EQ(web["wireguard"]["interface_name"], "wg51821");
  EXPECT_TRUE(web["ikev2"].is_null());

  Json bob = Json::parse(after.at("clients/bob/bob"));
  EXPECT_EQ(bob["network_name"], "old");
  EXPECT_EQ(bob["ipv4"], "10.5.0.2");
  EXPECT_EQ(bob["wireguard"]["private_key"], kKey);
  // Statistics move along with their peer into the client's folder, with the bytes unchanged.
  EXPECT_EQ(after.at("clients/bob/statistics/2026_01"), "old traffic");
  // Comes from servers/IKEv2, so this file leaves the servers folder for a store of its own.
  EXPECT_EQ(after.at("ikev2/IKEv2.conf"), "{\"ikev2\":1}");
  // The current networks and clients were replaced; accounts stay.
  EXPECT_EQ(after.count("networks/office/office"), 0u);
  EXPECT_EQ(after.count("clients/alice/alice"), 0u);
  EXPECT_EQ(after.count("networks/bad name/bad name"), 0u);
  EXPECT_EQ(after.at("users/admin"), UserFile("admin", "admins"));
  EXPECT_EQ(reloads_, 1);
}

TEST_F(BackupRestoreTest, OlderLayoutWithAClimbingEntryChangesNothing) {
  // The second path begins with a known folder, so looking at its first part would not be enough:
  // the dots lead back out. The first entry is harmless, yet it must not be imported either.
  Upload("legacy.zip", MakeZip({{"servers/wireguard/old/old", "{}"}, {"peers/../../x", "{}"}}));
  const Tree before = Snapshot();
  EXPECT_EQ(Restore("legacy.zip"), "Invalid file path in archive: peers/../../x");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BackupRestoreTest, ANetworksEntryBeforeServersMakesACurrentArchive) {
  // Holds folders of both layouts in one archive. The rules of the current layout must win, so the
  // servers entry is refused and not converted.
  Upload("mixed.zip", Current({{"networks/home/home", "{}"}, {"servers/wireguard/old/old", "{}"}}));
  // Restored as a current archive: "servers" is no store of this panel.
  EXPECT_EQ(Restore("mixed.zip"), "Invalid file path in archive: servers/wireguard/old/old");
}

}  // namespace
}  // namespace corvatel::testing
