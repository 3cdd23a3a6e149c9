// A record is held to the checks of the route made for it whatever door it
// comes through: port forwards and ports through a network edit, IKEv2's
// ports through both of its switches, forwards and PKI files through a
// restore. Each refused request leaves the host as it was: the NAT rules,
// the listening UDP sockets, the OpenVPN server and the stored files. Two
// writes beside a restore's swap answer no 500.
#include <atomic>
#include <chrono>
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

namespace corvatel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNetwork[] = "ov";
constexpr char kClient[] = "c1";

Json Forward(const std::string& protocol, int dstPort, const std::string& client, int toPort) {
  return {{"protocol", protocol}, {"dst_port", dstPort}, {"to_client", client}, {"to_port", toPort}};
}

// A request, or a restore of an archive, and what it must answer.
struct Refusal {
  const char* what;
  std::string method;
  std::string target;
  Json body;
  std::string field;    // the one field named; empty: none
  std::string message;  // the start of the message
};

class RecordDoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    token_ = StartOpenVpnPanel(panel_);
    ASSERT_NO_FATAL_FAILURE(AddServingNetworkWithClient(token_, kNetwork, kClient));
    const Json stored = Get(std::string("/network/") + kNetwork, token_).data();
    wireguardPort_ = std::stoi(stored["wireguard"]["listen_port"].get<std::string>());
    openvpnPort_ = stored["openvpn"]["port"].get<int>();
  }

  void TearDown() override {
    panel_.reset();
    Shell("ipsec stop >/dev/null 2>&1");
    ClearVpnHostState();
  }

  // What a refused change must leave as it was: the DNAT rules, the UDP
  // listeners with their processes (the OpenVPN server not restarted), the
  // IKEv2 daemon, and the stored networks, IKEv2 record and PKI files.
  static std::string HostState() {
    return Shell("iptables-save -t nat | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]//'") + Shell("ss -lunpH | sort") +
           Shell("pgrep -a 'openvpn|charon' | sort") +
           Shell("cd " + std::string(kPanelDataDir) +
                 " && find networks ikev2 openvpn/pki -type f | sort | xargs md5sum");
  }

  void ExpectRefusals(const std::vector<Refusal>& cases) {
    const std::string before = HostState();
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.what);
      ApiAnswer answer = CallApi(c.method, c.target, token_, c.body.dump());
      EXPECT_EQ(answer.status, 400) << answer.raw;
      EXPECT_THAT(answer.message(), StartsWith(c.message));
      if (c.field.empty()) {
        EXPECT_TRUE(answer.fields().is_null()) << answer.raw;
      } else {
        EXPECT_EQ(answer.fields().size(), 1u) << answer.raw;
        EXPECT_TRUE(answer.fields().contains(c.field)) << answer.raw;
      }
      WaitForStatusOK(token_);
      EXPECT_EQ(HostState(), before);
    }
  }

  // The restore of `entries` uploaded as `name`, as a row.
  Refusal RestoreRow(const char* what, const std::string& name, const ZipEntries& entries, const ZipEntries& replaced,
                     const std::string& message) {
    EXPECT_EQ(UploadArchive(token_, name, PackArchive(entries, replaced)).status, 200) << what;
    return {what, "PUT", "/backups/restore", {{"backup_name", name}}, "", message};
  }

  // The network's record file of `made` with `forwards` as its port
  // forwards.
  static std::pair<std::string, std::string> NetworkWithForwards(const ZipEntries& made, const Json& forwards) {
    const std::string entry = std::string("networks/") + kNetwork + "/" + kNetwork;
    for (const auto& [name, content] : made) {
      if (name != entry) continue;
      Json record = Json::parse(content);
      record["port_forwarding"] = forwards;
      return {entry, record.dump()};
    }
    ADD_FAILURE() << "no " << entry << " in the archive";
    return {entry, ""};
  }

  std::string token_;
  std::optional<RunningPanel> panel_;
  int wireguardPort_ = 0;
  int openvpnPort_ = 0;
};

