// The OpenVPN service of the real binary with the real easy-rsa, openssl and
// openvpn: the certificate authority and the server's parts made through
// the API, a network whose server runs, clients whose certificates,
// client-config files and password entries appear, and an OpenVPN client in
// a second network namespace that connects with a client's profile and
// credentials, is refused with another client's password or certificate,
// is listed online and is dropped through the API.
//
// Keys are elliptic-curve and the DH parameters 1024 bits (settings of this
// test's environment, which easy-rsa reads): the defaults would spend most
// of a minute on them. OpenSSL's security level is lowered for the test's
// processes alone (OPENSSL_CONF), so that such parameters are accepted.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOpenVpnPublicAddress[] = "203.0.113.10";
constexpr char kClientNetns[] = "vpnclient";
constexpr char kConfDir[] = "/etc/openvpn/corvatel";
// The server's connect and disconnect script writes here.
constexpr char kConnectionsLog[] = "/etc/openvpn/corvatel/logs/connections.log";

std::string FileTextOrEmpty(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

// Polls `done` every 250 ms for up to `seconds`.
template <class F>
bool Eventually(F done, int seconds) {
  for (int i = 0; i < seconds * 4; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

class OpenvpnApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    PrepareHost({});
    AddPublicUplink(kOpenVpnPublicAddress);
    AddGroup("operators", {"openvpn:read", "openvpn:write", "openvpn:delete", "client:read", "client:write",
                           "client:delete", "network:read", "network:write", "network:delete", "system_config:read",
                           "firewall:read", "firewall:write"});
    AddUser({.username = "operator", .groups = {"operators"}});
    token_ = AddToken("operator");
    StartPanel(panel_, token_);
  }

  void TearDown() override {
    StopClient();
    panel_.reset();
    Shell("pkill -9 openvpn; ip netns del " + std::string(kClientNetns) + " 2>/dev/null; ip link del cvlan0 2>/dev/null");
    ClearVpnHostState();
  }

  ApiAnswer PutOk(const std::string& target, const Json& body = Json::object()) {
    ApiAnswer answer = Put(target, token_, body);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.raw;
    return answer;
  }

  // The certificate authority and the server's parts, and the service on.
  // The CA's locality is left empty.
  void MakeService() {
    PutOk("/openvpn/generate_ca", {{"ca_common_name", "Test CA"},
                                   {"ca_organization", "Example & Co"},
                                   {"ca_organizational_unit", "Network Operations"},
                                   {"ca_state_or_province_name", "Bayern"},
                                   {"ca_country_name", "DE"}});
    WaitForStatusOK(token_);
    PutOk("/openvpn/generate_server", {{"server_common_name", "vpn.test"}});
    PutOk("/openvpn/generate_dh");
    PutOk("/openvpn/generate_ta");
    PutOk("/openvpn", {{"enabled", true}});
  }

  void AddOffice() {
    ApiAnswer network = Post("/network", token_,
                             {{"name", "office"},
                              {"address", "10.9.0.0/24"},
                              {"wireguard", {{"enabled", true}}},
                              {"openvpn", {{"enabled", true}}}});
    ASSERT_EQ(network.status, 200) << network.raw;
  }

  Json AddClient(const std::string& name) {
    ApiAnswer added = Post("/client", token_, {{"network_name", "office"}, {"name", name}});
    EXPECT_EQ(added.status, 200) << added.raw;
    return added.data();
  }

  // The uplink's other end becomes the client host's card, in a network
  // namespace of its own on the uplink's subnet.
  static void MakeClientHost() {
    const std::string ns = kClientNetns;
    Shell("ip netns add " + ns + " && ip link set " + std::string(kUplink) + "p netns " + ns +
          " && ip -n " + ns + " address add 203.0.113.20/24 dev " + std::string(kUplink) + "p && ip -n " + ns +
          " link set " + std::string(kUplink) + "p up && ip -n " + ns + " link set lo up");
  }

  // Starts an OpenVPN client in the client host with `profile` and the
  // credentials; its log is client.log.
  void StartClient(const std::string& profile, const std::string& username, const std::string& password) {
    StopClient();
    std::ofstream("/tmp/client.ovpn") << profile;
    std::ofstream("/tmp/client.pass") << username << "\n" << password << "\n";
    chmod("/tmp/client.pass", 0600);
    std::filesystem::remove("/tmp/client.log");
    // The client host has no default route to replace.
    Shell("ip netns exec " + std::string(kClientNetns) +
          " openvpn --config /tmp/client.ovpn --auth-user-pass /tmp/client.pass"
          " --pull-filter ignore redirect-gateway --pull-filter ignore route-ipv6"
          " --log /tmp/client.log --writepid /tmp/client.pid --daemon");
  }

  static void StopClient() {
    Shell("[ -f /tmp/client.pid ] && kill -9 $(cat /tmp/client.pid) 2>/dev/null; rm -f /tmp/client.pid");
  }

  static bool ClientLogHas(const std::string& text) {
    return FileTextOrEmpty("/tmp/client.log").find(text) != std::string::npos;
  }

  // A certificate's subject as openssl prints it on one line.
  static std::string Subject(const std::string& pem) {
    std::ofstream("/tmp/subject.pem") << pem;
    return Shell("openssl x509 -in /tmp/subject.pem -noout -subject -nameopt sep_comma_plus_space,utf8 |"
                 " sed 's/^subject=//' | tr -d '\\n'");
  }

  std::string Profile(const std::string& name) {
    ApiAnswer answer = Get("/openvpn/client_profile/" + name, token_);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return answer.data()["profile"].get<std::string>();
  }

  bool Online(const std::string& name) {
    Json online = Get("/openvpn/online", token_).data();
    if (!online.is_array()) return false;
    for (const Json& row : online) {
      if (row["name"] == name) return true;
    }
    return false;
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(OpenvpnApiTest, RefusesPartsOutOfOrderAndBadNames) {
  ApiAnswer enable = Put("/openvpn", token_, {{"enabled", true}});
  EXPECT_EQ(enable.status, 400);
  EXPECT_EQ(enable.message(),
            "Cannot enable OpenVPN: CA, Server certificate, DH parameters and TLS auth key are all required");
  EXPECT_EQ(Put("/openvpn/generate_server", token_, {{"server_common_name", "x"}}).message(),
            "CA certificate must be generated first");
  EXPECT_EQ(Put("/openvpn/generate_ca", token_, {{"ca_common_name", ""}}).message(),
            "Common Name must be filled");
  EXPECT_EQ(Put("/openvpn/generate_ca", token_, {{"ca_common_name", "A"}, {"ca_country_name", "DEU"}}).message(),
            "Country must be a two-letter code");
  EXPECT_EQ(Put("/openvpn/generate_ca", token_, {{"ca_common_name", "A\nB"}}).status, 400);
  // easy-rsa would run what follows the backtick as sed commands, a shell among them.
  for (const char* field : {"ca_common_name", "ca_organization", "ca_organizational_unit"}) {
    Json names = {{"ca_common_name", "A"}};
    names[field] = "a`;e touch /tmp/ca-name-ran;s`b";
    ApiAnswer refused = Put("/openvpn/generate_ca", token_, names);
    EXPECT_EQ(refused.status, 400) << field;
    EXPECT_EQ(refused.message(), "Certificate names cannot hold a backtick (`)") << field;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/ca-name-ran"));
  EXPECT_FALSE(std::filesystem::exists("/usr/local/corvatel/openvpn/pki/ca.crt"));

  ApiAnswer cipher = Put("/openvpn/settings", token_, {{"cipher", "BF-CBC"}});
  EXPECT_EQ(cipher.message(), "Invalid cipher");
  EXPECT_EQ(Put("/openvpn/settings", token_, {{"compress", "lz4"}}).message(), "Invalid compression");
  EXPECT_EQ(Put("/openvpn/settings", token_, {{"tls_cipher", "X\npush \"route 0.0.0.0\""}}).status, 400);
  EXPECT_EQ(Get("/openvpn/settings", token_).data()["cipher"], "AES-256-GCM");

  EXPECT_EQ(Get("/openvpn/online", token_).data(), Json());
  ApiAnswer nobody = Delete("/openvpn/online/ghost", token_);
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.data(), "success");
  EXPECT_EQ(Get("/client/ghost/openvpn/cert_status", token_).status, 404);
}

TEST_F(OpenvpnApiTest, ClientConnectsWithItsOwnCredentialsOnlyAndIsDropped) {
  MakeService();
  const Json conf = Get("/openvpn/config", token_).data();
  EXPECT_THAT(conf["ca_cert"].get<std::string>(), HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_EQ(conf["ca_key"], "");
  EXPECT_EQ(conf["server_key"], "");
  EXPECT_EQ(conf["enabled"], true);
  const Json status = Get("/openvpn/status", token_).data();
  EXPECT_EQ(status["ca_cert"]["message"], "Certificate valid");
  EXPECT_EQ(status["dh_pem"]["message"], "DH parameters present");
  // The organisational fields the CA was made with are its subject, and
  // nothing the form did not give (no placeholder, no e-mail).
  EXPECT_EQ(Subject(conf["ca_cert"].get<std::string>()),
            "C=DE, ST=Bayern, O=Example & Co, OU=Network Operations, CN=Test CA");

  AddOffice();
  const Json office = Get("/network/office", token_).data();
  EXPECT_EQ(office["openvpn"]["port"], 1194);
  EXPECT_EQ(office["openvpn"]["proto"], "udp");
  const std::string config = FileTextOrEmpty(std::string(kConfDir) + "/office.conf");
  for (const char* line : {"port 1194\n", "local 203.0.113.10\n", "dev ovpn1194\n", "ifconfig 10.9.0.254 255.255.255.0\n",
                           "script-security 2\n", "auth-user-pass-verify /etc/openvpn/corvatel/auth.sh via-file\n",
                           "management /var/run/openvpn-corvatel-office.sock unix\n", "verb 4\n",
                           "push \"redirect-gateway def1 bypass-dhcp\"\n", "user nobody\n"}) {
    EXPECT_THAT(config, HasSubstr(line));
  }
  ASSERT_TRUE(Eventually([] { return Shell("ip link show ovpn1194 2>/dev/null") != ""; }, 10))
      << FileTextOrEmpty(kPanelLog) << FileTextOrEmpty(std::string(kConfDir) + "/logs/office.log");
  // Both sides of the policy routing, the OpenVPN mark above every client mark.
  EXPECT_THAT(Shell("ip rule"), HasSubstr("fwmark 0x18b4a lookup 101194"));

  const Json alice = AddClient("alice");
  const Json bob = AddClient("bob");
  EXPECT_EQ(Get("/client/alice/openvpn/cert_status", token_).data()["cert_status"], "issued");
  EXPECT_EQ(Subject(FileTextOrEmpty("/usr/local/corvatel/openvpn/pki/issued/alice.crt")), "CN=alice");
  EXPECT_THAT(FileTextOrEmpty(std::string(kConfDir) + "/ccd/office/alice"),
              HasSubstr("ifconfig-push " + alice["ipv4"].get<std::string>() + " 255.255.255.0\n"));
  const std::string passwords = FileTextOrEmpty(std::string(kConfDir) + "/passwords/office");
  EXPECT_THAT(passwords, HasSubstr(alice["username"].get<std::string>() + ":alice:$6$"));
  EXPECT_THAT(passwords, Not(HasSubstr(alice["password"].get<std::string>())));
  struct stat passwordFile {};
  ASSERT_EQ(stat((std::string(kConfDir) + "/passwords/office").c_str(), &passwordFile), 0);
  EXPECT_EQ(passwordFile.st_mode & 0777, 0640u);
  struct stat logDir {};
  ASSERT_EQ(stat((std::string(kConfDir) + "/logs").c_str(), &logDir), 0);
  EXPECT_EQ(logDir.st_mode & 0002, 0u);

  MakeClientHost();
  const std::string aliceProfile = Profile("alice");
  EXPECT_THAT(aliceProfile, HasSubstr("remote 203.0.113.10 1194\n"));

  // Another client's password with alice's certificate.
  StartClient(aliceProfile, bob["username"], bob["password"]);
  EXPECT_TRUE(Eventually([] { return ClientLogHas("AUTH_FAILED"); }, 30)) << FileTextOrEmpty("/tmp/client.log");
  EXPECT_THAT(FileTextOrEmpty(std::string(kConfDir) + "/logs/auth.log"), HasSubstr("does not belong to cn=alice"));

  // Bob's certificate with alice's password.
  StartClient(Profile("bob"), alice["username"], alice["password"]);
  EXPECT_TRUE(Eventually([] { return ClientLogHas("AUTH_FAILED"); }, 30)) << FileTextOrEmpty("/tmp/client.log");

  StartClient(aliceProfile, alice["username"], alice["password"]);
  ASSERT_TRUE(Eventually([] { return ClientLogHas("Initialization Sequence Completed"); }, 30))
      << FileTextOrEmpty("/tmp/client.log") << FileTextOrEmpty(std::string(kConfDir) + "/logs/office.log");
  EXPECT_TRUE(Eventually([&] { return Online("alice"); }, 15));
  // Refused attempts leave the server's list within seconds.
  EXPECT_TRUE(Eventually(
      [&] { return Get("/network/office/openvpn/info", token_).data()["online_count"] == 1; }, 25));
  // The server's status file lists a session before it gives it its
  // address; the address follows at the file's next write.
  EXPECT_TRUE(Eventually([&] {
    const Json rows = Get("/openvpn/online", token_).data();
    return rows.is_array() && rows.size() == 1 && rows[0]["virtual_ip"] != "";
  }, 25));
  const Json online = Get("/openvpn/online", token_).data();
  ASSERT_TRUE(online.is_array());
  EXPECT_EQ(online[0]["username"], alice["username"]);
  EXPECT_EQ(online[0]["virtual_ip"], alice["ipv4"]);
  EXPECT_EQ(online[0]["network"], "office");
  bool listed = false;
  for (const Json& row : Get("/client/online", token_).data()) listed = listed || row["protocol"] == "OpenVPN";
  EXPECT_TRUE(listed);

  ApiAnswer dropped = Delete("/openvpn/online/alice", token_);
  EXPECT_EQ(dropped.status, 200) << dropped.raw;
  EXPECT_TRUE(Eventually(
      [] { return FileTextOrEmpty(kConnectionsLog).find("DISCONNECT cn=alice") != std::string::npos; },
      10));

  // A server that cannot be asked is not reported as done.
  Shell("kill -9 $(cat /var/run/openvpn-corvatel-office.pid)");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Delete("/openvpn/online/alice", token_).status, 500);
}

// A network delete, or an edit that switches a network's OpenVPN off,
// takes the server's files along (the password file holds its clients'
// hashes): what stays is what a clean start writes.
TEST_F(OpenvpnApiTest, ServerFilesGoWithTheirNetwork) {
  MakeService();
  AddOffice();
  AddClient("ann");
  ApiAnswer branch =
      Post("/network", token_, {{"name", "branch"}, {"address", "10.10.0.0/24"}, {"openvpn", {{"enabled", true}}}});
  ASSERT_EQ(branch.status, 200) << branch.raw;
  const auto serverFiles = [] {
    return Shell("cd " + std::string(kConfDir) + " && find . -path ./logs -prune -o -path ./status -prune -o -print | sort");
  };
  ASSERT_THAT(serverFiles(), HasSubstr("./passwords/office\n"));

  PutOk("/network/office", {{"openvpn", {{"enabled", false}}}});
  WaitForStatusOK(token_);
  EXPECT_EQ(Delete("/network/branch", token_).status, 200);
  const std::string left = serverFiles();
  EXPECT_THAT(left, Not(HasSubstr("office")));
  EXPECT_THAT(left, Not(HasSubstr("branch")));

  panel_.reset();
  Shell("pkill -9 openvpn");
  StartPanel(panel_, token_);
  EXPECT_EQ(left, serverFiles());
}

// The entries of an integrity run ("audit" or "fix") started now, waited
// for, as JSON text.
std::string IntegrityRunNow(const std::string& token, const std::string& mode) {
  auto waitForTheRun = [&] {
    for (int i = 0; i < 2400 && Get("/integrity/status", token).data()["running"] != false; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // The start's own audit may still run.
  waitForTheRun();
  EXPECT_EQ(Post("/integrity/" + mode, token, Json::object()).status, 200);
  waitForTheRun();
  return Get("/integrity/status", token).data()["last"]["entries"].dump();
}

std::string AuditNow(const std::string& token) { return IntegrityRunNow(token, "audit"); }

// The service switched off on purpose runs no server, so its tun and the
// tun's shaping are gone by design: the audit fails none of them. Switched
// on again, each server's tun gets its root and its clients' classes back.
TEST_F(OpenvpnApiTest, TheServiceSwitchedOffAndOnIsAuditedAsOffAndComesBackShaped) {
  MakeService();
  AddOffice();
  ApiAnswer client = Post("/client", token_, {{"network_name", "office"}, {"name", "ann"}, {"b_download", "20"}});
  ASSERT_EQ(client.status, 200) << client.raw;
  WaitForStatusOK(token_);
  const std::string tun = "ovpn" + std::to_string(Get("/network/office", token_).data()["openvpn"]["port"].get<int>());
  ASSERT_TRUE(Eventually([&] { return Shell("tc class show dev " + tun).find("1:8001") != std::string::npos; }, 20))
      << Shell("tc class show dev " + tun);

  PutOk("/openvpn", {{"enabled", false}});
  WaitForStatusOK(token_);
  const std::string off = AuditNow(token_);
  EXPECT_THAT(off, Not(HasSubstr(tun + "\"")));
  EXPECT_THAT(off, Not(HasSubstr("\"failed\"")));

  PutOk("/openvpn", {{"enabled", true}});
  WaitForStatusOK(token_);
  EXPECT_TRUE(Eventually([&] { return Shell("tc class show dev " + tun).find("1:8001") != std::string::npos; }, 20))
      << Shell("tc class show dev " + tun);
  EXPECT_THAT(Shell("tc qdisc show dev " + tun), HasSubstr("qdisc htb 1: root"));
  EXPECT_THAT(AuditNow(token_), Not(HasSubstr("\"failed\"")));
}

// The office network serving both protocols, with the client ann and a
// forward to it, on an uplink that then loses its address (a DHCP renewal:
// the kernel drops the default route with the address).
class UplinkAddressGapTest : public OpenvpnApiTest {
 protected:
  void SetUp() override {
    OpenvpnApiTest::SetUp();
    MakeService();
    AddOffice();
    AddClient("ann");
    ASSERT_EQ(Post("/network/office/port_forwarding", token_,
                   {{"protocol", "tcp"}, {"dst_port", 8443}, {"to_client", "ann"}, {"to_port", 443}})
                  .status,
              200);
    WaitForStatusOK(token_);
  }

  static void DropTheUplinksAddress() {
    Shell("ip address del " + Uplink());
    ASSERT_EQ(Shell("ip route show default"), "");
  }

  static std::string Uplink() { return std::string(kOpenVpnPublicAddress) + "/24 dev " + kUplink; }
  static std::string ServerFile() { return std::string(kConfDir) + "/office.conf"; }
  static std::string Nat() { return Shell("iptables-save -t nat"); }
};

// Beside a LAN link, the LAN's address is never the public one: through a
// fix, a restart and a client add the rules, the server and the profiles
// keep the address they hold.
TEST_F(UplinkAddressGapTest, ALanLinksAddressIsNeverTakenAsThePublicOne) {
  Shell("ip link add cvlan0 type veth peer name cvlan0p && ip address add 192.168.50.1/24 dev cvlan0"
        " && ip link set cvlan0 up && ip link set cvlan0p up");
  ASSERT_NO_FATAL_FAILURE(DropTheUplinksAddress());
  auto expectHeld = [&](const std::string& when, const std::string& client) {
    SCOPED_TRACE(when);
    EXPECT_THAT(Nat() + FileTextOrEmpty(ServerFile()), Not(HasSubstr("192.168.50.1")));
    EXPECT_THAT(Nat(), HasSubstr("--to-source " + std::string(kOpenVpnPublicAddress)));
    EXPECT_THAT(Nat(), HasSubstr("-d " + std::string(kOpenVpnPublicAddress) + "/32"));
    ApiAnswer wireguard = Get("/client/" + client + "/config/text", token_);
    EXPECT_EQ(wireguard.status, 200) << wireguard.raw;
    EXPECT_THAT(wireguard.raw, HasSubstr("Endpoint = " + std::string(kOpenVpnPublicAddress) + ":"));
    EXPECT_THAT(Profile(client), HasSubstr("remote " + std::string(kOpenVpnPublicAddress) + " "));
  };
  EXPECT_THAT(AuditNow(token_), Not(HasSubstr("192.168.50.1")));
  expectHeld("an audit", "ann");
  EXPECT_THAT(IntegrityRunNow(token_, "fix"), Not(HasSubstr("192.168.50.1")));
  expectHeld("a fix", "ann");
  panel_.reset();
  StartPanel(panel_, token_);
  WaitForStatusOK(token_);
  expectHeld("a restart", "ann");
  AddClient("bob");
  WaitForStatusOK(token_);
  expectHeld("a client add", "bob");

  Shell("ip address add " + Uplink() + " && ip route add default via 203.0.113.1 dev " + kUplink);
  IntegrityRunNow(token_, "fix");
  EXPECT_THAT(Nat() + FileTextOrEmpty(ServerFile()), Not(HasSubstr("192.168.50.1")));
  EXPECT_THAT(AuditNow(token_), Not(HasSubstr("\"failed\"")));
}

// A start in such a gap with nothing held (a boot before the lease, no
// other link) writes no address-bound rule: the audit fails those entries
// with the reason, never "left as they are"; the profiles are refused with
// theirs, never served with an empty server; the fix once the address is
// back writes the rules and binds the server.
TEST_F(UplinkAddressGapTest, AStartInAGapWithNothingHeldIsReportedAndMendedOnceTheAddressReturns) {
  panel_.reset();
  Shell("kill -9 $(cat /var/run/openvpn-corvatel-office.pid); iptables -t nat -F; iptables -t nat -X");
  ASSERT_NO_FATAL_FAILURE(DropTheUplinksAddress());
  StartPanel(panel_, token_);
  WaitForStatusOK(token_);
  EXPECT_THAT(Nat(), Not(HasSubstr("-j SNAT")));
  EXPECT_THAT(Nat(), Not(HasSubstr("-j DNAT")));
  std::map<std::string, std::string> gap;
  for (const Json& entry : Json::parse(AuditNow(token_))) {
    const std::string description = entry["description"];
    if (description.find("the public address") == std::string::npos) continue;
    gap[description] = entry["status"];
    EXPECT_THAT(entry.value("detail", ""), HasSubstr("no public IPv4 address")) << description;
    EXPECT_THAT(entry.value("detail", ""), Not(HasSubstr("left as they are"))) << description;
  }
  EXPECT_EQ(gap, (std::map<std::string, std::string>{
                     {"SNAT to the public address", "failed"},
                     {"DNAT on the public address", "failed"},
                     {"OpenVPN server of office listens on the public address", "failed"}}));
  AddClient("bob");
  for (const std::string target :
       {"/client/ann/config/text", "/client/bob/config/text", "/openvpn/client_profile/ann", "/client/ann/config/qr"}) {
    ApiAnswer refused = Get(target, token_);
    EXPECT_EQ(refused.status, 400) << target << " " << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr("no public IPv4 address")) << target;
  }

  Shell("ip address add " + Uplink() + " && ip route add default via 203.0.113.1 dev " + kUplink);
  IntegrityRunNow(token_, "fix");
  EXPECT_THAT(Nat(), HasSubstr("--to-source " + std::string(kOpenVpnPublicAddress)));
  EXPECT_THAT(Nat(), HasSubstr("-d " + std::string(kOpenVpnPublicAddress) + "/32"));
  EXPECT_THAT(FileTextOrEmpty(ServerFile()), HasSubstr("local " + std::string(kOpenVpnPublicAddress) + "\n"));
  EXPECT_THAT(AuditNow(token_), Not(HasSubstr("\"failed\"")));
  EXPECT_THAT(Profile("ann"), HasSubstr("remote " + std::string(kOpenVpnPublicAddress) + " "));
}

}  // namespace
}  // namespace corvatel::testing
