// A client's credentials follow its record, with the real binary, the real
// easy-rsa and a real OpenVPN client, on a host that drifted as hosts do:
// - a certificate file lost and issued again by a fix run leaves no earlier
//   certificate of the name valid, and a delete revokes every one of them;
//   a start revokes a valid certificate that no file and no client holds;
// - a client file that cannot be read (truncated) is no deleted client: a
//   restart keeps its certificate off the revocation list, its peer, its
//   mark rules and its server files (its profile still logs in), and the
//   audit names the file; once the file is back, the profile handed out
//   before logs in as the client it was; its traffic classes stay on the
//   devices whose roots the start makes again, its IKEv2 connections and
//   password line in strongSwan's files;
// - a network file that cannot be read keeps its server running on its
//   files and the jumps to its chains, through the start's flush and the
//   firewall's rebuild, and no new network takes its name;
// - records that cannot be read (truncated, empty, a folder in the file's
//   place) keep their place: the start leaves netfilter as it was (the
//   isolation set and the network's connection-mark rules included), a new
//   client takes none of the client's address, mark and user name, a new
//   network not the network's subnet, and a refusal names the record; once
//   the files are back every value has one holder;
// - a re-issue racing its client's delete leaves no valid certificate of
//   the name and never answers 200 after the delete did;
// - a lost certificate whose certs_by_serial copy is gone too is revoked
//   by its serial.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/damaged_records.h"
#include "http/real_device.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kPki = std::string(kPanelDataDir) + "openvpn/pki";

// The serials of the index's entries of `name` whose status is `status`
// ("V" valid, "R" revoked).
std::vector<std::string> IndexSerials(const std::string& name, const std::string& status) {
  std::vector<std::string> serials;
  for (const std::string& line : SplitString(TextOf(kPki + "/index.txt"), '\n')) {
    const std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() >= 6 && fields[0] == status && fields[5] == "/CN=" + name) serials.push_back(fields[3]);
  }
  return serials;
}

// The revocation list as openssl prints it.
std::string CrlText() { return Shell("openssl crl -in " + kPki + "/crl.pem -noout -text 2>&1"); }

// The lines of `text` in order: tc lists classes in no order it promises.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines = SplitString(text, '\n');
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The kernel's IPv4 rules (without counters) and the VPN-subnet set's
// members, line by line in byte order: a start puts rules that match
// disjoint traffic back in an order of its own.
std::vector<std::string> Netfilter() {
  return SortedLines(
      Shell("iptables-save | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//';"
            " ipset list zov_vpn_nets | sed -n '/^Members:/,$p'"));
}

// The traffic classes of `dev`.
std::vector<std::string> Classes(const std::string& dev) { return SortedLines(Shell("tc class show dev " + dev)); }