TEST_F(RecordDoorsTest, ANetworkEditIsHeldToTheForwardRouteAndItsOwnPorts) {
  const std::string target = std::string("/network/") + kNetwork;
  ExpectRefusals({
      {"a second forward of one port and protocol",
       "PUT",
       target,
       {{"port_forwarding",
         {{"7200_tcp", Forward("tcp", 7200, kClient, 80)}, {"b2", Forward("tcp", 7200, kClient, 81)}}}},
       "port_forwarding.b2.dst_port",
       "Port forward key must be its destination port and protocol: 7200_tcp"},
      {"a forward under a key that does not name it",
       "PUT",
       target,
       {{"port_forwarding", {{"a7100", Forward("udp", 7100, kClient, 80)}}}},
       "port_forwarding.a7100.dst_port",
       "Port forward key must be its destination port and protocol: 7100_udp"},
      {"a forward to no client of the network",
       "PUT",
       target,
       {{"port_forwarding", {{"7300_udp", Forward("udp", 7300, "nobody", 80)}}}},
       "port_forwarding.7300_udp.to_client",
       "Client not found in network"},
      {"OpenVPN moved onto the network's WireGuard port",
       "PUT",
       target,
       {{"openvpn", {{"port", wireguardPort_}}}},
       "openvpn.port",
       "OpenVPN port already in use by WireGuard (network: ov)"},
      {"WireGuard moved onto the network's OpenVPN port",
       "PUT",
       target,
       {{"wireguard", {{"listen_port", std::to_string(openvpnPort_)}}}},
       "wireguard.listen_port",
       "WireGuard port already in use by OpenVPN (network: ov)"},
  });
}

TEST_F(RecordDoorsTest, IKEv2IsNotSwitchedOnOverAForwardThroughAnyDoor) {
  ASSERT_EQ(Put("/ikev2/generate_ca_rsa", token_, {{"ca_common_name", "Test CA"}, {"ca_organization", "Tests"}}).status,
            200);
  const Json server = {{"server_domain", "vpn.example.com"},
                       {"server_ip", "203.0.113.10"},
                       {"server_common_name", "vpn.example.com"},
                       {"server_organization", "Tests"}};
  ASSERT_EQ(Put("/ikev2/generate_server_rsa", token_, server).status, 200);
  ASSERT_EQ(Put("/ikev2", token_, {{"enabled", false}}).status, 200);
  // With IKEv2 off the forward takes the port rightly.
  ApiAnswer forwarded =
      Post(std::string("/network/") + kNetwork + "/port_forwarding", token_, Forward("udp", 500, kClient, 500));
  ASSERT_EQ(forwarded.status, 200) << forwarded.raw;

  ZipEntries made = ArchiveEntries(CreateArchive(token_));
  Json ikev2;
  for (const auto& [name, content] : made) {
    if (name == "ikev2/IKEv2.conf") ikev2 = Json::parse(content);
  }
  ASSERT_TRUE(ikev2.is_object());
  ikev2["enabled"] = true;
  const std::string taken = "Port 500 already in use by Port forward (network: ov)";
  ExpectRefusals({
      {"the switch", "PUT", "/ikev2", {{"enabled", true}}, "enabled", taken},
      RestoreRow("an archive with the service on", "ikev2-on.zip", made, {{"ikev2/IKEv2.conf", ikev2.dump()}},
                 "ikev2/IKEv2.conf: " + taken),
  });
  EXPECT_FALSE(Get("/ikev2/config", token_).data()["enabled"].get<bool>());

  ASSERT_EQ(Delete("/ikev2/delete_server_rsa", token_).status, 200);
  ExpectRefusals({{"the server certificate, which switches it on", "PUT", "/ikev2/generate_server_rsa", server,
                   "enabled", taken}});
  const Json config = Get("/ikev2/config", token_).data();
  EXPECT_FALSE(config["enabled"].get<bool>());
  EXPECT_EQ(config["server_cert"], "");
}

