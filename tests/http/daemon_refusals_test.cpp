// A value the daemon or the client that gets it would refuse is refused by
// the panel first, naming its field, and a change that answers a failure has
// changed nothing: OpenVPN settings the server exits on, route destinations
// that are no IPv4 subnet, VPN domains that are no address, archive records
// whose values are not of their type, a restored OpenVPN switched on without
// the files its servers read, and a recovery beside a running panel.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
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
           StoredFiles("networks clients openvpn system");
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
// the server takes, together they are not. The server's reason is answered
// and the settings and the server are as before.
TEST_F(DaemonRefusals, ASettingsChangeNoServerStartsWithIsPutBack) {
  ApiAnswer tcp = Put(std::string("/network/") + kNetwork, token_, {{"openvpn", {{"enabled", true}, {"proto", "tcp"}}}});
  ASSERT_EQ(tcp.status, 200) << tcp.raw;
  WaitForStatusOK(token_);
  ASSERT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
  const Json settings = Get("/openvpn/settings", token_).data();
  const std::string stored = StoredFiles("openvpn");

  Json body = settings;
  body["fragment"] = 1400;
  ApiAnswer answer = Put("/openvpn/settings", token_, body);
  EXPECT_EQ(answer.status, 500) << answer.raw;
  EXPECT_THAT(answer.message(), HasSubstr("--fragment can only be used with --proto udp")) << answer.raw;
  EXPECT_EQ(Get("/openvpn/settings", token_).data(), settings);
  EXPECT_EQ(StoredFiles("openvpn"), stored);
  EXPECT_EQ(TextOf(kServerConf).find("fragment"), std::string::npos);
  EXPECT_TRUE(ServerComesUp()) << TextOf(kPanelLog);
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