class OpenvpnCredentialsTest : public RealDeviceTest {
 protected:
  // The OpenVPN service on, a network "home" with WireGuard and OpenVPN,
  // and its client "laptop".
  void AddHomeWithLaptop() {
    SwitchOpenVpnOn(token_, "Device CA", "vpn.device.test");
    if (HasFatalFailure()) return;
    ApiAnswer network = Post("/network", token_,
                             {{"name", "home"},
                              {"address", "10.30.0.0/24"},
                              {"address_openvpn", "10.30.0.254"},
                              {"wireguard", {{"enabled", true}}},
                              {"openvpn", {{"enabled", true}, {"proto", "udp"}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
    WaitForStatusOK(token_);
    AddClient("home", "laptop");
  }

  // A panel stopped and started again on the same host, with an auditor's
  // token besides the operator's (its files are read at the start).
  std::string Restart() {
    panel_.reset();
    AddGroup("auditors", {"firewall:read", "firewall:write", "peering:write"});
    AddUser({.username = "auditor", .groups = {"auditors"}});
    const std::string auditor = AddToken("auditor");
    StartPanel(panel_, token_);
    // The audit that ends the load.
    (void)LastAuditEntries(auditor);
    return auditor;
  }
};

TEST_F(OpenvpnCredentialsTest, ARepairedCertificateRetiresTheLostOneAndADeleteRevokesBoth) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  // What an earlier panel left of a client whose lost certificate it issued
  // again and which was deleted then: a valid certificate of the name that
  // no file and no client holds. The start revokes it.
  AddClient("home", "phone");
  const std::vector<std::string> phone = IndexSerials("phone", "V");
  ASSERT_EQ(phone.size(), 1u);
  std::filesystem::remove(kPki + "/issued/phone.crt");
  std::filesystem::remove_all(std::string(kPanelDataDir) + "clients/phone");
  const std::string auditor = Restart();
  EXPECT_EQ(IndexSerials("phone", "R"), phone);
  EXPECT_THAT(CrlText(), HasSubstr("Serial Number: " + phone[0]));
  const std::vector<std::string> first = IndexSerials("laptop", "V");
  ASSERT_EQ(first.size(), 1u) << TextOf(kPki + "/index.txt");

  std::filesystem::remove(kPki + "/issued/laptop.crt");
  ASSERT_EQ(Post("/integrity/fix", auditor, Json::object()).status, 200);
  EXPECT_THAT(LastAuditEntries(auditor),
              HasSubstr(R"("description":"OpenVPN certificate of laptop issued","status":"fixed")"));
  // The one issued now is the only valid one: the lost one is revoked.
  const std::vector<std::string> valid = IndexSerials("laptop", "V");
  ASSERT_FALSE(valid.empty());
  EXPECT_EQ(valid.size(), 1u) << TextOf(kPki + "/index.txt");
  const std::string reissued = valid.back();
  EXPECT_NE(reissued, first[0]);
  EXPECT_THAT(IndexSerials("laptop", "R"), ::testing::ElementsAre(first[0]));

  ApiAnswer deleted = Delete("/client/laptop", token_);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_THAT(IndexSerials("laptop", "V"), ::testing::IsEmpty()) << TextOf(kPki + "/index.txt");
  const std::string crl = CrlText();
  EXPECT_THAT(crl, HasSubstr("Serial Number: " + first[0]));
  EXPECT_THAT(crl, HasSubstr("Serial Number: " + reissued));
}

TEST_F(OpenvpnCredentialsTest, AnUnreadableClientRecordKeepsItsCredentialsUntilItIsBack) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  std::optional<PageSection> page = LinkPageSection("laptop", "OpenVPN");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->downloads.size(), 1u);
  std::ofstream("/tmp/laptop.ovpn") << page->downloads.begin()->second;
  std::ofstream("/tmp/laptop.pass") << page->credentials["Username"] << "\n" << page->credentials["Password"] << "\n";
  std::filesystem::permissions("/tmp/laptop.pass",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string file = std::string(kPanelDataDir) + "clients/laptop/laptop";
  const std::string publicKey = Json::parse(TextOf(file))["wireguard"]["public_key"];
  const std::vector<std::string> serials = IndexSerials("laptop", "V");
  ASSERT_EQ(serials.size(), 1u);
  const std::string link = Get("/network/home", token_).data()["wireguard"]["interface_name"];
  ASSERT_THAT(Shell("wg show " + link + " peers"), HasSubstr(publicKey));
  ApiAnswer limited = Put("/client/laptop", token_, {{"b_download", "10"}, {"b_upload", "5"}});
  ASSERT_EQ(limited.status, 200) << limited.raw;
  WaitForStatusOK(token_);
  MakeIkev2Service();
  ASSERT_EQ(Put("/ikev2", token_, {{"enabled", true}}).status, 200);
  ApiAnswer ikev2 = Put("/network/home", token_, {{"ikev2", {{"enabled", true}}}});
  ASSERT_EQ(ikev2.status, 200) << ikev2.raw;
  WaitForStatusOK(token_);
  const std::string record = TextOf(file);
  const std::string secretLine = Json::parse(record)["username"].get<std::string>() + " : EAP ";
  const std::string connections = "/etc/ipsec.d/corvatel/ipsec.home.conf";
  ASSERT_THAT(TextOf("/etc/ipsec.secrets"), HasSubstr(secretLine));
  const std::string laptopConnection = TextOf(connections);
  ASSERT_THAT(laptopConnection, HasSubstr("conn ikev2-laptop\n"));
  const std::vector<std::string> downloadClasses = Classes(link);
  const std::vector<std::string> uploadClasses = Classes("cvh0");
  ASSERT_THAT(Shell("tc class show dev " + link), HasSubstr("rate 10Mbit"));
  ASSERT_THAT(Shell("tc class show dev cvh0"), HasSubstr("rate 5Mbit"));

  // A disk fault, a half-copied backup: the file ends half-way.
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
  const std::string auditor = Restart();
  EXPECT_THAT(CrlText(), Not(HasSubstr(serials[0])));
  EXPECT_EQ(IndexSerials("laptop", "V"), serials);
  EXPECT_THAT(Shell("wg show " + link + " peers"), HasSubstr(publicKey));
  const std::string mangle = Shell("iptables -t mangle -S");
  EXPECT_THAT(mangle, HasSubstr("auto_mangle_dst_laptop"));
  EXPECT_THAT(mangle, HasSubstr("auto_mangle_src_laptop"));
  EXPECT_EQ(Classes(link), downloadClasses);
  EXPECT_EQ(Classes("cvh0"), uploadClasses);
  EXPECT_THAT(TextOf("/etc/ipsec.secrets"), HasSubstr(secretLine));
  EXPECT_EQ(TextOf(connections), laptopConnection);
  EXPECT_THAT(LastAuditEntries(auditor), HasSubstr(file));
  EXPECT_TRUE(panel_->WaitForLog("The record of client laptop cannot be read: " + file));
  // Its client-config file and password line are kept as well.
  StartOpenvpnDevice();
  EXPECT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
      << TextOf("/tmp/laptop.log") << TextOf(kServerLog);
  Shell("kill -9 $(cat /tmp/laptop.pid) 2>/dev/null");

  std::ofstream(file, std::ios::trunc) << record;
  Restart();
  EXPECT_EQ(IndexSerials("laptop", "V"), serials);
  EXPECT_THAT(CrlText(), Not(HasSubstr(serials[0])));
  // The profile handed out before the damage logs in.
  StartOpenvpnDevice();
  EXPECT_TRUE(WaitUntil([] { return Contains(TextOf("/tmp/laptop.log"), "Initialization Sequence Completed"); }, 40))
      << TextOf("/tmp/laptop.log") << TextOf(kServerLog);
  EXPECT_EQ(SenderSeenByInternet(), kPanelAddress);
}

TEST_F(OpenvpnCredentialsTest, AnUnreadableNetworkRecordKeepsItsServerAndItsJumps) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  const std::string pid = TextOf("/var/run/openvpn-corvatel-home.pid");
  ASSERT_FALSE(pid.empty());
  const std::string file = std::string(kPanelDataDir) + "networks/home/home";
  const std::string record = TextOf(file);
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
  const std::string auditor = Restart();
  EXPECT_TRUE(panel_->WaitForLog("The record of network home cannot be read: " + file));
  ASSERT_EQ(Post("/integrity/fix", auditor, Json::object()).status, 200);
  (void)LastAuditEntries(auditor);

  // The server runs on, on its own files, through the start and the
  // audit's repairs.
  EXPECT_EQ(TextOf("/var/run/openvpn-corvatel-home.pid"), pid);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::string(TrimSpace(pid))));
  for (const char* kept : {"/etc/openvpn/corvatel/home.conf", "/etc/openvpn/corvatel/ccd/home/laptop",
                           "/etc/openvpn/corvatel/passwords/home"}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  // Its chains are reached from the built-in chains, also after the
  // firewall's own rebuild.
  auto expectJumps = [] {
    EXPECT_THAT(Shell("iptables -S FORWARD"), HasSubstr("-A FORWARD -j ZV_home"));
    const std::string nat = Shell("iptables -t nat -S");
    EXPECT_THAT(nat, HasSubstr("-A POSTROUTING -j ZVN_home"));
    EXPECT_THAT(nat, HasSubstr("-A PREROUTING -j ZVD_home"));
    EXPECT_THAT(Shell("iptables -t mangle -S FORWARD"), HasSubstr("-A FORWARD -j ZVM_home"));
    EXPECT_THAT(Shell("ip6tables -t mangle -S FORWARD"), HasSubstr("-A FORWARD -j ZVM_home"));
  };
  expectJumps();
  ApiAnswer rebuilt = Put("/firewall/reload", auditor, Json::object());
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.raw;
  EXPECT_TRUE(WaitUntil([&] { return Get("/firewall/reload/status", auditor).data() == "idle"; }, 20));
  expectJumps();

  // An add under the name would write over the file that cannot be read.
  ApiAnswer taken = Post("/network", token_, {{"name", "home"}, {"address", "10.31.0.0/24"}});
  EXPECT_EQ(taken.status, 409) << taken.raw;
  EXPECT_THAT(taken.message(), HasSubstr(file)) << taken.raw;
  EXPECT_EQ(TextOf(file), record.substr(0, record.size() / 2));
}

