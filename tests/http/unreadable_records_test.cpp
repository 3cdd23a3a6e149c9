// Network and client records that exist but cannot be taken as records,
// with the real binary on the sandbox's kernel (WireGuard networks: no
// certificate authority to wait for):
// - every kind of damage (a file cut short, an object of another shape,
//   values of other types, a link to nothing, a file where the record's
//   folder belongs) leaves the record held: the start leaves netfilter as
//   it was, what it held is refused by value naming it, its file is not
//   written over, a readable client of its network is not dropped, and the
//   audit names the file;
// - an unreadable record holds each kind of value it held, also those the
//   host shows in a way that misleads (a "top" NAT rule, a client named
//   "ipv6_..."), those of a disabled client, and after a reboot wiped its
//   links and tables;
// - without ipset its isolation pairs stay, and the listing shows them;
// - a start killed between its flush and its rebuild loses none of the
//   rules kept for it.
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/crash_points.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing::unreadable_records {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kData = kPanelDataDir;

std::string ClientFile(const std::string& name) { return kData + "clients/" + name + "/" + name; }
std::string NetworkFile(const std::string& name) { return kData + "networks/" + name + "/" + name; }

// The kernel's IPv4 rules without counters and the VPN-subnet set's
// members, sorted: a start puts rules back in an order of its own.
std::vector<std::string> Netfilter() {
  std::vector<std::string> lines = SplitString(
      Shell("iptables-save | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//';"
            " ipset list zov_vpn_nets 2>/dev/null | sed -n '/^Members:/,$p'"),
      '\n');
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What is at a record's folder: kinds, link targets and digests.
std::string Fingerprint(const std::string& folder) {
  return Shell("find " + folder + " -printf '%p %y %l\\n' | sort; find " + folder +
               " -type f -exec md5sum {} + | sort");
}

// The entries of the last integrity run, once it has ended.
std::string LastRunEntries(const std::string& token) {
  std::string entries;
  WaitUntil([&] {
    const Json status = Get("/integrity/status", token).data();
    if (status["running"] != false || !status.contains("last")) return false;
    entries = status["last"]["entries"].dump();
    return true;
  });
  return entries;
}

// How a record file is damaged: `file` held `record`.
using Damage = std::function<void(const std::string& file, const std::string& record)>;

void CutInHalf(const std::string& file, const std::string& record) {
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
}

void OtherShape(const std::string& file, const std::string&) { std::ofstream(file, std::ios::trunc) << "{}"; }

// Every text of the record becomes a number.
void OtherTypes(const std::string& file, const std::string& record) {
  Json document = Json::parse(record);
  for (auto& [key, value] : document.items()) {
    if (value.is_string()) value = 7;
  }
  std::ofstream(file, std::ios::trunc) << document.dump();
}

void LinkToNothing(const std::string& file, const std::string&) {
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/nonexistent/record", file);
}

void FileForFolder(const std::string& file, const std::string& record) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << record;
}

class HeldRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHost({});
    AddPublicUplink("203.0.113.30");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    token_ = AddToken("alice");
    StartPanel(panel_, token_);
    WaitForStatusOK(token_);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  void AddNetwork(const std::string& name, const std::string& address, Json extra = Json::object()) {
    Json body = {{"name", name}, {"address", address}, {"client_to_client", true}, {"wireguard", {{"enabled", true}}}};
    body.update(extra);
    ApiAnswer added = Post("/network", token_, body);
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  void AddClient(const std::string& network, const std::string& name) {
    ApiAnswer added = Post("/client", token_, {{"network_name", network}, {"name", name}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
  }

  // The panel stopped and started on the same host, once its audit ended.
  void Restart(const std::function<void()>& whileStopped = {}) {
    panel_.reset();
    if (whileStopped) whileStopped();
    StartPanel(panel_, token_);
    WaitForStatusOK(token_);
    entries_ = LastRunEntries(token_);
  }

  // `request` is refused with 400 and a message holding `message`.
  void ExpectRefused(const std::string& path, const Json& body, const std::string& message) {
    ApiAnswer refused = Post(path, token_, body);
    EXPECT_EQ(refused.status, 400) << path << " " << body.dump() << "\n" << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(message)) << body.dump();
  }

  std::optional<RunningPanel> panel_;
  std::string token_;
  std::string entries_;  // of the audit that ended the last start
};

// --- Every kind of damage, to a network record and a client record ---

// One body for every kind of damage; each kind is a test of its own name
// (and so of its own entry, with a start of the panel to itself).
class RecordDamageTest : public HeldRecordsTest {
 protected:
  void DamageTheRecordsAndCheckWhatTheyKeep(const Damage& damage);
};

void RecordDamageTest::DamageTheRecordsAndCheckWhatTheyKeep(const Damage& damage) {
  AddNetwork("home", "10.30.0.0/24");
  AddNetwork("lab", "10.31.0.0/24");
  AddClient("home", "laptop");
  AddClient("home", "tablet");
  AddClient("lab", "probe");
  if (HasFatalFailure()) return;
  ApiAnswer peering =
      Post("/peering", token_, {{"name", "bridge"}, {"network_a", "home"}, {"network_b", "lab"}, {"bidirectional", true}});
  ASSERT_EQ(peering.status, 200) << peering.raw;
  ASSERT_EQ(Put("/firewall/reload", token_, Json::object()).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return Get("/firewall/reload/status", token_).data() == "idle"; }));
  const Json laptop = Get("/client/laptop", token_).data();
  const std::string laptopRecord = TextOf(ClientFile("laptop"));
  const Json laptopKeys = Json::parse(laptopRecord)["wireguard"];
  const std::string labRecord = TextOf(NetworkFile("lab"));
  const std::string probeRecord = TextOf(ClientFile("probe"));
  const std::vector<std::string> loaded = Netfilter();
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_peering_bridge_BtoA"));
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_intra_lab"));

  damage(ClientFile("laptop"), laptopRecord);
  damage(NetworkFile("lab"), labRecord);
  const std::string damaged = Fingerprint(kData + "clients/laptop") + Fingerprint(kData + "networks/lab");
  Restart();

  EXPECT_EQ(Netfilter(), loaded);
  const std::string ipv4 = laptop["ipv4"];
  const std::string username = laptop["username"];
  const std::string held = ", whose record cannot be read";
  // An add of the name of a record that cannot be read would write over
  // its file: the conflict naming it.
  const std::vector<std::tuple<std::string, Json, std::string>> overUnreadable = {
      {"/client", {{"network_name", "home"}, {"name", "laptop"}}, ClientFile("laptop")},
      {"/network", {{"name", "lab"}, {"address", "10.40.0.0/24"}}, NetworkFile("lab")},
  };
  for (const auto& [path, body, file] : overUnreadable) {
    ApiAnswer refused = Post(path, token_, body);
    EXPECT_EQ(refused.status, 409) << path << " " << body.dump() << "\n" << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(file)) << body.dump();
  }
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "probe"}}, "The name is already in use");
  // No host file of a WireGuard network tells a client's user name, so
  // while laptop cannot be read no user name is handed out: every add is
  // refused on it first, naming laptop.
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone"}, {"ipv4", ipv4}},
                "is held by client laptop" + held);
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone2"}, {"username", username}},
                "Username " + username + " is held by client laptop" + held);
  // Its peer's key, from the link, is not another client's to take.
  ApiAnswer keys = Put("/client/tablet/wireguard/keys", token_, laptopKeys);
  EXPECT_EQ(keys.status, 400) << keys.raw;
  EXPECT_EQ(keys.message(), "Public Key is already used by client laptop" + held) << keys.raw;
  ExpectRefused("/network", {{"name", "annex"}, {"address", "10.31.0.0/24"}},
                "Subnet 10.31.0.0/24 is held by network lab" + held);
  EXPECT_EQ(Fingerprint(kData + "clients/laptop") + Fingerprint(kData + "networks/lab"), damaged);
  EXPECT_THAT(entries_, HasSubstr(ClientFile("laptop")));
  EXPECT_THAT(entries_, HasSubstr(NetworkFile("lab")));
  EXPECT_EQ(TextOf(ClientFile("probe")), probeRecord);
}

