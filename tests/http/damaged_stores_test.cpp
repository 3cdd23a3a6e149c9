// A record file of a store beside the networks that is there but cannot be
// read (cut in half, "{}", a key of the wrong type, a link to nothing, a
// file where its folder belongs or a folder where the file belongs) is kept
// as it is, with the real binary in the sandbox:
// - the start keeps what the host holds for it: the peering accepts and the
//   global rules stay in netfilter as they were;
// - a change that would write over it is answered 409, naming the file, and
//   the file is left as it was;
// - the audit names the file.
// Damaged while the panel runs, the same holds for the networks, clients,
// WireGuard settings and link list too, and a read of one record answers
// what the list shows; a network or client damaged before a start is
// refused alike, for a change and for an add of its name.
// A restore that brings back only IKEv2 is not refused for a network file
// it leaves alone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// --- The stores ---

// A store's record file and the change that would write over it (none for
// the tokens: no change replaces another token's file).
struct Store {
  const char* name;
  std::string file;  // under the data folder
  std::function<ApiAnswer(const std::string& token)> change;
};

Json Upstream(const std::string& name) {
  return {{"name", name},
          {"endpoint", "198.51.100.2:51820"},
          {"public_key", "mF6Qh0mW1U1yFdoWZ5Q4xXh7uE6pB8V6t2f5Vq2JxUM="},
          {"private_key", "uK1e0H2n3Yv8cQ0yA8s7mXQ2lJ3c5kB4tVd6pR1fN0k="},
          {"address", "10.200.0.2/24"},
          {"enabled", false}};
}

Json Rule(const std::string& name, const std::string& chain, const std::string& port) {
  return {{"name", name},    {"chain", chain}, {"action", "ACCEPT"}, {"protocol", "TCP"},
          {"s_ip", "0.0.0.0/0"}, {"d_ip", ""}, {"s_port", "0"},      {"d_port", port}};
}

class DamagedStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddPublicUplink("203.0.113.10");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    AddGroup("ops", {"network:read"});
    AddUser({.username = "bob", .groups = {"ops"}});
    bobsToken_ = hashToken(AddToken("bob", "bobs"));
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // Two networks peered both ways, a global rule on each side of the
  // derived ones, a DNS record and an upstream; then a start, so the
  // kernel holds what a start builds of them.
  void MakeStores() {
    for (const auto& [name, address] : {std::pair{"na", "10.41.0.0/24"}, std::pair{"nb", "10.42.0.0/24"}}) {
      ApiAnswer added = Post("/network", token_, {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}}}});
      ASSERT_EQ(added.status, 200) << added.raw;
      WaitForStatusOK(token_);
    }
    const std::vector<std::pair<std::string, ApiAnswer>> made = {
        {"peering", Post("/peering", token_, {{"name", "bridge"}, {"network_a", "na"}, {"network_b", "nb"}, {"bidirectional", true}})},
        {"pre-rule", Post("/firewall/rules/pre", token_, Rule("keepin", "INPUT", "2222"))},
        {"post-rule", Post("/firewall/rules/post", token_, Rule("keepfwd", "FORWARD", "80"))},
        {"DNS record", Post("/dns/records", token_, {{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.8"}})},
        {"upstream", Post("/upstream/wg", token_, Upstream("up1"))},
    };
    for (const auto& [what, answer] : made) ASSERT_EQ(answer.status, 200) << what << ": " << answer.raw;
    Restart();
    ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_peering_bridge_BtoA"));
    ASSERT_THAT(Shell("iptables -S INPUT"), HasSubstr("keepin"));
    ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("keepfwd"));
  }

  std::vector<Store> Stores() const {
    return {
        {"peering", "peering/config",
         [](const std::string& token) {
           return Post("/peering", token, {{"name", "second"}, {"network_a", "na"}, {"network_b", "nb"}});
         }},
        {"DNS", "dns/config",
         [](const std::string& token) {
           return Post("/dns/records", token, {{"name", "printer.example.org"}, {"type", "A"}, {"value", "192.0.2.9"}});
         }},
        {"upstream", "upstreams/up1.json", [](const std::string& token) { return Post("/upstream/wg", token, Upstream("up1")); }},
        {"user", "users/bob",
         [](const std::string& token) {
           return Post("/system_users", token,
                       {{"username", "bob"}, {"password", "long-enough"}, {"email", "bob@example.com"}});
         }},
        {"group", "groups/ops",
         [](const std::string& token) {
           return Put("/permission_groups/ops", token, {{"permissions", {"network:read", "client:read"}}});
         }},
        {"token", "api_tokens/" + bobsToken_, nullptr},
        {"rules", "firewall/rules",
         [](const std::string& token) { return Post("/firewall/rules/pre", token, Rule("another", "INPUT", "2223")); }},
    };
  }

  // The panel stopped and started again; waits for the audit that ends
  // the load and answers its entries.
  std::string Restart() { return RestartAndAudit(panel_, token_); }

  std::string token_;
  std::string bobsToken_;  // the digest that names the file of bob's token
  std::optional<RunningPanel> panel_;
};

// One body for every kind of damage; each kind is a test of its own name
// (and so of its own entry, with a start of the panel to itself).
class StoreDamageTest : public DamagedStoresTest {
 protected:
  void DamageEveryStoreAndCheckWhatIsKept(const Damage& damage);
};

void StoreDamageTest::DamageEveryStoreAndCheckWhatIsKept(const Damage& damage) {
  MakeStores();
  if (HasFatalFailure()) return;
  const std::vector<std::string> loaded = Netfilter();
  const std::vector<Store> stores = Stores();
  const std::vector<std::string> damaged = DamageEach(stores, damage);

  const std::string audit = Restart();
  EXPECT_EQ(Netfilter(), loaded);
  for (size_t i = 0; i < stores.size(); ++i) {
    const Store& store = stores[i];
    SCOPED_TRACE(store.name);
    EXPECT_EQ(EntryState(Data(store.file)), damaged[i]) << "after the start";
    // A file where the store's folder belongs is named as that folder.
    const fs::path file = Data(store.file);
    const std::string named = fs::is_directory(file.parent_path()) ? file.string() : file.parent_path().string();
    EXPECT_THAT(audit, HasSubstr(named)) << "the audit names the file";
    if (!store.change) continue;
    ApiAnswer refused = store.change(token_);
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(named));
    EXPECT_EQ(EntryState(Data(store.file)), damaged[i]) << "after the change";
  }
  // The rebuild of the filter that a change asks for keeps them too.
  ReapplyFirewall(token_);
  EXPECT_EQ(Netfilter(), loaded);
}

