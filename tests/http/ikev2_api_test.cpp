// The IKEv2 endpoints of the real binary: the certificate authority and
// server certificate made with strongSwan's pki and checked with openssl,
// the strongSwan files of a network with two clients, and charon started
// with the network's connections (this kernel has no ESP: that the daemon
// loads the connections is the check, no tunnel carries traffic).
//
// The cast: "keeper" may do everything with IKEv2, networks and clients;
// "watcher" may only read the IKEv2 service. Keys are 2048-bit here
// (CORVATEL_IKEV2_RSA_BITS), the service's own default being 4096.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPublicAddress[] = "203.0.113.21";

std::string Trimmed(const std::string& text) { return std::string(TrimSpace(text)); }

std::string FileText(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

class Ikev2ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    PrepareHost({});
    AddPublicUplink(kPublicAddress);
    AddGroup("ikev2", {"ikev2:read", "ikev2:write", "ikev2:delete", "network:read", "network:write",
                       "client:read", "client:write", "client:delete", "system_config:read"});
    AddGroup("readers", {"ikev2:read"});
    AddUser({.username = "keeper", .groups = {"ikev2"}});
    AddUser({.username = "watcher", .groups = {"readers"}});
    keeper_ = AddToken("keeper");
    watcher_ = AddToken("watcher");
    StartPanel(panel_, keeper_);
  }

  void TearDown() override {
    panel_.reset();
    Shell("ipsec stop >/dev/null 2>&1");
    ClearVpnHostState();
  }

  void GenerateCa() {
    ApiAnswer ca = Put("/ikev2/generate_ca_rsa", keeper_,
                       {{"ca_common_name", "Test CA"}, {"ca_organization", "Corvatel Tests"}, {"ca_country_name", "DE"}});
    ASSERT_EQ(ca.status, 200) << ca.raw;
  }

  void GenerateServer() {
    ApiAnswer server = Put("/ikev2/generate_server_rsa", keeper_,
                           {{"server_domain", "vpn.example.com"},
                            {"server_ip", kPublicAddress},
                            {"server_common_name", "vpn.example.com"},
                            {"server_organization", "Corvatel Tests"}});
    ASSERT_EQ(server.status, 200) << server.raw;
  }

  static void ExpectRefusal(const ApiAnswer& answer, const std::string& message) {
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.message(), message);
  }

  std::string keeper_;
  std::string watcher_;
  std::optional<RunningPanel> panel_;
};

