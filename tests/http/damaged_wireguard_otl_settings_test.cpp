// The WireGuard settings (the service switch and the values networks
// inherit) and the one-time links (the list, the page settings and the
// page's three sections), each file damaged in one of the ways a disk or a
// hand can damage it, with the real binary in the sandbox:
// - the start keeps the WireGuard link of a network as the host has it:
//   its peer, key, port, MTU, address and route, nothing torn down or
//   rebuilt from defaults; a reload with only the settings still damaged
//   keeps it too;
// - every file is kept byte for byte, and the audit and an ERROR line of
//   the log name it;
// - every change that would write over one (an edit, a reset, a new or
//   deleted link, a link opened on the public page, a network that would
//   need the switch) is answered 409 naming the file, and writes nothing.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSwitchFile[] = "wireguard/wireguard.conf";
constexpr char kSettingsFile[] = "wireguard/settings.conf";

// A file the operator mends: put back as it was.
void Mend(const std::string& relative, const std::string& bytes) {
  fs::remove_all(Data(relative));
  std::ofstream(Data(relative)) << bytes;
}

// The WireGuard links as the host has them: keys, ports, peers with their
// addresses and keep-alive, each link's MTU, index and addresses, and the
// routes through it. A link torn down and built again has a new index.
std::string WireGuardHost() {
  return Shell("wg show all dump; for l in $(wg show interfaces); do ip -d addr show dev $l; ip route show dev $l; done");
}

class DamagedWireGuardOtlTest : public ::testing::Test {
 protected:
  void SetUp() override { token_ = StartAdminPanel(panel_); }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // Settings of its own in every file, a WireGuard network with one client
  // and an open link for it.
  void MakeState() {
    const std::vector<std::pair<std::string, ApiAnswer>> made = {
        {"settings", Put("/wireguard/settings", token_, {{"mtu", 1380}, {"keep_alive", 15}})},
        {"network", Post("/network", token_, {{"name", "na"}, {"address", "10.41.0.0/24"}, {"wireguard", {{"enabled", true}}}})},
        {"client", Post("/client", token_, {{"name", "c1"}, {"network_name", "na"}})},
        {"page", Put("/otl/config", token_, {{"title", "Our VPN"}, {"lifetime", "30"}})},
        {"WireGuard section", Put("/otl/config_wireguard", token_, {{"button6_label", "Help"}})},
        {"IKEv2 section", Put("/otl/config_ikev2", token_, {{"button6_label", "Help"}})},
        {"OpenVPN section", Put("/otl/config_openvpn", token_, {{"button6_label", "Help"}})},
    };
    for (const auto& [what, answer] : made) ASSERT_EQ(answer.status, 200) << what << ": " << answer.raw;
    WaitForStatusOK(token_);
    ApiAnswer link = Post("/client/c1/otl", token_, Json::object());
    ASSERT_EQ(link.status, 200) << link.raw;
    link_ = link.data().get<std::string>();
    ASSERT_THAT(WireGuardHost(), HasSubstr("mtu 1380"));
  }

  // Each file and the changes that would write over it.
  std::map<std::string, std::vector<std::function<ApiAnswer()>>> Changes() const {
    const std::string token = token_;
    const std::string link = link_;
    auto put = [token](std::string target, Json body) { return [=] { return Put(target, token, body); }; };
    auto reset = [token](std::string target) { return [=] { return Put(target, token, Json::object()); }; };
    return {
        {kSwitchFile,
         {put("/wireguard", {{"enabled", true}}),
          [token] {
            return Post("/network", token, {{"name", "nb"}, {"address", "10.42.0.0/24"}, {"wireguard", {{"enabled", true}}}});
          }}},
        {kSettingsFile, {put("/wireguard/settings", {{"mtu", 1400}}), reset("/wireguard/settings/default")}},
        {"otl/list",
         {[token] { return Post("/client/c1/otl", token, Json::object()); },
          [token, link] { return Delete("/otl/list/" + link, token); }}},
        {"otl/config", {put("/otl/config", {{"title", "Changed"}}), reset("/otl/config/default")}},
        {"otl/WireGuard.config", {put("/otl/config_wireguard", {{"enable", false}}), reset("/otl/config_wireguard/default")}},
        {"otl/IKEv2.config", {put("/otl/config_ikev2", {{"enable", false}}), reset("/otl/config_ikev2/default")}},
        {"otl/OpenVPN.config", {put("/otl/config_openvpn", {{"enable", false}}), reset("/otl/config_openvpn/default")}},
    };
  }