TEST_F(StoreDamageTest, Truncated) { DamageEveryStoreAndCheckWhatIsKept(CutInHalf); }
TEST_F(StoreDamageTest, EmptyObject) { DamageEveryStoreAndCheckWhatIsKept(EmptyObject); }
TEST_F(StoreDamageTest, WrongType) { DamageEveryStoreAndCheckWhatIsKept(WrongType); }
TEST_F(StoreDamageTest, DanglingLink) { DamageEveryStoreAndCheckWhatIsKept(DanglingLink); }
TEST_F(StoreDamageTest, FolderFileSwapped) { DamageEveryStoreAndCheckWhatIsKept(FolderFileSwapped); }

// Damaged while the panel runs, with no start since: a change that would
// write over a file answers 409 naming it and keeps its bytes, the audit
// names it, and a client or network is answered alike by its own read and
// by the list.
class DamagedWhileRunningTest : public DamagedStoresTest {
 protected:
  // The stores of Stores() (their edits where an add of the same name is
  // refused for the name alone, and none for the tokens), the network and
  // client records, the WireGuard settings and the link list.
  std::vector<Store> ChangedStores() const {
    std::vector<Store> stores = Stores();
    std::erase_if(stores, [](const Store& store) { return !store.change; });
    for (Store& store : stores) {
      if (store.file == "users/bob") {
        store.change = [](const std::string& token) {
          return Put("/system_users/bob", token, {{"email", "bob@example.org"}});
        };
      } else if (store.file == "upstreams/up1.json") {
        store.change = [](const std::string& token) {
          Json edit = Upstream("up1");
          edit["endpoint"] = "198.51.100.3:51820";
          return Put("/upstream/wg/up1", token, edit);
        };
      }
    }
    stores.push_back({"network", "networks/na/na", [](const std::string& token) {
                        return Put("/network/na", token, {{"description", "changed"}});
                      }});
    stores.push_back({"client", "clients/c1/c1", [](const std::string& token) {
                        return Put("/client/c1", token, {{"email", "c1@example.org"}});
                      }});
    stores.push_back({"WireGuard settings", "wireguard/settings.conf",
                      [](const std::string& token) { return Put("/wireguard/settings", token, {{"mtu", 1400}}); }});
    stores.push_back({"link list", "otl/list",
                      [](const std::string& token) { return Post("/client/c2/otl", token, Json::object()); }});
    return stores;
  }
};

