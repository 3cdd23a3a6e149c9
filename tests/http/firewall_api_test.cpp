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
#include "http/damaged_records.h"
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
    Shell("ip netns pids nbr 2>/dev/null | xargs -r kill -9; ip netns del nbr 2>/dev/null;"
          " ip link del lan0 2>/dev/null; kill -9 $(cat /tmp/sshd_stand_in.pid 2>/dev/null) 2>/dev/null;"
          " ip6tables -F INPUT; ip6tables -P INPUT ACCEPT; iptables -P INPUT ACCEPT");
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

// A neighbour "nbr" on the host's LAN lan0 (192.0.2.1/24 and 2001:db8:9::1/64,
// a global IPv6 address) and a program of the host listening on TCP 22 over
// both families, as sshd does.
void AddNeighbourAndService() {
  Shell("ip netns add nbr && ip link add lan0 type veth peer name lan0p && ip link set lan0p netns nbr"
        " && ip address add 192.0.2.1/24 dev lan0 && ip address add 2001:db8:9::1/64 dev lan0 nodad"
        " && ip link set lan0 up && ip -n nbr link set lo up && ip -n nbr address add 192.0.2.2/24 dev lan0p"
        " && ip -n nbr address add 2001:db8:9::2/64 dev lan0p nodad && ip -n nbr link set lan0p up");
  Shell("cat > /tmp/sshd_stand_in.py <<'EOF'\n"
        "import socket, time\n"
        "s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
        "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
        "s.bind(('::', 22))\n"
        "s.listen()\n"
        "open('/tmp/sshd_stand_in.ready', 'w').close()\n"
        "while True:\n"
        "    s.accept()[0].close()\n"
        "EOF\n"
        "rm -f /tmp/sshd_stand_in.ready; setsid /usr/bin/python3 /tmp/sshd_stand_in.py >/dev/null 2>&1 &\n"
        "echo $! > /tmp/sshd_stand_in.pid\n"
        "for i in $(seq 100); do [ -e /tmp/sshd_stand_in.ready ] && break; sleep 0.1; done");
  Shell("ip netns exec nbr setsid /usr/bin/python3 -m http.server --bind :: 8080 >/dev/null 2>&1 &"
        " for i in $(seq 100); do ip netns exec nbr ss -Hltn sport = :8080 | grep -q . && break; sleep 0.1; done");
}

// Whether the neighbour's connection to the host's TCP 22 at `address` is
// answered within two seconds.
bool NeighbourReaches(const std::string& address) {
  return Shell("ip netns exec nbr timeout 2 bash -c 'exec 3<>/dev/tcp/" + address + "/22' && echo open") == "open\n";
}

// Whether the host's connection to the neighbour's web server over IPv6
// is answered within two seconds.
bool HostReachesNeighbour() {
  return Shell("timeout 2 bash -c 'exec 3<>/dev/tcp/2001:db8:9::2/8080' && echo open") == "open\n";
}

std::string AuditEntries(const std::string& token) {
  EXPECT_EQ(Post("/integrity/audit", token, Json::object()).status, 200);
  return LastAuditEntries(token);
}

// The audit's entry of `description`: its status and detail.
std::string AuditEntry(const std::string& entries, const std::string& description) {
  for (const Json& entry : Json::parse(entries)) {
    if (entry.value("description", "").starts_with(description)) {
      return entry.value("status", "") + ": " + entry.value("detail", "");
    }
  }
  return "no entry";
}

// INPUT DROP covers IPv4: the host's service on TCP 22 is dropped there
// and, while ip6tables' INPUT accepts everything on a host with a global
// IPv6 address, answers over IPv6; the answer and the audit say so. The
// host's own ip6tables rules close IPv6 with what it needs kept (the
// neighbour stays reachable), and the panel leaves them be.
TEST_F(FirewallApiTest, InputDropSaysWhatItLeavesToTheHostsIPv6Rules) {
  AddNeighbourAndService();
  ASSERT_TRUE(NeighbourReaches("192.0.2.1"));
  ASSERT_TRUE(NeighbourReaches("2001:db8:9::1"));
  ASSERT_TRUE(HostReachesNeighbour());

  ApiAnswer dropped = Put("/firewall/conf", warden_, {{"policy_input", "DROP"}});
  ASSERT_EQ(dropped.status, 200) << dropped.raw;
  EXPECT_THAT(dropped.data().dump(), HasSubstr("IPv6 INPUT"));
  EXPECT_THAT(dropped.data().dump(), HasSubstr("ip6tables"));
  EXPECT_FALSE(NeighbourReaches("192.0.2.1"));
  EXPECT_TRUE(NeighbourReaches("2001:db8:9::1"));
  std::string audit = AuditEntries(warden_);
  EXPECT_THAT(AuditEntry(audit, "INPUT policy is DROP"), HasSubstr("ok"));
  EXPECT_THAT(audit, HasSubstr("INPUT policy is DROP (IPv4"));
  EXPECT_THAT(AuditEntry(audit, "IPv6 INPUT"), HasSubstr("failed: "));

  // The host's own rules, as the README shows them (without the SSH accept).
  Shell("ip6tables -A INPUT -i lo -j ACCEPT"
        " && ip6tables -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"
        " && ip6tables -A INPUT -p ipv6-icmp --icmpv6-type neighbour-solicitation -j ACCEPT"
        " && ip6tables -A INPUT -p ipv6-icmp --icmpv6-type neighbour-advertisement -j ACCEPT"
        " && ip6tables -A INPUT -p ipv6-icmp --icmpv6-type router-advertisement -j ACCEPT"
        " && ip6tables -P INPUT DROP");
  const std::string hostRules = Shell("ip6tables -S INPUT");
  ApiAnswer again = Put("/firewall/conf", warden_, {{"policy_input", "DROP"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.data(), "success");
  EXPECT_EQ(Shell("ip6tables -S INPUT"), hostRules);
  EXPECT_FALSE(NeighbourReaches("2001:db8:9::1"));
  Shell("ip -6 neigh flush dev lan0");
  EXPECT_TRUE(HostReachesNeighbour());
  audit = AuditEntries(warden_);
  EXPECT_THAT(AuditEntry(audit, "IPv6 INPUT"), HasSubstr("ok"));
}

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
