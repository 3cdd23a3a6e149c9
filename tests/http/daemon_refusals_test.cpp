// A value the daemon or the client that gets it would refuse is refused by
// the panel first, naming its field, and a change that answers a failure has
// changed nothing: OpenVPN settings the server exits on, route destinations
// that are no IPv4 subnet, VPN domains that are no address, archive records
// whose values are not of their type, a restored OpenVPN switched on without
// the files its servers read, a recovery beside a running panel, MTUs under
// IPv6's least, TCP under a service-wide fragment, IKEv2 proposals charon
// cannot build, DNS names too long for their zone and rules iptables refuses.
#include <chrono>
#include <functional>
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
#include "http/dns_fixture.h"
#include "http/ikev2_panel.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"
#include "support/zip_archive.h"

namespace corvatel::testing::daemon_refusals {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNetwork[] = "ov";
constexpr char kClient[] = "c1";
constexpr char kServerConf[] = "/etc/openvpn/corvatel/ov.conf";
constexpr char kServerPid[] = "/var/run/openvpn-corvatel-ov.pid";

// The stored files of the stores a row could touch, by digest.
std::string StoredFiles(const std::string& folders) {
  return Shell("cd " + std::string(kPanelDataDir) + " && find " + folders + " -type f | sort | xargs md5sum");
}

class DaemonRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    token_ = StartOpenVpnPanel(panel_);
    ASSERT_NO_FATAL_FAILURE(AddServingNetworkWithClient(token_, kNetwork, kClient));
    ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  bool ServerRuns() { return Get(std::string("/network/") + kNetwork + "/openvpn/info", token_).data()["running"] == true; }