TEST_F(DamagedWhileRunningTest, AChangeIsRefusedNamingTheFileAndTheAuditNamesIt) {
  MakeStores();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Put("/wireguard/settings", token_, {{"mtu", 1380}}).status, 200);
  for (const char* name : {"c1", "c2"}) {
    ApiAnswer client = Post("/client", token_, {{"name", name}, {"network_name", "nb"}});
    ASSERT_EQ(client.status, 200) << client.raw;
    WaitForStatusOK(token_);
  }
  ASSERT_EQ(Post("/client/c2/otl", token_, Json::object()).status, 200);

  const std::vector<Store> stores = ChangedStores();
  const std::vector<std::string> damaged = DamageEach(stores, CutInHalf);
  for (size_t i = 0; i < stores.size(); ++i) {
    const Store& store = stores[i];
    SCOPED_TRACE(store.name);
    ApiAnswer refused = store.change(token_);
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(Data(store.file)));
    EXPECT_EQ(EntryState(Data(store.file)), damaged[i]) << "after the change";
  }

  ASSERT_EQ(Post("/integrity/audit", token_, Json::object()).status, 200);
  const std::string audit = LastAuditEntries(token_);
  for (const Store& store : stores) EXPECT_THAT(audit, HasSubstr(Data(store.file))) << store.name;

  // What the list shows, a read of one answers.
  EXPECT_THAT(Get("/client", token_).raw, HasSubstr("\"c1\""));
  EXPECT_EQ(Get("/client/c1", token_).status, 200);
  EXPECT_THAT(Get("/network", token_).raw, HasSubstr("\"na\""));
  EXPECT_EQ(Get("/network/na", token_).status, 200);
}

// Damaged before a start: the records are held by name, so a change or an
// add of the same name is the same conflict naming the file.
TEST_F(DamagedWhileRunningTest, ANetworkAndClientDamagedBeforeAStartAnswerAConflict) {
  MakeStores();
  if (HasFatalFailure()) return;
  ApiAnswer client = Post("/client", token_, {{"name", "c1"}, {"network_name", "nb"}});
  ASSERT_EQ(client.status, 200) << client.raw;
  WaitForStatusOK(token_);
  CutInHalf(Data("networks/na/na"));
  CutInHalf(Data("clients/c1/c1"));
  const std::string network = *ReadWholeFile(Data("networks/na/na"));
  const std::string clients = *ReadWholeFile(Data("clients/c1/c1"));
  Restart();

  const std::vector<std::pair<const char*, std::function<ApiAnswer()>>> changes = {
      {"network edit", [&] { return Put("/network/na", token_, {{"description", "changed"}}); }},
      {"network add",
       [&] {
         return Post("/network", token_,
                     {{"name", "na"}, {"address", "10.43.0.0/24"}, {"wireguard", {{"enabled", true}}}});
       }},
      {"client edit", [&] { return Put("/client/c1", token_, {{"email", "c1@example.org"}}); }},
      {"client add", [&] { return Post("/client", token_, {{"name", "c1"}, {"network_name", "nb"}}); }},
  };
  for (const auto& [what, change] : changes) {
    ApiAnswer refused = change();
    EXPECT_EQ(refused.status, 409) << what << ": " << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(std::string(what).starts_with("network") ? Data("networks/na/na")
                                                                                       : Data("clients/c1/c1")))
        << what;
  }
  EXPECT_EQ(*ReadWholeFile(Data("networks/na/na")), network);
  EXPECT_EQ(*ReadWholeFile(Data("clients/c1/c1")), clients);
}

class DamagedNetworkRestoreTest : public DamagedStoresTest {};

TEST_F(DamagedNetworkRestoreTest, ARestoreOfIKEv2AloneIsNotRefusedForANetworkItLeavesAlone) {
  for (const auto& [name, address] : {std::pair{"na", "10.41.0.0/24"}, std::pair{"nb", "10.42.0.0/24"}}) {
    ApiAnswer added = Post("/network", token_, {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }
  ZipEntries ikev2;
  for (auto& entry : ArchiveEntries(CreateArchive(token_))) {
    if (entry.first.starts_with("ikev2/")) ikev2.push_back(std::move(entry));
  }
  ASSERT_FALSE(ikev2.empty());
  std::ofstream(Data("networks/nb/nb"), std::ios::trunc) << "[]";
  Restart();
  ASSERT_EQ(UploadArchive(token_, "ikev2-only.zip", PackArchive(ikev2)).status, 200);

  ApiAnswer restored = Put("/backups/restore", token_, {{"backup_name", "ikev2-only.zip"}});
  EXPECT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(token_);
  EXPECT_EQ(*ReadWholeFile(Data("networks/nb/nb")), "[]");
}

}  // namespace
}  // namespace corvatel::testing
