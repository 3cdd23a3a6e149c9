// The global firewall endpoints of the real binary: the rule lists change
// what is stored at once and what iptables-save shows only after a
// re-apply, in the lists' order; one re-apply runs at a time; the settings
// apply themselves.
//
// A re-apply is held at will: `iptables-restore` is reached through a
// wrapper, first on the panel's PATH, that waits while a gate file exists.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kGateDir[] = "/tmp/restore-gate";
constexpr char kGate[] = "/tmp/restore-gate/closed";

class FirewallApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallRestoreGate();
    PrepareHost({});
    AddGroup("firewall", {"firewall:read", "firewall:write", "firewall:delete", "system_config:read"});
    AddGroup("readers", {"firewall:read"});
    AddUser({.username = "warden", .groups = {"firewall"}});
    AddUser({.username = "viewer", .groups = {"readers"}});
    warden_ = AddToken("warden");
    viewer_ = AddToken("viewer");
    StartPanel(panel_, warden_);
  }

  void TearDown() override {
    std::filesystem::remove(kGate);
    panel_.reset();
    ClearVpnHostState();
  }

  static void InstallRestoreGate() {
    std::filesystem::create_directories(kGateDir);
    const std::string wrapper = std::string(kGateDir) + "/iptables-restore";
    std::ofstream(wrapper) << "#!/bin/bash\n"
                              "while [[ -e " << kGate << " ]]; do sleep 0.05; done\n"
                              "exec /usr/sbin/iptables-restore \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    static const std::string path = std::string(kGateDir) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
  }

  static Json Rule(const std::string& name, const std::string& chain, const std::string& action,
                   const std::string& dport) {
    return {{"name", name},        {"chain", chain}, {"action", action}, {"protocol", "TCP"},
            {"s_ip", "0.0.0.0/0"}, {"d_ip", ""},     {"s_port", "0"},    {"d_port", dport}};
  }

  // The comments of one chain's rules, in the kernel's order.
  static std::vector<std::string> ChainComments(const std::string& chain) {
    std::vector<std::string> comments;
    for (const std::string& line : SplitString(Shell("iptables-save -t filter"), '\n')) {
      if (!line.starts_with("-A " + chain + " ")) continue;
      size_t at = line.find("--comment ");
      if (at == std::string::npos) continue;
      std::string comment = line.substr(at + 10);
      comment = comment.substr(0, comment.find(' '));
      if (comment.size() >= 2 && comment.front() == '"') comment = comment.substr(1, comment.size() - 2);
      comments.push_back(comment);
    }
    return comments;
  }

  static std::vector<std::string> Names(const Json& rows) {
    std::vector<std::string> names;
    for (const Json& row : rows) names.push_back(row["name"].get<std::string>());
    return names;
  }

  void ReapplyAndWait() {
    ApiAnswer started = Put("/firewall/reload", warden_, Json::object());
    ASSERT_EQ(started.status, 200) << started.raw;
    ASSERT_EQ(started.data(), "applying");
    WaitForIdle();
  }

  void WaitForIdle() {
    for (int i = 0; i < 400; ++i) {
      if (Get("/firewall/reload/status", viewer_).data() == "idle") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the re-apply did not end";
  }

  static void ExpectRefusal(const ApiAnswer& answer, const std::string& message) {
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), message) << answer.raw;
  }

  std::string warden_, viewer_;
  std::optional<RunningPanel> panel_;
};

TEST_F(FirewallApiTest, RuleListChangesReachTheKernelInOrderAtTheReapply) {
  ASSERT_EQ(Post("/firewall/rules/post", warden_, Rule("web", "FORWARD", "ACCEPT", "80")).data(), "success");
  ASSERT_EQ(Post("/firewall/rules/post", warden_, Rule("mail", "FORWARD", "DROP", "25")).data(), "success");
  ASSERT_EQ(Post("/firewall/rules/post", warden_, Rule("dns", "FORWARD", "ACCEPT", "53")).data(), "success");
  ASSERT_EQ(Post("/firewall/rules/pre", warden_, Rule("ssh", "INPUT", "ACCEPT", "22")).data(), "success");

  // Stored and listed at once, not yet in the kernel.
  EXPECT_THAT(Names(Get("/firewall/rules/post", viewer_).data()), ElementsAre("web", "mail", "dns"));
  const Json pre = Get("/firewall/rules/pre", viewer_).data();
  ASSERT_EQ(pre.size(), 2u) << pre;
  EXPECT_EQ(pre[0]["name"], "system_CORVATEL");
  EXPECT_EQ(pre[0]["auto"], true);
  EXPECT_EQ(pre[1]["name"], "ssh");
  EXPECT_EQ(pre[1]["auto"], false);
  EXPECT_THAT(ChainComments("FORWARD"), ElementsAre());

  ReapplyAndWait();
  EXPECT_THAT(ChainComments("FORWARD"), ElementsAre("web", "mail", "dns"));
  EXPECT_THAT(ChainComments("INPUT"), ElementsAre("system_CORVATEL", "ssh"));
  EXPECT_THAT(Shell("iptables-save -t filter"), HasSubstr("--comment mail -j DROP"));

  // Moved and deleted: the kernel follows at the next re-apply.
  ASSERT_EQ(Put("/firewall/rules/post/dns/move", warden_, {{"direction", "up"}}).data(), "success");
  ASSERT_EQ(Put("/firewall/rules/post/dns/move", warden_, {{"direction", "up"}}).data(), "success");
  ASSERT_EQ(Delete("/firewall/rules/post/mail", warden_).data(), "success");
  EXPECT_THAT(ChainComments("FORWARD"), ElementsAre("web", "mail", "dns"));
  ReapplyAndWait();
  EXPECT_THAT(ChainComments("FORWARD"), ElementsAre("dns", "web"));

  // An edit renames and changes a rule in its place.
  ASSERT_EQ(Put("/firewall/rules/post/web", warden_, Rule("https", "FORWARD", "ACCEPT", "443")).data(), "success");
  ReapplyAndWait();
  EXPECT_THAT(ChainComments("FORWARD"), ElementsAre("dns", "https"));
}