  void DamageEveryFileAndCheckWhatIsKept(const Damage& damage);

  std::string token_;
  std::string link_;
  std::optional<RunningPanel> panel_;
};

void DamagedWireGuardOtlTest::DamageEveryFileAndCheckWhatIsKept(const Damage& damage) {
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string host = WireGuardHost();
  const auto changes = Changes();
  std::map<std::string, std::string> stored;
  std::map<std::string, std::string> damaged;
  for (const auto& [file, _] : changes) {
    stored[file] = *ReadWholeFile(Data(file));
    damage(Data(file));
    damaged[file] = EntryState(Data(file));
  }

  const std::string audit = RestartAndAudit(panel_, token_);
  EXPECT_EQ(WireGuardHost(), host) << "after the start";
  for (const auto& [file, refused] : changes) {
    SCOPED_TRACE(file);
    EXPECT_EQ(EntryState(Data(file)), damaged[file]) << "after the start";
    EXPECT_THAT(audit, HasSubstr(Data(file))) << "the audit names the file";
    for (const auto& change : refused) {
      ApiAnswer answer = change();
      EXPECT_EQ(answer.status, 409) << answer.raw;
      EXPECT_THAT(answer.message(), HasSubstr(Data(file)));
      EXPECT_EQ(EntryState(Data(file)), damaged[file]) << "after " << answer.raw;
    }
  }
  // The link the list holds opens nothing while it cannot be marked used.
  EXPECT_THAT(Fetch(kApiConsole, HttpRequest("GET", "/otl/" + link_)).body, Not(HasSubstr("[Interface]")));
  EXPECT_EQ(EntryState(Data("otl/list")), damaged["otl/list"]) << "after the page";
  const std::vector<std::string> log = PanelLogMessages();
  for (const auto& [file, _] : changes) {
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) {
      return m.starts_with("ERROR: ") && m.find(Data(file)) != std::string::npos;
    })) << "no ERROR line names " << file;
  }
  EXPECT_EQ(WireGuardHost(), host) << "after the changes";

  // The switch mended, the settings still damaged: a reload keeps the link
  // with its MTU and keep-alive rather than build it with none.
  Mend(kSwitchFile, stored[kSwitchFile]);
  ASSERT_EQ(Put("/system/reload", token_, Json::object()).status, 200);
  WaitForStatusOK(token_);
  EXPECT_EQ(WireGuardHost(), host) << "after the reload";
  EXPECT_EQ(EntryState(Data(kSettingsFile)), damaged[kSettingsFile]) << "after the reload";
  ApiAnswer edited = Put("/wireguard/settings", token_, {{"mtu", 1400}});
  EXPECT_EQ(edited.status, 409) << edited.raw;
  EXPECT_THAT(edited.message(), HasSubstr(Data(kSettingsFile)));
}

TEST_F(DamagedWireGuardOtlTest, Truncated) { DamageEveryFileAndCheckWhatIsKept(CutInHalf); }
TEST_F(DamagedWireGuardOtlTest, EmptyObject) { DamageEveryFileAndCheckWhatIsKept(EmptyObject); }
TEST_F(DamagedWireGuardOtlTest, WrongType) { DamageEveryFileAndCheckWhatIsKept(WrongType); }
TEST_F(DamagedWireGuardOtlTest, ZeroBytes) { DamageEveryFileAndCheckWhatIsKept(ZeroBytes); }
TEST_F(DamagedWireGuardOtlTest, DanglingLink) { DamageEveryFileAndCheckWhatIsKept(DanglingLink); }
TEST_F(DamagedWireGuardOtlTest, FileIsFolder) { DamageEveryFileAndCheckWhatIsKept(FileIsFolder); }

}  // namespace
}  // namespace corvatel::testing