// How a record file is damaged, and how it is mended.
using Damage = void (*)(const std::string& file, const std::string& record);

void Mend(const std::string& file, const std::string& record) {
  std::filesystem::remove_all(file);
  std::ofstream(file, std::ios::trunc) << record;
}

void CutInHalf(const std::string& file, const std::string& record) {
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
}

void EmptyOut(const std::string& file, const std::string&) { std::ofstream(file, std::ios::trunc); }

void ReplaceByFolder(const std::string& file, const std::string&) {
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
}

class UnreadableRecordsTest : public OpenvpnCredentialsTest {
 protected:
  // A network "lab" besides "home" with its client "laptop"; the files of
  // lab and laptop damaged, the panel restarted, then the files mended and
  // the panel restarted again.
  void KeepTheirPlaceAndTheirRules(Damage damage);
};

void UnreadableRecordsTest::KeepTheirPlaceAndTheirRules(Damage damage) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  ApiAnswer lab = Post("/network", token_,
                       {{"name", "lab"},
                        {"address", "10.31.0.0/24"},
                        {"client_to_client", true},
                        {"wireguard", {{"enabled", true}}},
                        {"openvpn", {{"enabled", true}, {"proto", "udp"}}}});
  ASSERT_EQ(lab.status, 200) << lab.raw;
  WaitForStatusOK(token_);
  // A peering takes effect with the next rebuild of the filter.
  const std::string auditor = Restart();
  ApiAnswer peering = Post("/peering", auditor,
                           {{"name", "bridge"}, {"network_a", "home"}, {"network_b", "lab"}, {"bidirectional", true}});
  ASSERT_EQ(peering.status, 200) << peering.raw;
  ASSERT_EQ(Put("/firewall/reload", auditor, Json::object()).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return Get("/firewall/reload/status", auditor).data() == "idle"; }, 20));
  const Json laptop = Get("/client/laptop", token_).data();
  const std::string clientFile = std::string(kPanelDataDir) + "clients/laptop/laptop";
  const std::string networkFile = std::string(kPanelDataDir) + "networks/lab/lab";
  const std::string clientRecord = TextOf(clientFile);
  const std::string networkRecord = TextOf(networkFile);
  const std::vector<std::string> loaded = Netfilter();
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_isolation_ipset"));
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_intra_lab"));
  ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("auto_peering_bridge_BtoA"));
  ASSERT_THAT(Shell("iptables -t mangle -S"), HasSubstr("wg_connmark_lab"));

  damage(clientFile, clientRecord);
  damage(networkFile, networkRecord);
  Restart();
  EXPECT_EQ(Netfilter(), loaded);

  // The suggestions pass over what the unreadable client holds.
  ApiAnswer tablet = Post("/client", token_, {{"network_name", "home"}, {"name", "tablet"}});
  ASSERT_EQ(tablet.status, 200) << tablet.raw;
  WaitForStatusOK(token_);
  const Json added = Get("/client/tablet", token_).data();
  for (const char* key : {"ipv4", "mangle", "username"}) EXPECT_NE(added[key], laptop[key]) << key;
  // What is asked for by value is refused, naming the holder.
  const std::string ipv4 = laptop["ipv4"];
  const std::string username = laptop["username"];
  const struct {
    const char* path;
    Json body;
    std::string message;
  } refusals[] = {
      {"/client",
       {{"network_name", "home"}, {"name", "phone"}, {"ipv4", ipv4}},
       "Address " + ipv4 + " is held by client laptop, whose record cannot be read"},
      {"/client",
       {{"network_name", "home"}, {"name", "phone"}, {"username", username}},
       "Username " + username + " is held by client laptop, whose record cannot be read"},
      {"/network",
       {{"name", "annex"}, {"address", "10.31.0.0/24"}},
       "Subnet 10.31.0.0/24 is held by network lab, whose record cannot be read"},
  };
  for (const auto& refusal : refusals) {
    ApiAnswer refused = Post(refusal.path, token_, refusal.body);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.message(), refusal.message) << refused.raw;
  }

  Mend(clientFile, clientRecord);
  Mend(networkFile, networkRecord);
  Restart();
  const Json mended = Get("/client/laptop", token_).data();
  for (const char* key : {"ipv4", "mangle", "username"}) {
    EXPECT_EQ(mended[key], laptop[key]) << key;
    EXPECT_NE(Get("/client/tablet", token_).data()[key], laptop[key]) << key;
  }
  // One client's mark rules per address.
  const std::vector<std::string> mangle = SplitString(Shell("iptables -t mangle -S"), '\n');
  for (const std::string& match : {"-s " + ipv4 + "/32 ", "-d " + ipv4 + "/32 "}) {
    EXPECT_EQ(
        std::count_if(mangle.begin(), mangle.end(), [&](const std::string& line) { return Contains(line, match); }), 1)
        << match;
  }
  EXPECT_EQ(Get("/network/lab", token_).data()["address"], "10.31.0.0/24");
}