TEST_F(RecordDamageTest, CutInHalf) { DamageTheRecordsAndCheckWhatTheyKeep(CutInHalf); }
TEST_F(RecordDamageTest, OtherShape) { DamageTheRecordsAndCheckWhatTheyKeep(OtherShape); }
TEST_F(RecordDamageTest, OtherTypes) { DamageTheRecordsAndCheckWhatTheyKeep(OtherTypes); }
TEST_F(RecordDamageTest, LinkToNothing) { DamageTheRecordsAndCheckWhatTheyKeep(LinkToNothing); }
TEST_F(RecordDamageTest, FileForFolder) { DamageTheRecordsAndCheckWhatTheyKeep(FileForFolder); }

// --- Each kind of value an unreadable record holds ---

TEST_F(HeldRecordsTest, ADisabledClientHoldsItsValues) {
  AddNetwork("home", "10.30.0.0/24");
  AddClient("home", "sleeper");
  if (HasFatalFailure()) return;
  const std::string ipv4 = Get("/client/sleeper", token_).data()["ipv4"];
  ApiAnswer disabled = Put("/client/sleeper", token_, {{"status", "disable"}});
  ASSERT_EQ(disabled.status, 200) << disabled.raw;
  WaitForStatusOK(token_);
  CutInHalf(ClientFile("sleeper"), TextOf(ClientFile("sleeper")));
  Restart();
  // Neither its address, its mark nor its user name is told by the host:
  // none is handed out.
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone"}}, "is held by client sleeper");
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone2"}, {"username", "u9"}, {"ipv4", ipv4}},
                "is held by client sleeper");
}