TEST_F(Ikev2ApiTest, CertificatesAreMadeInOrderVerifyAndAreRemovedAgain) {
  ExpectRefusal(Put("/ikev2/generate_server_rsa", keeper_, Json::object()),
                "The root certificate is not present in the system");
  ExpectRefusal(Put("/ikev2", keeper_, {{"enabled", false}}), "The ROOT certificate is not present in the system");
  ApiAnswer unnamed = Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", ""}});
  ExpectRefusal(unnamed, "Common Name must be filled");
  EXPECT_EQ(unnamed.fields()["ca_common_name"], "Common Name must be filled");
  // A comma would add a part of its own to the certificate's name.
  ExpectRefusal(Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", "x"}, {"ca_organization", "a, CN=evil"}}),
                "Organization must not hold , = + \" \\ / or control characters");

  GenerateCa();
  ExpectRefusal(Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", "x"}, {"ca_organization", "y"}}),
                "The root certificate is already in the system");
  ExpectRefusal(Put("/ikev2", keeper_, {{"enabled", true}}), "The SERVER certificate is not present in the system");
  ExpectRefusal(Put("/ikev2/generate_server_rsa", keeper_,
                    {{"server_domain", "vpn.example.com\nleftauth=psk"}, {"server_ip", kPublicAddress},
                     {"server_common_name", "vpn"}, {"server_organization", "o"}}),
                "Server Domain must be a host name or an IP address");
  GenerateServer();

  EXPECT_EQ(Trimmed(Shell("openssl verify -CAfile /etc/ipsec.d/cacerts/ca-cert.pem "
                          "/etc/ipsec.d/certs/server-cert.pem")),
            "/etc/ipsec.d/certs/server-cert.pem: OK");
  EXPECT_THAT(Shell("openssl x509 -noout -subject -in /etc/ipsec.d/cacerts/ca-cert.pem"),
              HasSubstr("CN = Test CA, O = Corvatel Tests, OU = Test CA, C = DE"));
  EXPECT_THAT(Shell("openssl x509 -noout -ext subjectAltName -in /etc/ipsec.d/certs/server-cert.pem"),
              HasSubstr("DNS:vpn.example.com"));
  EXPECT_EQ(Trimmed(Shell("stat -c %a /etc/ipsec.d/private/ca-key.pem /etc/ipsec.d/private/server-key.pem")),
            "600\n600");

  ApiAnswer status = Get("/ikev2/status", watcher_);
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.data()["enabled"], true);
  EXPECT_EQ(status.data()["ca_cert"]["message"], "certificate trusted, lifetimes valid");
  EXPECT_EQ(status.data()["server_cert"]["valid"], true);
  EXPECT_THAT(status.data()["server_cert"]["info"].get<std::string>(), HasSubstr("vpn.example.com"));

  // The keys go to callers who may change the service only.
  Json full = Get("/ikev2/config", keeper_).data();
  Json read_only = Get("/ikev2/config", watcher_).data();
  EXPECT_THAT(full["ca_key"].get<std::string>(), HasSubstr("PRIVATE KEY"));
  EXPECT_THAT(full["server_key"].get<std::string>(), HasSubstr("PRIVATE KEY"));
  EXPECT_EQ(read_only["ca_key"], "");
  EXPECT_EQ(read_only["server_key"], "");
  EXPECT_EQ(read_only["ca_cert"], full["ca_cert"]);

  ApiAnswer first = Delete("/ikev2/delete_server_rsa", keeper_);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.data()["server_cert"], "");
  EXPECT_EQ(first.data()["enabled"], false);
  ExpectRefusal(Delete("/ikev2/delete_server_rsa", keeper_), "The SERVER certificate is not present in the system");
  ApiAnswer root = Delete("/ikev2/delete_ca_rsa", keeper_);
  ASSERT_EQ(root.status, 200) << root.raw;
  for (const char* key : {"ca_key", "ca_cert", "server_key", "server_cert"}) EXPECT_EQ(root.data()[key], "") << key;
  EXPECT_FALSE(FileExists("/etc/ipsec.d/cacerts/ca-cert.pem"));
  ExpectRefusal(Delete("/ikev2/delete_ca_rsa", keeper_), "The ROOT certificate is not present in the system");
}

TEST_F(Ikev2ApiTest, ImportChecksThatKeyAndCertificateBelongTogether) {
  Shell("cd /tmp && pki --gen --type rsa --size 2048 --outform pem > a.pem 2>/dev/null && "
        "pki --gen --type rsa --size 2048 --outform pem > b.pem 2>/dev/null && "
        "pki --self --ca --lifetime 30 --in a.pem --type rsa --dn 'CN=Imported' --outform pem > a.crt 2>/dev/null && "
        "pki --gen --type ecdsa --size 256 --outform pem > ec.pem 2>/dev/null && "
        "pki --self --ca --lifetime 30 --in ec.pem --type ecdsa --dn 'CN=EC' --outform pem > ec.crt 2>/dev/null");
  const std::string cert = FileText("/tmp/a.crt");
  ASSERT_THAT(cert, HasSubstr("BEGIN CERTIFICATE"));

  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}}), "CaKey must be filled");
  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}, {"ca_key", FileText("/tmp/b.pem")}}),
                "Public keys do not match");
  EXPECT_EQ(Get("/ikev2/config", keeper_).data()["ca_cert"], "");
  EXPECT_FALSE(FileExists("/etc/ipsec.d/cacerts/ca-cert.pem"));
  EXPECT_FALSE(FileExists("/etc/ipsec.d/private/ca-key.pem"));
  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_,
                    {{"ca_cert", FileText("/tmp/ec.crt")}, {"ca_key", FileText("/tmp/ec.pem")}}),
                "RSA key failed");

  ApiAnswer imported = Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}, {"ca_key", FileText("/tmp/a.pem")}});
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.data()["ca_cert"], cert);
  EXPECT_EQ(FileText("/etc/ipsec.d/cacerts/ca-cert.pem"), cert);
}