TEST_F(UnreadableRecordsTest, TruncatedKeepTheirPlaceAndTheirRules) { KeepTheirPlaceAndTheirRules(CutInHalf); }
TEST_F(UnreadableRecordsTest, EmptyKeepTheirPlaceAndTheirRules) { KeepTheirPlaceAndTheirRules(EmptyOut); }
TEST_F(UnreadableRecordsTest, FoldersKeepTheirPlaceAndTheirRules) { KeepTheirPlaceAndTheirRules(ReplaceByFolder); }

TEST_F(OpenvpnCredentialsTest, AReissueRacingItsClientsDeleteLeavesNoCertificateOfTheName) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  using Clock = std::chrono::steady_clock;
  for (int delay : {0, 100, 200, 300}) {
    const std::string name = "racer" + std::to_string(delay);
    AddClient("home", name);
    ASSERT_EQ(IndexSerials(name, "V").size(), 1u);
    ApiAnswer reissued;
    Clock::time_point reissuedAt;
    std::thread reissue([&] {
      reissued = Put("/client/" + name + "/openvpn/regenerate", token_, Json::object());
      reissuedAt = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ApiAnswer deleted = Delete("/client/" + name, token_);
    const Clock::time_point deletedAt = Clock::now();
    reissue.join();
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    if (reissued.status == 200) {
      EXPECT_LT(reissuedAt, deletedAt) << name << ": a re-issue answered 200 after its client was deleted";
    } else {
      EXPECT_EQ(reissued.status, 404) << reissued.raw;
    }
    EXPECT_THAT(IndexSerials(name, "V"), IsEmpty()) << name << "\n" << TextOf(kPki + "/index.txt");
  }
}

TEST_F(OpenvpnCredentialsTest, ALostCertificateWithoutItsCopyIsRevokedBySerial) {
  AddHomeWithLaptop();
  if (HasFatalFailure()) return;
  const std::string auditor = Restart();
  const std::vector<std::string> lost = IndexSerials("laptop", "V");
  ASSERT_EQ(lost.size(), 1u);
  std::filesystem::remove(kPki + "/issued/laptop.crt");
  std::filesystem::remove(kPki + "/certs_by_serial/" + lost[0] + ".pem");
  ASSERT_EQ(Post("/integrity/fix", auditor, Json::object()).status, 200);
  EXPECT_THAT(LastAuditEntries(auditor),
              HasSubstr(R"("description":"OpenVPN certificate of laptop issued","status":"fixed")"));
  EXPECT_THAT(IndexSerials("laptop", "R"), ::testing::ElementsAre(lost[0])) << TextOf(kPki + "/index.txt");
  EXPECT_THAT(CrlText(), HasSubstr("Serial Number: " + lost[0]));

  const std::vector<std::string> reissued = IndexSerials("laptop", "V");
  ASSERT_EQ(reissued.size(), 1u);
  std::filesystem::remove(kPki + "/certs_by_serial/" + reissued[0] + ".pem");
  ApiAnswer deleted = Delete("/client/laptop", token_);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_THAT(IndexSerials("laptop", "V"), IsEmpty()) << TextOf(kPki + "/index.txt");
  EXPECT_THAT(CrlText(), HasSubstr("Serial Number: " + reissued[0]));
}

}  // namespace
}  // namespace corvatel::testing