TEST_F(RecordDoorsTest, ARestoreChecksForwardsAndEveryPkiFileAsTheirKind) {
  const ZipEntries made = ArchiveEntries(CreateArchive(token_));
  const std::string pki = "openvpn/pki/";
  std::string caCert;
  for (const auto& [name, content] : made) {
    if (name == pki + "ca.crt") caCert = content;
  }
  ASSERT_FALSE(caCert.empty());
  // The archive as a panel without a CA would hold it: the DH parameters,
  // the TLS key and easy-rsa's counters only.
  ZipEntries noCa;
  for (const auto& entry : made) {
    const std::string& name = entry.first;
    if (!name.starts_with(pki) || name == pki + "dh.pem" || name == pki + "ta.key" ||
        name.starts_with(pki + "serial")) {
      noCa.push_back(entry);
    }
  }
  const std::string planted = "</cert>\nscript-security 2\nup /bin/sh\n<cert>\n" + caCert;
  const std::string smallGroup = Shell("openssl dhparam 512 2>/dev/null");
  ASSERT_THAT(smallGroup, StartsWith("-----BEGIN DH PARAMETERS-----"));
  const std::string network = std::string("networks/") + kNetwork + "/" + kNetwork + ": ";
  ExpectRefusals({
      RestoreRow("a forward of the console's port", "console.zip", made,
                 {NetworkWithForwards(made, {{"8098_tcp", Forward("tcp", 8098, kClient, 80)}})},
                 network + "Destination port already in use by Panel web port"),
      RestoreRow("a forward under a key that does not name it", "key.zip", made,
                 {NetworkWithForwards(made, {{"a7100", Forward("udp", 7100, kClient, 80)}})},
                 network + "Port forward key must be its destination port and protocol: 7100_udp"),
      RestoreRow("DH parameters that are none", "dh-text.zip", made, {{pki + "dh.pem", "not a dh"}},
                 pki + "dh.pem: holds no PEM block"),
      RestoreRow("a certificate for DH parameters", "dh-cert.zip", made, {{pki + "dh.pem", caCert}},
                 pki + "dh.pem: is a \"CERTIFICATE\" PEM block"),
      RestoreRow("a 512-bit DH group", "dh-small.zip", made, {{pki + "dh.pem", smallGroup}},
                 pki + "dh.pem: holds a 512-bit group"),
      RestoreRow("a certificate without a CA", "no-ca-cert.zip", noCa, {{pki + "issued/" + kClient + ".crt", planted}},
                 pki + "issued/c1.crt: has no CA to be checked against"),
      RestoreRow("a revocation list without a CA", "no-ca-crl.zip", noCa, {{pki + "crl.pem", "junk"}},
                 pki + "crl.pem: has no CA to be checked against"),
      RestoreRow("a TLS key that is none, without a CA", "no-ca-ta.zip", noCa, {{pki + "ta.key", "garbage"}},
                 pki + "ta.key: "),
  });
}

// A record stored before the check was held to it loads as it is, and the
// start says what the check finds: the DNAT rule of a forward under a key
// that does not name it stays, and so does the forward.
TEST_F(RecordDoorsTest, TheStartReportsAStoredForwardItWouldRefuseAndKeepsIt) {
  panel_.reset();
  const std::string entry = std::string("networks/") + kNetwork + "/" + kNetwork;
  Json record = Json::parse(*ReadWholeFile(std::string(kPanelDataDir) + entry));
  record["port_forwarding"] = {{"a7100", Forward("udp", 7100, kClient, 80)}};
  WriteDataFile(entry, record.dump());
  StartPanel(panel_, token_);
  EXPECT_THAT(PanelLogMessages(),
              Contains("ERROR: Network ov: Port forward key must be its destination port and protocol: 7100_udp; "
                       "loaded as stored"));
  EXPECT_TRUE(Get(std::string("/network/") + kNetwork + "/port_forwarding", token_).data().contains("a7100"));
  EXPECT_THAT(Shell("iptables-save -t nat"), HasSubstr("--dport 7100"));
}

// `write` runs over and over beside restores of one archive for a few
// seconds; neither answers 500.
template <class Write>
void RestoreBeside(const std::string& token, Write write) {
  const std::string archive = CreateArchive(token);
  ASSERT_FALSE(archive.empty());
  std::atomic<bool> done{false};
  std::vector<ApiAnswer> writes;
  std::thread writer([&] {
    while (!done) writes.push_back(write());
  });
  std::vector<ApiAnswer> restores;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < end) {
    restores.push_back(Put("/backups/restore", token, {{"backup_name", archive}}));
    WaitForStatusOK(token);
  }
  done = true;
  writer.join();
  for (const ApiAnswer& answer : restores) EXPECT_NE(answer.status, 500) << answer.raw;
  for (const ApiAnswer& answer : writes) EXPECT_NE(answer.status, 500) << answer.raw;
  EXPECT_GT(writes.size(), 0u);
}

TEST_F(RecordDoorsTest, WritesBesideARestoreAreNoStorageFailure) {
  // A token made and deleted while the restore lists the live token files.
  RestoreBeside(token_, [&] {
    (void)Post("/profile/tokens", token_, {{"name", "brief"}});
    return Delete("/profile/tokens/brief", token_);
  });
  // A one-time link made while the restore swaps the folders.
  RestoreBeside(token_, [&] { return Post(std::string("/client/") + kClient + "/otl", token_, Json::object()); });
}

}  // namespace
}  // namespace corvatel::testing