TEST_F(Ikev2ApiTest, NetworkWithTwoClientsGetsItsFilesAndCharonLoadsItsConnections) {
  ExpectRefusal(Post("/network", keeper_, {{"name", "office"}, {"address", "10.8.0.0/24"}, {"ikev2", {{"enabled", true}}}}),
                "IKEv2 module is not enabled");
  GenerateCa();
  GenerateServer();
  ApiAnswer network = Post("/network", keeper_,
                           {{"name", "office"},
                            {"address", "10.8.0.0/24"},
                            {"dns_1", "10.8.0.1"},
                            {"dns_2", ""},
                            {"ikev2", {{"enabled", true}, {"dpddelay", 30}}}});
  ASSERT_EQ(network.status, 200) << network.raw;
  EXPECT_EQ(FileText("/etc/ipsec.d/corvatel/ipsec.office.conf"), "");

  ASSERT_EQ(Post("/client", keeper_, {{"network_name", "office"}, {"name", "c1"}, {"username", "u1"},
                                      {"password", R"(p"w\1)"}, {"ipv4", "10.8.0.5"}})
                .status,
            200);
  ASSERT_EQ(Post("/client", keeper_, {{"network_name", "office"}, {"name", "c2"}, {"username", "u2"},
                                      {"password", "secret2"}, {"ipv4", "10.8.0.6"}, {"status", "disable"}})
                .status,
            200);

  EXPECT_EQ(FileText("/etc/ipsec.d/corvatel/ipsec.office.conf"),
            "conn ikev2-c1\n\tauto=add\n\teap_identity=u1\n\tdpddelay=30\n\tleftsourceip=10.8.0.253\n"
            "\trightsourceip=10.8.0.5\n\trightdns=10.8.0.1\n\n"
            "conn ikev2-c2\n\tauto=add\n\teap_identity=u2\n\tdpddelay=30\n\tleftsourceip=10.8.0.253\n"
            "\trightsourceip=10.8.0.6\n\trightdns=10.8.0.1\n\n");
  // The disabled client keeps its connection but cannot log in.
  EXPECT_EQ(FileText("/etc/ipsec.secrets"), ": RSA \"server-key.pem\"\nu1 : EAP \"p\\\"w\\\\1\"\n");
  EXPECT_EQ(Trimmed(Shell("stat -c %a /etc/ipsec.secrets")), "600");
  const std::vector<std::string> main_lines = SplitString(FileText("/etc/ipsec.conf"), '\n');
  ASSERT_EQ(main_lines.size(), 41u);
  EXPECT_EQ(main_lines[30], "\tleftid=vpn.example.com");

  // The route change rewrites the connection file at once.
  ASSERT_EQ(Post("/network/office/route", keeper_, {{"destination", "192.168.50.0/24"}}).status, 200);
  EXPECT_THAT(FileText("/etc/ipsec.d/corvatel/ipsec.office.conf"),
              HasSubstr("\tleftsubnet=10.8.0.0/24,192.168.50.0/24\n"));

  std::string statusall;
  for (int i = 0; i < 100 && !Contains(statusall, "ikev2-c2"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    statusall = Shell("ipsec statusall 2>&1");
  }
  EXPECT_THAT(statusall, HasSubstr("ikev2-c1:"));
  EXPECT_THAT(statusall, HasSubstr("ikev2-c2:"));
  EXPECT_THAT(statusall, HasSubstr("EAP_MSCHAPV2"));
  EXPECT_THAT(Get("/ikev2/info", watcher_).data()["pid_charon"].get<std::string>(), Not(""));

  ApiAnswer clients = Get("/ikev2/clients", watcher_);
  ASSERT_EQ(clients.status, 200);
  ASSERT_EQ(clients.data().size(), 2u);
  EXPECT_EQ(clients.data()[0]["name"], "c1");
  EXPECT_EQ(clients.data()[1]["status"], "disable");
  EXPECT_EQ(Get("/ikev2/online", watcher_).data(), Json::array());
  ApiAnswer drop = Delete("/ikev2/online/c1", keeper_);
  EXPECT_EQ(drop.status, 200);
  EXPECT_EQ(drop.data(), "success");

  // The profile names the server and carries the CA certificate.
  ApiAnswer profile = Get("/client/c1/ikev2/profile", keeper_);
  ASSERT_EQ(profile.status, 200) << profile.raw;
  const std::string text = profile.data().get<std::string>();
  EXPECT_THAT(text, HasSubstr("\"id\": \"vpn.example.com\""));
  const std::string cert = FileText("/etc/ipsec.d/cacerts/ca-cert.pem");
  EXPECT_THAT(text, HasSubstr(SplitString(cert, '\n')[1]));

  // Switching IKEv2 off the network removes its file and stops charon.
  ASSERT_EQ(Put("/network/office", keeper_, {{"ikev2", {{"enabled", false}}}}).status, 200);
  WaitForStatusOK(keeper_);
  EXPECT_FALSE(FileExists("/etc/ipsec.d/corvatel/ipsec.office.conf"));
  EXPECT_EQ(Get("/ikev2/clients", watcher_).data(), Json(nullptr));
}

TEST_F(Ikev2ApiTest, AFreshHostGetsTheDefaultsAndNoStrongSwan) {
  EXPECT_EQ(FileText("/etc/ipsec.secrets"), ": RSA \"server-key.pem\"\n");
  EXPECT_THAT(FileText("/etc/ipsec.conf"), HasSubstr("\n\tlifetime=3600s\n"));
  EXPECT_THAT(FileText(std::string(kPanelDataDir) + "ikev2/IKEv2AdvancedSettings.conf"), HasSubstr("\"lifetime\":3600"));
  EXPECT_EQ(Trimmed(Shell("stat -c %a " + std::string(kPanelDataDir) + "ikev2/IKEv2.conf")), "600");
  Json status = Get("/ikev2/status", watcher_).data();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["pid_charon"], "");
  EXPECT_EQ(status["ca_cert"]["message"], "Certificate not found");
  EXPECT_EQ(status["server_ip"], kPublicAddress);
  EXPECT_EQ(Get("/ikev2/clients", watcher_).data(), Json(nullptr));
}

TEST_F(Ikev2ApiTest, AdvancedSettingsAreCheckedWrittenAndReset) {
  ApiAnswer refused = Put("/ikev2/advanced_settings", keeper_, {{"charondebug_ike", 5}, {"lifetime", 600}});
  ExpectRefusal(refused, "Incorrect value Charondebug ike (should be -1 to 4)");
  ExpectRefusal(Put("/ikev2/advanced_settings", keeper_, {{"esp", "aes256 #x"}}),
                "Incorrect value Esp (should be a proposal list of letters, digits and . _ : + , ! -)");
  EXPECT_EQ(Get("/ikev2/advanced_settings", watcher_).data()["lifetime"], 3600);

  ApiAnswer saved = Put("/ikev2/advanced_settings", keeper_,
                        {{"charondebug_ike", -1}, {"lifetime", 600}, {"esp", "aes128-sha256\nignored"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.data()["esp"], "aes128-sha256");
  const std::string main = FileText("/etc/ipsec.conf");
  EXPECT_THAT(main, HasSubstr("ike -1, chd 0"));
  EXPECT_THAT(main, HasSubstr("\n\tlifetime=600s\n\tmargintime=600s\n"));
  EXPECT_THAT(main, HasSubstr("\n\tesp=aes128-sha256\n"));

  ApiAnswer reset = CallApi("PUT", "/ikev2/advanced_settings/default", keeper_);
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.data()["lifetime"], 3600);
  EXPECT_THAT(FileText("/etc/ipsec.conf"), HasSubstr("\n\tlifetime=3600s\n"));
  EXPECT_EQ(Get("/ikev2/advanced_settings", watcher_).status, 200);
  EXPECT_EQ(Put("/ikev2/advanced_settings", watcher_, Json::object()).status, 403);
}

}  // namespace
}  // namespace corvatel::testing