TEST_F(HeldRecordsTest, AnIPv6PrefixIsHeld) {
  AddNetwork("lab", "10.31.0.0/24", {{"ipv6", true}, {"address_ipv6", "fd00:31::1/64"}});
  if (HasFatalFailure()) return;
  CutInHalf(NetworkFile("lab"), TextOf(NetworkFile("lab")));
  Restart();
  ApiAnswer twin = Post("/network", token_,
                        {{"name", "annex"},
                         {"address", "10.40.0.0/24"},
                         {"ipv6", true},
                         {"address_ipv6", "fd00:31::1/64"},
                         {"wireguard", {{"enabled", true}}}});
  EXPECT_EQ(twin.status, 400) << twin.raw;
}

// The forward's DNAT rule stays in force, so its port is taken: by a new
// network's server and by another network's forward alike.
TEST_F(HeldRecordsTest, AForwardIsHeld) {
  AddNetwork("home", "10.30.0.0/24");
  AddClient("home", "laptop");
  AddNetwork("lab", "10.31.0.0/24");
  AddClient("lab", "desk");
  if (HasFatalFailure()) return;
  ApiAnswer forwarded = Post("/network/home/port_forwarding", token_,
                             {{"protocol", "udp"}, {"dst_port", 51900}, {"to_client", "laptop"}, {"to_port", 51900}});
  ASSERT_EQ(forwarded.status, 200) << forwarded.raw;
  CutInHalf(NetworkFile("home"), TextOf(NetworkFile("home")));
  Restart();
  const std::string nat = Shell("iptables-save -t nat | grep -v '^[#:]'");
  ASSERT_THAT(nat, HasSubstr("--dport 51900")) << "the unreadable network's forward is kept";
  ApiAnswer clash = Post("/network", token_,
                         {{"name", "annex"},
                          {"address", "10.40.0.0/24"},
                          {"wireguard", {{"enabled", true}, {"listen_port", "51900"}}}});
  EXPECT_EQ(clash.status, 400) << clash.raw;
  ApiAnswer second = Post("/network/lab/port_forwarding", token_,
                          {{"protocol", "udp"}, {"dst_port", 51900}, {"to_client", "desk"}, {"to_port", 51900}});
  EXPECT_EQ(second.status, 400) << second.raw;
  EXPECT_THAT(second.message(), HasSubstr("home")) << "the refusal names the holder";
  EXPECT_EQ(Shell("iptables-save -t nat | grep -v '^[#:]'"), nat) << "no second DNAT of the port";
}