TEST_F(FirewallApiTest, ListOperationsRefuseWhatTheyCannotDo) {
  EXPECT_EQ(Get("/firewall/rules/post", viewer_).raw, R"({"success":true,"data":[]})");
  ASSERT_EQ(Post("/firewall/rules/post", warden_, Rule("first", "FORWARD", "ACCEPT", "80")).data(), "success");
  ASSERT_EQ(Post("/firewall/rules/pre", warden_, Rule("own", "INPUT", "ACCEPT", "22")).data(), "success");

  ExpectRefusal(Delete("/firewall/rules/pre/system_CORVATEL", warden_), "You cannot delete system rules");
  ExpectRefusal(Put("/firewall/rules/pre/own/move", warden_, {{"direction", "up"}}), "Rule is already at the top");
  ExpectRefusal(Put("/firewall/rules/post/first/move", warden_, {{"direction", "up"}}), "Rule is already at the top");
  ExpectRefusal(Put("/firewall/rules/post/first/move", warden_, {{"direction", "left"}}),
                "Direction must be up or down");
  // The direction is read from JSON only: a form carries none.
  ExpectRefusal(
      CallApi("PUT", "/firewall/rules/post/first/move", warden_, "direction=down", "application/x-www-form-urlencoded"),
      "Direction must be up or down");
  ExpectRefusal(Post("/firewall/rules/post", warden_, Rule("first", "FORWARD", "ACCEPT", "81")),
                "A rule with the same name already exists");
  ExpectRefusal(Delete("/firewall/rules/post/nothing", warden_), "No rule found with given name");
  EXPECT_EQ(Delete("/firewall/rules/post/first", viewer_).status, 403);
  EXPECT_THAT(Names(Get("/firewall/rules/post", viewer_).data()), ElementsAre("first"));
}

// The re-apply is held in its iptables-restore: a second start is refused
// until it has ended, and admitted afterwards.
TEST_F(FirewallApiTest, OneReapplyRunsAtATime) {
  std::ofstream(kGate).close();
  ApiAnswer first = Put("/firewall/reload", warden_, Json::object());
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.data(), "applying");

  ApiAnswer second = Put("/firewall/reload", warden_, Json::object());
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.message(), "Firewall rules are already being applied");
  EXPECT_EQ(Get("/firewall/reload/status", viewer_).data(), "applying");

  std::filesystem::remove(kGate);
  WaitForIdle();
  ReapplyAndWait();
}

TEST_F(FirewallApiTest, SettingsApplyAtOnceAndRefuseAnUnknownPolicy) {
  ApiAnswer refused = Put("/firewall/conf", warden_, {{"policy_input", "REJECT"}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.message(), "Wrong parameter: INPUT policy, should be: ACCEPT or DROP");
  EXPECT_EQ(Get("/firewall/conf", viewer_).data()["policy_input"], "ACCEPT");

  // Keys the body lacks keep their values.
  ApiAnswer saved = Put("/firewall/conf", warden_, {{"policy_forward", "DROP"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const Json conf = Get("/firewall/conf", viewer_).data();
  EXPECT_EQ(conf["policy_forward"], "DROP");
  EXPECT_EQ(conf["policy_input"], "ACCEPT");
  EXPECT_EQ(conf["ip_forward"], true);
  EXPECT_THAT(Shell("iptables-save -t filter"), HasSubstr(":FORWARD DROP"));
  EXPECT_THAT(Shell("iptables-save -t filter"), HasSubstr("system_CORVATEL"));

  const Json info = Get("/firewall/info", viewer_).data();
  EXPECT_EQ(info["ip_forward"], "yes");
  EXPECT_FALSE(info["iptables"].get<std::string>().empty());
  EXPECT_EQ(Get("/firewall/ipset", viewer_).data()["name"], "zov_vpn_nets");
}

}  // namespace
}  // namespace corvatel::testing