  // Whether the network's server runs within 20 s of a restart.
  bool ServerComesUp() {
    for (int tries = 0; tries < 80 && !ServerRuns(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return ServerRuns();
  }

  // What a refused change must leave as it was: the kernel's rules, the
  // listeners and the processes behind them (the OpenVPN server by its pid),
  // the records as the API reads them and as they are stored.
  std::string HostState() {
    return Shell("iptables-save | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'") + Shell("ss -lunpH | sort") +
           Shell("pgrep -a 'openvpn' | sort") + TextOf(kServerPid) + TextOf(kServerConf) +
           Get("/openvpn/settings", token_).raw + Get("/openvpn/config", token_).raw +
           Get(std::string("/network/") + kNetwork, token_).raw + Get("/system/config", token_).raw +
           StoredFiles("networks clients openvpn system wireguard upstreams firewall");
  }

  // `method` `target` with `body` answers 400 naming `field` alone, and
  // the host reads the same afterwards.
  void ExpectRefused(const std::string& method, const std::string& target, const Json& body, const std::string& field) {
    const std::string before = HostState();
    ApiAnswer answer = CallApi(method, target, token_, body.dump());
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
    EXPECT_TRUE(answer.fields().contains(field)) << answer.raw;
    WaitForStatusOK(token_);
    EXPECT_EQ(HostState(), before);
  }

  // The restore of `entries` with `replaced` over them answers 400 with a
  // message beginning `message`, and the host reads the same afterwards.
  void ExpectRestoreRefused(const std::string& name, const ZipEntries& entries, const ZipEntries& replaced,
                            const std::string& message) {
    ASSERT_EQ(UploadArchive(token_, name, PackArchive(entries, replaced)).status, 200);
    const std::string before = HostState();
    ApiAnswer answer = Put("/backups/restore", token_, {{"backup_name", name}});
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_THAT(answer.message(), StartsWith(message)) << answer.raw;
    WaitForStatusOK(token_);
    EXPECT_EQ(HostState(), before);
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
};

TEST_F(DaemonRefusals, OpenVpnSettingsTheServerExitsOnAreRefusedNamingTheirField) {
  struct Row {
    const char* what;
    Json body;
    std::string field;
  };
  const Row rows[] = {
      {"a timeout under twice the keep-alive", {{"keepalive", 10}, {"keepalive_timeout", 19}}, "keepalive_timeout"},
      {"the same at the top of both ranges", {{"keepalive", 3600}, {"keepalive_timeout", 3601}}, "keepalive_timeout"},
      {"a fragment of one byte", {{"fragment", 1}}, "fragment"},
      {"a fragment one under the smallest datagram", {{"fragment", 67}}, "fragment"},
      {"a fragment over TCP", {{"proto", "tcp"}, {"fragment", 1400}}, "fragment"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Json body = Get("/openvpn/settings", token_).data();
    body.update(row.body);
    ExpectRefused("PUT", "/openvpn/settings", body, row.field);
    EXPECT_TRUE(ServerRuns());
  }
}

// The network's own proto over a service-wide fragment: each value is one
// the server takes, together they are not. Refused from either side before
// anything is stored, naming the field that made the pair.
TEST_F(DaemonRefusals, TcpAndAServiceWideFragmentAreRefusedFromEitherSide) {
  ApiAnswer tcp = Put(std::string("/network/") + kNetwork, token_, {{"openvpn", {{"enabled", true}, {"proto", "tcp"}}}});
  ASSERT_EQ(tcp.status, 200) << tcp.raw;
  WaitForStatusOK(token_);
  ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  const Json settings = Get("/openvpn/settings", token_).data();
  const std::string stored = StoredFiles("openvpn");

  Json body = settings;
  body["fragment"] = 1400;
  ExpectRefused("PUT", "/openvpn/settings", body, "fragment");
  EXPECT_EQ(Get("/openvpn/settings", token_).data(), settings);
  EXPECT_EQ(StoredFiles("openvpn"), stored);
  EXPECT_EQ(TextOf(kServerConf).find("fragment"), std::string::npos);
  EXPECT_TRUE(ServerComesUp()) << TextOf(kPanelLog);

  // The other way round: the fragment first, then a network asking for tcp.
  ApiAnswer udp =
      Put(std::string("/network/") + kNetwork, token_, {{"openvpn", {{"enabled", true}, {"proto", "udp"}}}});
  ASSERT_EQ(udp.status, 200) << udp.raw;
  WaitForStatusOK(token_);
  ASSERT_EQ(Put("/openvpn/settings", token_, body).status, 200);
  WaitForStatusOK(token_);
  ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  ExpectRefused("PUT", std::string("/network/") + kNetwork, {{"openvpn", {{"enabled", true}, {"proto", "tcp"}}}},
                "openvpn.proto");
  ExpectRefused("POST", "/network",
                {{"name", "tc"}, {"address", "10.32.0.0/24"}, {"openvpn", {{"enabled", true}, {"proto", "tcp"}}}},
                "openvpn.proto");
  EXPECT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
}

// A device that carries IPv6 takes no MTU under 1280: the kernel drops its
// IPv6 address, and OpenVPN exits at its start. Refused at every door where
// an MTU meets IPv6; the host keeps its addresses and its server.
TEST_F(DaemonRefusals, AnMTUUnderIPv6sLeastIsRefusedWhereverItMeetsIPv6) {
  const std::string network = std::string("/network/") + kNetwork;
  const Json ipv6On = {{"ipv6", true}, {"address_ipv6", "fd00:30::1/64"}};
  Json openvpn = Get("/openvpn/settings", token_).data();
  openvpn["mtu"] = 1000;
  ASSERT_EQ(Put("/openvpn/settings", token_, openvpn).status, 200);
  WaitForStatusOK(token_);
  ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  ExpectRefused("PUT", network, ipv6On, "ipv6");

  openvpn["mtu"] = 0;
  ASSERT_EQ(Put("/openvpn/settings", token_, openvpn).status, 200);
  ASSERT_EQ(Put(network, token_, ipv6On).status, 200);
  WaitForStatusOK(token_);
  ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  auto globalIPv6Addresses = [] { return Shell("ip -6 -o addr show scope global | awk '{print $2, $4}' | sort"); };
  const std::string addresses = globalIPv6Addresses();
  ASSERT_THAT(addresses, HasSubstr("fd00:30::1/64"));

  Json wireguard = Get("/wireguard/settings", token_).data();
  wireguard["mtu"] = 576;
  openvpn["mtu"] = 1000;
  const std::string key = Trimmed(Shell("wg genkey"));
  struct Row {
    const char* what;
    const char* method;
    std::string target;
    Json body;
    std::string field;
  };
  const Row rows[] = {
      {"the WireGuard settings", "PUT", "/wireguard/settings", wireguard, "mtu"},
      {"the network's WireGuard MTU", "PUT", network, {{"wireguard", {{"enabled", true}, {"mtu", 600}}}},
       "wireguard.mtu"},
      {"the OpenVPN settings", "PUT", "/openvpn/settings", openvpn, "mtu"},
      {"the network's OpenVPN MTU", "PUT", network, {{"openvpn", {{"enabled", true}, {"mtu", 1000}}}}, "openvpn.mtu"},
      {"a new network's WireGuard MTU", "POST", "/network",
       {{"name", "v6"}, {"address", "10.31.0.0/24"}, {"ipv6", true}, {"address_ipv6", "fd00:31::1/64"},
        {"wireguard", {{"enabled", true}, {"mtu", 600}}}},
       "wireguard.mtu"},
      {"an upstream with an IPv6 address", "POST", "/upstream/wg",
       {{"name", "up1"}, {"enabled", false}, {"endpoint", "192.0.2.9:51820"},
        {"public_key", Trimmed(Shell("echo " + key + " | wg pubkey"))}, {"private_key", key},
        {"address", "fd99::2/128"}, {"mtu", 576}},
       "mtu"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ExpectRefused(row.method, row.target, row.body, row.field);
  }
  EXPECT_EQ(globalIPv6Addresses(), addresses);
  EXPECT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
}

// A name valid on its own but too long under the zone's suffix would make
// named refuse the whole static zone.
TEST_F(DaemonRefusals, AStaticDnsNameFitsItsZone) {
  StartStandInUpstream();
  ASSERT_NO_FATAL_FAILURE(SwitchDnsOn(token_));
  const std::string label(63, 'a');
  auto nameOf = [&](size_t size) {
    return label + "." + label + "." + label + "." + std::string(size - 196, 'b') + ".org";
  };
  ASSERT_EQ(Post("/dns/records", token_, {{"name", "nas.example.org"}, {"type", "A"}, {"value", "192.0.2.8"}}).status,
            200);
  const std::string stored = StoredFiles("dns");
  for (size_t size : {241, 247}) {
    SCOPED_TRACE(size);
    ApiAnswer answer = Post("/dns/records", token_, {{"name", nameOf(size)}, {"type", "A"}, {"value", "192.0.2.9"}});
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_TRUE(answer.fields().contains("name")) << answer.raw;
    EXPECT_EQ(StoredFiles("dns"), stored);
  }
  ApiAnswer longest = Post("/dns/records", token_, {{"name", nameOf(240)}, {"type", "A"}, {"value", "192.0.2.9"}});
  EXPECT_EQ(longest.status, 200) << longest.raw;
  EXPECT_THAT(Shell("named-checkzone rpz.corvatel /etc/bind/db.rpz.corvatel 2>&1"), HasSubstr("OK"));
}

// iptables refuses a negated match of every address: such a rule is not
// stored, and the kernel's filter stays as it was.
TEST_F(DaemonRefusals, ARuleNegatingEveryAddressIsRefused) {
  auto rule = [](const char* key, const char* address) {
    return Json{{"name", "neg"}, {"chain", "INPUT"}, {"action", "DROP"}, {"protocol", "ANY"}, {key, address}};
  };
  for (const char* list : {"/firewall/rules/pre", "/firewall/rules/post"}) {
    for (const char* key : {"s_ip", "d_ip"}) {
      for (const char* address : {"!0.0.0.0/0", "!::/0"}) {
        SCOPED_TRACE(std::string(list) + " " + key + " " + address);
        ExpectRefused("POST", list, rule(key, address), key);
      }
    }
  }
}

TEST_F(DaemonRefusals, ARouteIsAnIPv4SubnetStoredInItsNetworkForm) {
  const std::string routes = std::string("/network/") + kNetwork + "/route";
  for (const char* destination : {"fd00:77::/64", "::/0", "::ffff:192.0.2.0/120", "192.0.2.0/0"}) {
    SCOPED_TRACE(destination);
    ExpectRefused("POST", routes, {{"destination", destination}}, "destination");
  }
  // Through the network's edit the list is held to the same.
  ExpectRefused("PUT", std::string("/network/") + kNetwork, {{"routes", {{{"destination", "fd00:77::/64"}}}}},
                "routes[0].destination");

  ApiAnswer added = Post(routes, token_, {{"destination", "192.0.2.5/24"}});
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.data(), Json::parse(R"([{"destination":"192.0.2.0/24","description":""}])"));
  WaitForStatusOK(token_);
  EXPECT_THAT(TextOf(kServerConf), HasSubstr("push \"route 192.0.2.0 255.255.255.0\""));
  // The other spelling of the same subnet is the route that exists.
  EXPECT_EQ(Post(routes, token_, {{"destination", "192.0.2.77/24"}}).status, 400);
}

TEST_F(DaemonRefusals, AVpnDomainOfDigitsAndDotsIsAnIPv4Address) {
  for (const char* domain : {"999.1.1.1", "1.5", "10.0.0.256"}) {
    SCOPED_TRACE(domain);
    ExpectRefused("PUT", std::string("/network/") + kNetwork, {{"vpn_domain", domain}}, "vpn_domain");
    Json settings = Get("/system/config", token_).data();
    settings["vpn_domain"] = domain;
    ExpectRefused("PUT", "/system/config", settings, "vpn_domain");
  }
}

TEST_F(DaemonRefusals, ARestoreRefusesARecordValueOfTheWrongTypeNamingEntryAndKey) {
  ASSERT_EQ(Post(std::string("/network/") + kNetwork + "/port_forwarding", token_,
                 {{"protocol", "tcp"}, {"dst_port", 8080}, {"to_client", kClient}, {"to_port", 80}})
                .status,
            200);
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  const std::string entry = std::string("networks/") + kNetwork + "/" + kNetwork;
  Json network;
  for (const auto& [name, content] : made) {
    if (name == entry) network = Json::parse(content);
  }
  ASSERT_TRUE(network.is_object());
  struct Row {
    const char* what;
    Json::json_pointer where;
    Json value;
    std::string key;
  };
  const Row rows[] = {
      {"a listen port as a number", Json::json_pointer("/wireguard/listen_port"), 51820, "wireguard.listen_port"},
      {"a switch as text", Json::json_pointer("/wireguard/enabled"), "yes", "wireguard.enabled"},
      {"an OpenVPN port as text", Json::json_pointer("/openvpn/port"), "1194", "openvpn.port"},
      {"a forward's port as text", Json::json_pointer("/port_forwarding/8080_tcp/dst_port"), "8080",
       "port_forwarding.8080_tcp.dst_port"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Json changed = network;
    changed[row.where] = row.value;
    ExpectRestoreRefused("typed-" + std::to_string(n++) + ".zip", made, {{entry, changed.dump()}},
                         entry + ": Value of the wrong type (" + row.key + ")");
  }
}

TEST_F(DaemonRefusals, ARestoreDoesNotSwitchOpenVpnOnWithoutTheFilesItsServersRead) {
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  auto without = [&](const std::function<bool(const std::string&)>& dropped) {
    ZipEntries kept;
    for (const auto& entry : made) {
      if (!dropped(entry.first)) kept.push_back(entry);
    }
    return kept;
  };
  const std::string refusal =
      "openvpn/OpenVPN.conf: Cannot enable OpenVPN: CA, Server certificate, DH parameters and TLS auth key are all "
      "required (enabled)";
  ExpectRestoreRefused("no-dh.zip", without([](const std::string& n) { return n == "openvpn/pki/dh.pem"; }), {},
                       refusal);
  ExpectRestoreRefused("no-ta.zip", without([](const std::string& n) { return n == "openvpn/pki/ta.key"; }), {},
                       refusal);
  ExpectRestoreRefused("no-pki.zip", without([](const std::string& n) { return n.starts_with("openvpn/pki/"); }), {},
                       refusal);
}

// The re-apply answers at once; its status then says whether the rebuild
// took whole. A rule stored by hand in a chain the kernel does not have is
// one iptables refuses.
TEST_F(DaemonRefusals, AReloadWhoseRebuildIsIncompleteIsNotAnsweredAsDone) {
  ASSERT_EQ(Post("/firewall/rules/pre", token_,
                 {{"name", "ghost"}, {"chain", "INPUT"}, {"action", "ACCEPT"}, {"protocol", "TCP"}, {"d_port", "2222"}})
                .status,
            200);
  panel_.reset();
  const std::string file = std::string(kPanelDataDir) + "firewall/rules";
  Json rules = Json::parse(TextOf(file));
  for (Json& rule : rules["pre_filter"]) {
    if (rule["name"] == "ghost") rule["chain"] = "NOWHERE";
  }
  WriteDataFile("firewall/rules", rules.dump());
  ASSERT_NO_FATAL_FAILURE(StartPanel(panel_, token_));

  ApiAnswer started = Put("/firewall/reload", token_, Json::object());
  ASSERT_EQ(started.status, 200) << started.raw;
  ApiAnswer status;
  for (int i = 0; i < 400; ++i) {
    status = Get("/firewall/reload/status", token_);
    if (status.status != 200 || status.data() != "applying") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.status, 500) << status.raw;
  EXPECT_THAT(status.message(), StartsWith("Firewall rebuild incomplete: ")) << status.raw;
}

// IKEv2 proposals charon cannot build would leave it with no connection:
// refused at the service-wide settings and at a network's section, and a
// list it builds is loaded.
class IKEv2ProposalRefusals : public Ikev2PanelTest {};

TEST_F(IKEv2ProposalRefusals, ProposalsCharonCannotBuildAreRefusedAndOnesItBuildsAreLoaded) {
  ASSERT_NO_FATAL_FAILURE(ServeOffice());
  struct Row {
    const char* target;
    Json body;
    std::string field;  // "" when accepted
  };
  auto section = [](const char* key, const char* list) { return Json{{"ikev2", {{"enabled", true}, {key, list}}}}; };
  auto strongSwanFiles = [] { return Shell("cat /etc/ipsec.conf /etc/ipsec.d/corvatel/*.conf"); };
  const Row rows[] = {
      {"/ikev2/advanced_settings", {{"ike", "aes256"}}, "ike"},
      {"/ikev2/advanced_settings", {{"ike", "modp2048"}}, "ike"},
      {"/ikev2/advanced_settings", {{"ike", "esn"}}, "ike"},
      {"/ikev2/advanced_settings", {{"ike", "aes256gcm16-modp2048"}}, "ike"},
      {"/ikev2/advanced_settings", {{"esp", "modp2048"}}, "esp"},
      {"/ikev2/advanced_settings", {{"esp", "aes256gcm16-aes256-sha256"}}, "esp"},
      {"/network/office", section("ike", "aes256"), "ikev2.ike"},
      {"/network/office", section("ike", "aes256-sha256"), "ikev2.ike"},
      {"/network/office", section("esp", "aes256gcm16-aes256-sha256"), "ikev2.esp"},
      {"/ikev2/advanced_settings", {{"ike", "aes128-sha256-modp2048,aes256gcm16-prfsha384-ecp384!"}}, ""},
      {"/ikev2/advanced_settings", {{"esp", "aes128gcm16,aes256-sha256-modp2048"}}, ""},
      {"/network/office", section("ike", "chacha20poly1305-prfsha256-curve25519"), ""},
      {"/network/office", section("esp", "aes256-sha1"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + row.body.dump());
    const std::string stored = StoredFiles("ikev2 networks clients");
    const std::string files = strongSwanFiles();
    ApiAnswer answer = Put(row.target, keeper_, row.body);
    WaitForStatusOK(keeper_);
    if (row.field.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.raw;
      const Json& values = row.body.contains("ikev2") ? row.body["ikev2"] : row.body;
      for (const char* key : {"ike", "esp"}) {
        if (values.contains(key)) {
          EXPECT_THAT(strongSwanFiles(), HasSubstr(std::string(key) + "=" + values[key].get<std::string>() + "\n"));
        }
      }
    } else {
      EXPECT_EQ(answer.status, 400) << answer.raw;
      EXPECT_TRUE(answer.fields().contains(row.field)) << answer.raw;
      EXPECT_EQ(StoredFiles("ikev2 networks clients"), stored);
      EXPECT_EQ(strongSwanFiles(), files);
    }
    EXPECT_TRUE(OfficeConnectionLoaded()) << Shell("ipsec statusall 2>&1");
  }
}

// The recovery changes nothing beside a running panel and says so; the
// panel goes on with the accounts it has.
TEST(RecoveryBesideARunningPanel, ChangesNothingAndExitsNonZero) {
  PrepareHost({});
  AddGroup("admins", {"*"});
  AddUser({.username = "alice", .groups = {"admins"}});
  const std::string token = AddToken("alice");
  std::optional<RunningPanel> panel;
  StartPanel(panel, token);
  const std::string before = StoredFiles("users groups");

  const std::string run =
      Shell("CORVATEL_ADMIN_PASSWORD=Recovery-8271 " + std::string(CORVATEL_BINARY) + " -recover 2>&1; echo \"exit $?\"");
  EXPECT_THAT(run, HasSubstr("A CORVATEL panel is running"));
  EXPECT_THAT(run, HasSubstr("exit 1"));
  EXPECT_THAT(run, Not(HasSubstr("Recovery complete")));
  EXPECT_EQ(StoredFiles("users groups"), before);
  EXPECT_EQ(Get("/system_users", token).status, 200);

  // Stopped, the panel's data directory is free for it.
  panel.reset();
  EXPECT_THAT(Shell(std::string(CORVATEL_BINARY) + " -recover 2>&1; echo \"exit $?\""), HasSubstr("exit 0"));
}

}  // namespace
}  // namespace corvatel::testing::daemon_refusals