TEST_F(HeldRecordsTest, AClientNamedLikeAnIPv6RuleIsReadFromItsOwnRules) {
  AddNetwork("home", "10.30.0.0/24", {{"ipv6", true}, {"address_ipv6", "fd00:30::1/64"}});
  AddClient("home", "ipv6_bob");
  if (HasFatalFailure()) return;
  const std::string ipv4 = Get("/client/ipv6_bob", token_).data()["ipv4"];
  CutInHalf(ClientFile("ipv6_bob"), TextOf(ClientFile("ipv6_bob")));
  Restart();
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone"}, {"username", "u9"}, {"ipv4", ipv4}},
                "is held by client ipv6_bob");
}

TEST_F(HeldRecordsTest, ATopNatRuleDoesNotPassForTheSubnet) {
  AddNetwork("lab", "10.31.0.0/24");
  if (HasFatalFailure()) return;
  ApiAnswer pinned = Post("/network/lab/firewall/nat?position=top", token_,
                          {{"name", "pin"}, {"action", "snat"}, {"s_ip", "192.168.77.0/24"}, {"to_source", "203.0.113.30"}});
  ASSERT_EQ(pinned.status, 200) << pinned.raw;
  ASSERT_THAT(Shell("iptables -t nat -S ZVN_lab"), HasSubstr("192.168.77.0/24"));
  CutInHalf(NetworkFile("lab"), TextOf(NetworkFile("lab")));
  Restart();
  ExpectRefused("/network", {{"name", "annex"}, {"address", "10.31.0.0/24"}},
                "Subnet 10.31.0.0/24 is held by network lab");
}

// A reboot takes the links, the chains and the set: what the host no longer
// tells is not handed out.
TEST_F(HeldRecordsTest, WhatARebootWipedIsStillHeld) {
  AddNetwork("home", "10.30.0.0/24");
  AddNetwork("lab", "10.31.0.0/24");
  AddClient("home", "laptop");
  if (HasFatalFailure()) return;
  const std::string ipv4 = Get("/client/laptop", token_).data()["ipv4"];
  CutInHalf(ClientFile("laptop"), TextOf(ClientFile("laptop")));
  CutInHalf(NetworkFile("lab"), TextOf(NetworkFile("lab")));
  Restart([] { ClearVpnKernelState(); });
  ExpectRefused("/client", {{"network_name", "home"}, {"name", "phone"}, {"username", "u9"}, {"ipv4", ipv4}},
                "is held by client laptop");
  ExpectRefused("/network", {{"name", "annex"}, {"address", "10.31.0.0/24"}}, "is held by network lab");
  ExpectRefused("/network", {{"name", "annex2"}, {"address", "10.77.0.0/24"}}, "is held by network lab");
}

