// A restore decodes what an archive brings as its kind, within bounds, and a
// record that cannot be read keeps what is its own, with the real binary in
// the sandbox:
// - a value nested 6,000 deep in a restored record is refused at once,
//   naming the entry (the time and the panel's peak memory are printed);
// - the panel's own archive, made while a network record cannot be read,
//   is restored once that record is mended in it;
// - firewall rules, a peering list or an API token of the wrong shape are
//   refused naming the entry, and nothing changes;
// - a network is not deleted while a client that cannot be read may be
//   its own, and the kernel keeps that client's rules;
// - accepts kept for an unreadable peering list go with a deleted network,
//   and a new network on its subnet is not peered by them;
// - an unreadable upstream's link port is held against a network's listen
//   port, and an edit of an unreadable user is the add's conflict.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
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

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class RestoreAndHeldRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { token_ = StartAdminPanel(panel_); }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  void Restart() {
    panel_.reset();
    StartPanel(panel_, token_);
  }

  void AddNetwork(const std::string& name, const std::string& address) {
    ApiAnswer added = Post("/network", token_, {{"name", name}, {"address", address}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  // The restore of `entries` uploaded as `name`.
  ApiAnswer Restore(const std::string& name, const ZipEntries& entries, const ZipEntries& replaced = {}) {
    ApiAnswer uploaded = UploadArchive(token_, name, PackArchive(entries, replaced));
    EXPECT_EQ(uploaded.status, 200) << uploaded.raw;
    return Put("/backups/restore", token_, {{"backup_name", name}});
  }

  // Every file of the stores these restores would replace, with its
  // content (a token's file changes with each call it makes).
  static std::string StoredFiles() {
    return Shell("cd " + std::string(kPanelDataDir) + " && find networks clients firewall peering -type f | sort | xargs md5sum");
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// The panel's peak resident size, as the kernel counts it.
std::string PeakMemory(pid_t pid) {
  return std::string(TrimSpace(Shell("grep VmHWM /proc/" + std::to_string(pid) + "/status")));
}

TEST_F(RestoreAndHeldRecordsTest, AValueNested6000DeepIsRefusedNamingTheEntry) {
  AddNetwork("na", "10.41.0.0/24");
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  Json network;
  for (const auto& [name, content] : made) {
    if (name == "networks/na/na") network = Json::parse(content);
  }
  ASSERT_TRUE(network.is_object());
  network["description"] = "nested";
  std::string deep = network.dump();
  deep.replace(deep.find("\"nested\""), 8, std::string(6000, '[') + std::string(6000, ']'));
  const std::string before = StoredFiles();
  const std::string peakBefore = PeakMemory(panel_->pid());

  const auto started = std::chrono::steady_clock::now();
  ApiAnswer restored = Restore("deep.zip", made, {{"networks/na/na", deep}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "6000-deep restore answered in " << took.count() << " ms; panel " << peakBefore << " before, "
            << PeakMemory(panel_->pid()) << " after\n";

  EXPECT_EQ(restored.status, 400) << restored.raw;
  EXPECT_EQ(restored.message(), "networks/na/na: is nested deeper than 64 levels");
  EXPECT_EQ(StoredFiles(), before);
  // The census lock is free: a network add goes through.
  AddNetwork("nb", "10.42.0.0/24");
}

TEST_F(RestoreAndHeldRecordsTest, ThePanelsOwnArchiveOfAnUnreadableNetworkRestoresOnceMended) {
  AddNetwork("na", "10.41.0.0/24");
  AddNetwork("nb", "10.42.0.0/24");
  const std::string mended = *ReadWholeFile(Data("networks/nb/nb"));
  CutInHalf(Data("networks/nb/nb"));
  Restart();
  ASSERT_TRUE(std::filesystem::exists(Data("firewall/kept_start_rules")));
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  ASSERT_THAT(made, Contains(::testing::Key("firewall/kept_start_rules")));

  // As it is, the damaged record is what the restore names.
  ApiAnswer asMade = Restore("as-made.zip", made);
  EXPECT_EQ(asMade.status, 400) << asMade.raw;
  EXPECT_THAT(asMade.message(), StartsWith("networks/nb/nb: "));

  ApiAnswer restored = Restore("mended.zip", made, {{"networks/nb/nb", mended}});
  EXPECT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(token_);
  EXPECT_EQ(Get("/network/nb", token_).status, 200);
  EXPECT_EQ(*ReadWholeFile(Data("networks/nb/nb")), mended);
}

TEST_F(RestoreAndHeldRecordsTest, AFileOfTheWrongShapeIsRefusedNamingTheEntry) {
  AddNetwork("na", "10.41.0.0/24");
  AddNetwork("nb", "10.42.0.0/24");
  ASSERT_EQ(Post("/peering", token_, {{"name", "bridge"}, {"network_a", "na"}, {"network_b", "nb"}}).status, 200);
  const std::string alicesToken = "api_tokens/" + hashToken(token_);
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  struct Row {
    const char* entry;
    std::string content;
    std::string message;
  };
  const Row rows[] = {
      {"firewall/rules", R"({"pre_filter":{"a":1}})", "firewall/rules: Value of the wrong type (pre_filter)"},
      {"peering/config", R"({"peerings":7})", "peering/config: Value of the wrong type (peerings)"},
      {alicesToken.c_str(), R"({"token_hash":5})", alicesToken + ": Value of the wrong type (token_hash)"},
  };
  const std::string before = StoredFiles();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    ApiAnswer restored = Restore("shape-" + std::to_string(n++) + ".zip", made, {{row.entry, row.content}});
    EXPECT_EQ(restored.status, 400) << restored.raw;
    EXPECT_EQ(restored.message(), row.message);
    WaitForStatusOK(token_);
    EXPECT_EQ(StoredFiles(), before);
  }
  EXPECT_EQ(Get("/peering", token_).status, 200);
  EXPECT_EQ(Post("/firewall/rules/pre", token_,
                 {{"name", "after"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"},
                  {"s_ip", "0.0.0.0/0"}, {"d_ip", ""}, {"s_port", "0"}, {"d_port", "2224"}})
                .status,
            200);
}

TEST_F(RestoreAndHeldRecordsTest, ANetworkIsNotDeletedWhileAnUnreadableClientMayBeItsOwn) {
  AddNetwork("na", "10.41.0.0/24");
  ApiAnswer client = Post("/client", token_, {{"name", "c1"}, {"network_name", "na"}});
  ASSERT_EQ(client.status, 200) << client.raw;
  CutInHalf(Data("clients/c1/c1"));
  Restart();
  const std::vector<std::string> before = Netfilter();

  ApiAnswer deleted = Delete("/network/na", token_);
  EXPECT_EQ(deleted.status, 409) << deleted.raw;
  EXPECT_THAT(deleted.message(), HasSubstr("client c1"));
  EXPECT_THAT(deleted.message(), HasSubstr("clients/c1/c1"));
  EXPECT_EQ(Netfilter(), before);
  EXPECT_EQ(Get("/network/na", token_).status, 200);
}

// The kernel's FORWARD rules that accept traffic between the two subnets.
std::vector<std::string> PeeringAccepts() {
  std::vector<std::string> accepts;
  for (const std::string& rule : ChainRules("filter", "FORWARD")) {
    if (rule.find("10.51.0.0/24") != std::string::npos && rule.find("10.52.0.0/24") != std::string::npos &&
        rule.find("ACCEPT") != std::string::npos) {
      accepts.push_back(rule);
    }
  }
  return accepts;
}

TEST_F(RestoreAndHeldRecordsTest, KeptPeeringAcceptsGoWithADeletedNetwork) {
  AddNetwork("p1", "10.51.0.0/24");
  AddNetwork("p2", "10.52.0.0/24");
  ASSERT_EQ(Post("/peering", token_, {{"name", "bridge"}, {"network_a", "p1"}, {"network_b", "p2"}, {"bidirectional", true}})
                .status,
            200);
  ReapplyFirewall(token_);
  CutInHalf(Data("peering/config"));
  Restart();
  ASSERT_EQ(PeeringAccepts().size(), 2u) << Shell("iptables-save");

  ApiAnswer deleted = Delete("/network/p2", token_);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_THAT(PeeringAccepts(), IsEmpty());
  AddNetwork("p3", "10.52.0.0/24");
  EXPECT_THAT(PeeringAccepts(), IsEmpty());
  ReapplyFirewall(token_);
  EXPECT_THAT(PeeringAccepts(), IsEmpty()) << Shell("iptables-save");
  EXPECT_THAT(Shell("iptables-save"), Not(HasSubstr("auto_peering_bridge")));
}

TEST_F(RestoreAndHeldRecordsTest, AnUnreadableUpstreamHoldsItsLinksPort) {
  ApiAnswer upstream = Post("/upstream/wg", token_,
                            {{"name", "up1"},
                             {"endpoint", "198.51.100.2:51820"},
                             {"public_key", "mF6Qh0mW1U1yFdoWZ5Q4xXh7uE6pB8V6t2f5Vq2JxUM="},
                             {"private_key", "uK1e0H2n3Yv8cQ0yA8s7mXQ2lJ3c5kB4tVd6pR1fN0k="},
                             {"address", "10.200.0.2/24"},
                             {"enabled", true}});
  ASSERT_EQ(upstream.status, 200) << upstream.raw;
  // Connected in the background.
  for (int i = 0; i < 200 && TrimSpace(Shell("wg show wgup0 listen-port 2>/dev/null")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EmptyObject(Data("upstreams/up1.json"));
  Restart();
  const std::string port(TrimSpace(Shell("wg show wgup0 listen-port")));
  ASSERT_FALSE(port.empty());

  ApiAnswer added = Post("/network", token_,
                         {{"name", "nw"}, {"address", "10.43.0.0/24"}, {"wireguard", {{"enabled", true}, {"listen_port", port}}}});
  EXPECT_EQ(added.status, 400) << added.raw;
  EXPECT_EQ(added.message(), "WireGuard port already in use by Upstream (upstream: up1)");
  EXPECT_EQ(Get("/network/nw", token_).status, 404);
}

TEST_F(RestoreAndHeldRecordsTest, AnEditOfAnUnreadableUserIsAConflictNamingItsFile) {
  ApiAnswer added =
      Post("/system_users", token_, {{"username", "bob"}, {"password", "long-enough-1"}, {"email", "bob@example.com"}});
  ASSERT_EQ(added.status, 200) << added.raw;
  CutInHalf(Data("users/bob"));
  Restart();
  const std::string damaged = EntryState(Data("users/bob"));
  ApiAnswer edited = Put("/system_users/bob", token_, {{"email", "bob@example.com"}});
  EXPECT_EQ(edited.status, 409) << edited.raw;
  EXPECT_THAT(edited.message(), HasSubstr(Data("users/bob")));
  EXPECT_EQ(EntryState(Data("users/bob")), damaged);
}

}  // namespace
}  // namespace corvatel::testing