// After a reboot the forward's DNAT rule is gone with its chain, so nothing
// tells its port: the network holds every forward port, as it holds every
// subnet while its subnet is not told, until its file is mended.
TEST_F(HeldRecordsTest, AForwardIsStillHeldAfterARebootWipedItsRule) {
  AddNetwork("home", "10.30.0.0/24");
  AddClient("home", "laptop");
  AddNetwork("lab", "10.31.0.0/24");
  AddClient("lab", "desk");
  if (HasFatalFailure()) return;
  const Json forward = {{"protocol", "tcp"}, {"dst_port", 8443}, {"to_client", "laptop"}, {"to_port", 443}};
  ApiAnswer forwarded = Post("/network/home/port_forwarding", token_, forward);
  ASSERT_EQ(forwarded.status, 200) << forwarded.raw;
  CutInHalf(NetworkFile("home"), TextOf(NetworkFile("home")));
  Restart([] { ClearVpnKernelState(); });
  for (int port : {8443, 9000}) {
    ApiAnswer taken = Post("/network/lab/port_forwarding", token_,
                           {{"protocol", "tcp"}, {"dst_port", port}, {"to_client", "desk"}, {"to_port", 443}});
    EXPECT_EQ(taken.status, 400) << port << ": " << taken.raw;
    EXPECT_THAT(taken.message(), HasSubstr("home")) << port << ": the refusal names the holder";
  }
  EXPECT_THAT(Shell("iptables-save -t nat"), Not(HasSubstr("--dport 8443"))) << "no DNAT of the held port";
}

// --- Isolation without ipset ---

class WithoutIpsetTest : public HeldRecordsTest {
 protected:
  void SetUp() override {
    // The panel looks its programs up on the search path: a file that
    // cannot be run stands in for ipset in this sandbox's mounts.
    std::ofstream(kStandIn) << "";
    std::filesystem::permissions(kStandIn, std::filesystem::perms::owner_read);
    ASSERT_EQ(::mount(kStandIn, "/usr/sbin/ipset", nullptr, MS_BIND, nullptr), 0);
    HeldRecordsTest::SetUp();
  }
  void TearDown() override {
    HeldRecordsTest::TearDown();
    ::umount("/usr/sbin/ipset");
  }
  static constexpr char kStandIn[] = "/tmp/no-ipset";
};

TEST_F(WithoutIpsetTest, TheIsolationPairsOfAnUnreadableNetworkStayAndAreListed) {
  AddNetwork("home", "10.30.0.0/24");
  AddNetwork("lab", "10.31.0.0/24");
  if (HasFatalFailure()) return;
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_isolation_lab_to_home"));
  const std::vector<std::string> loaded = Netfilter();
  CutInHalf(NetworkFile("lab"), TextOf(NetworkFile("lab")));
  Restart();
  EXPECT_EQ(Netfilter(), loaded);
  const std::string listed = Get("/firewall/rules/pre", token_).data().dump();
  EXPECT_THAT(listed, HasSubstr("auto_isolation_lab_to_home"));
  EXPECT_THAT(listed, HasSubstr("auto_isolation_home_to_lab"));
}

// --- A start killed in its window ---

TEST_F(HeldRecordsTest, AStartKilledBetweenItsFlushAndItsRebuildKeepsTheKeptRules) {
  AddNetwork("home", "10.30.0.0/24");
  AddNetwork("lab", "10.31.0.0/24");
  if (HasFatalFailure()) return;
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_intra_lab"));
  panel_.reset();
  CutInHalf(NetworkFile("lab"), TextOf(NetworkFile("lab")));
  // The step after the flush, as this start logs it (the log holds the
  // earlier starts' too).
  const auto globalRulesSteps = [] {
    const std::vector<std::string> messages = PanelLogMessages();
    return std::count(messages.begin(), messages.end(), "INFO: Loading (Firewall global rules)");
  };
  const auto before = globalRulesSteps();
  panel_.emplace();
  const auto flushed = [&] { return globalRulesSteps() > before; };
  ASSERT_TRUE(StopWhen(*panel_, flushed));
  // Stopped inside the window: the accept is gone from the kernel.
  ASSERT_THAT(Shell("iptables -S FORWARD"), Not(HasSubstr("auto_intra_lab")));
  Crash(*panel_);
  panel_.reset();
  StartPanel(panel_, token_);
  WaitForStatusOK(token_);
  EXPECT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_intra_lab"));
}

}  // namespace
}  // namespace corvatel::testing::unreadable_records
