// The IKEv2 service endpoints of the real binary: the certificate authority
// and server certificate made with strongSwan's pki and checked with
// openssl, the import checks, a fresh host's defaults and the advanced
// settings written into ipsec.conf.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "http/ikev2_panel.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the certificate, import and settings endpoints over HTTP and checks each result twice
// where it can: in the JSON answer and in the files or tool output on the host. The requests
// inside a test build on each other, so their order matters: a refusal is expected because of what
// earlier steps did or have not done yet. Changes go through keeper_, while watcher_ reads and is
// refused a write with 403.
class Ikev2ApiTest : public Ikev2PanelTest {};

TEST_F(Ikev2ApiTest, CertificatesAreMadeInOrderVerifyAndAreRemovedAgain) {
  // With nothing created yet, both the server certificate and the service switch are refused for
  // want of the root, even when the switch is only being set to false.
  ExpectRefusal(Put("/ikev2/generate_server_rsa", keeper_, Json::object()),
                "The root certificate is not present in the system");
  ExpectRefusal(Put("/ikev2", keeper_, {{"enabled", false}}), "The ROOT certificate is not present in the system");
  // An empty name is reported twice: as the refusal itself and under the field's own key in the
  // answer.
  ApiAnswer unnamed = Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", ""}});
  ExpectRefusal(unnamed, "Common Name must be filled");
  EXPECT_EQ(unnamed.fields()["ca_common_name"], "Common Name must be filled");
  // A comma would add a part of its own to the certificate's name.
  ExpectRefusal(Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", "x"}, {"ca_organization", "a, CN=evil"}}),
                "Organization must not hold , = + \" \\ / or control characters");

  GenerateCa();
  // The values are acceptable this time, so only the existing root can cause the refusal; a second
  // generation must not replace it.
  ExpectRefusal(Put("/ikev2/generate_ca_rsa", keeper_, {{"ca_common_name", "x"}, {"ca_organization", "y"}}),
                "The root certificate is already in the system");
  // The same endpoint now names the server certificate, since the root no longer stands in the
  // way.
  ExpectRefusal(Put("/ikev2", keeper_, {{"enabled", true}}), "The SERVER certificate is not present in the system");
  // The domain holds a real line break: written as it is into ipsec.conf, the text after it would
  // become a setting of its own.
  ExpectRefusal(Put("/ikev2/generate_server_rsa", keeper_,
                    {{"server_domain", "vpn.example.com\nleftauth=psk"}, {"server_ip", kPublicAddress},
                     {"server_common_name", "vpn"}, {"server_organization", "o"}}),
                "Server Domain must be a host name or an IP address");
  GenerateServer();

  // openssl prints the path and OK only when the chain verifies, so the exact match also rules out
  // extra warnings on standard output.
  EXPECT_EQ(Trimmed(Shell("openssl verify -CAfile /etc/ipsec.d/cacerts/ca-cert.pem "
                          "/etc/ipsec.d/certs/server-cert.pem")),
            "/etc/ipsec.d/certs/server-cert.pem: OK");
  EXPECT_THAT(Shell("openssl x509 -noout -subject -in /etc/ipsec.d/cacerts/ca-cert.pem"),
              HasSubstr("CN = Test CA, O = Corvatel Tests, OU = Test CA, C = DE"));
  EXPECT_THAT(Shell("openssl x509 -noout -ext subjectAltName -in /etc/ipsec.d/certs/server-cert.pem"),
              HasSubstr("DNS:vpn.example.com"));
  // stat prints one line per file, so both private keys must be readable and writable by their
  // owner alone.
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
  // The key fields stay present as empty strings; a field left out would read as null and fail the
  // comparison.
  EXPECT_EQ(read_only["ca_key"], "");
  EXPECT_EQ(read_only["server_key"], "");
  EXPECT_EQ(read_only["ca_cert"], full["ca_cert"]);

  // Deleting the server certificate also switches the service off but leaves the root, which is
  // why the root can still be deleted below.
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
  // Three cases are prepared: a.pem with its own a.crt, b.pem as an unrelated key of the same type
  // and size, and an EC pair that matches but is not RSA.
  Shell("cd /tmp && pki --gen --type rsa --size 2048 --outform pem > a.pem 2>/dev/null && "
        "pki --gen --type rsa --size 2048 --outform pem > b.pem 2>/dev/null && "
        "pki --self --ca --lifetime 30 --in a.pem --type rsa --dn 'CN=Imported' --outform pem > a.crt 2>/dev/null && "
        "pki --gen --type ecdsa --size 256 --outform pem > ec.pem 2>/dev/null && "
        "pki --self --ca --lifetime 30 --in ec.pem --type ecdsa --dn 'CN=EC' --outform pem > ec.crt 2>/dev/null");
  const std::string cert = FileText("/tmp/a.crt");
  // Stops the test here if pki made no certificate, as the refusals below would then fail for the
  // wrong reason.
  ASSERT_THAT(cert, HasSubstr("BEGIN CERTIFICATE"));

  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}}), "CaKey must be filled");
  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}, {"ca_key", FileText("/tmp/b.pem")}}),
                "Public keys do not match");
  // A refused import must leave no trace, neither in the reported configuration nor on disk.
  EXPECT_EQ(Get("/ikev2/config", keeper_).data()["ca_cert"], "");
  EXPECT_FALSE(FileExists("/etc/ipsec.d/cacerts/ca-cert.pem"));
  EXPECT_FALSE(FileExists("/etc/ipsec.d/private/ca-key.pem"));
  ExpectRefusal(Put("/ikev2/import_ca_rsa", keeper_,
                    {{"ca_cert", FileText("/tmp/ec.crt")}, {"ca_key", FileText("/tmp/ec.pem")}}),
                "RSA key failed");

  // The certificate comes back and is stored exactly as sent, not re-encoded.
  ApiAnswer imported = Put("/ikev2/import_ca_rsa", keeper_, {{"ca_cert", cert}, {"ca_key", FileText("/tmp/a.pem")}});
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.data()["ca_cert"], cert);
  EXPECT_EQ(FileText("/etc/ipsec.d/cacerts/ca-cert.pem"), cert);
}

TEST_F(Ikev2ApiTest, AFreshHostGetsTheDefaultsAndNoStrongSwan) {
  EXPECT_EQ(FileText("/etc/ipsec.secrets"), ": RSA \"server-key.pem\"\n");
  // The leading tab and closing line break pin the whole setting: "ikelifetime=3600s" or
  // "lifetime=36000s" would not match.
  EXPECT_THAT(FileText("/etc/ipsec.conf"), HasSubstr("\n\tlifetime=3600s\n"));
  EXPECT_THAT(FileText(std::string(kPanelDataDir) + "ikev2/IKEv2AdvancedSettings.conf"), HasSubstr("\"lifetime\":3600"));
  EXPECT_EQ(Trimmed(Shell("stat -c %a " + std::string(kPanelDataDir) + "ikev2/IKEv2.conf")), "600");
  Json status = Get("/ikev2/status", watcher_).data();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["pid_charon"], "");
  EXPECT_EQ(status["ca_cert"]["message"], "Certificate not found");
  EXPECT_EQ(status["server_ip"], kPublicAddress);
  // Without clients the data is JSON null, not an empty array.
  EXPECT_EQ(Get("/ikev2/clients", watcher_).data(), Json(nullptr));
}

TEST_F(Ikev2ApiTest, AdvancedSettingsAreCheckedWrittenAndReset) {
  // 5 is just above the upper limit of 4, while the lifetime of 600 is acceptable. The lifetime
  // still reads 3600 afterwards, so one bad value rejects the whole request.
  ApiAnswer refused = Put("/ikev2/advanced_settings", keeper_, {{"charondebug_ike", 5}, {"lifetime", 600}});
  ExpectRefusal(refused, "Incorrect value Charondebug ike (should be -1 to 4)");
  ExpectRefusal(Put("/ikev2/advanced_settings", keeper_, {{"esp", "aes256 #x"}}),
                "Incorrect value Esp (should be proposals such as aes256-sha256, separated by commas)");
  EXPECT_EQ(Get("/ikev2/advanced_settings", watcher_).data()["lifetime"], 3600);

  // -1 is the lowest level allowed and must be accepted.
  ApiAnswer saved = Put("/ikev2/advanced_settings", keeper_,
                        {{"charondebug_ike", -1}, {"lifetime", 600}, {"esp", "aes128-sha256"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.data()["esp"], "aes128-sha256");
  const std::string main = FileText("/etc/ipsec.conf");
  EXPECT_THAT(main, HasSubstr("ike -1, chd 0"));
  EXPECT_THAT(main, HasSubstr("\n\tlifetime=600s\n\tmargintime=600s\n"));
  EXPECT_THAT(main, HasSubstr("\n\tesp=aes128-sha256\n"));

  ApiAnswer reset = CallApi("PUT", "/ikev2/advanced_settings/default", keeper_);
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.data()["lifetime"], 3600);
  // The reset has to reach ipsec.conf as well, not just the values in the answer.
  EXPECT_THAT(FileText("/etc/ipsec.conf"), HasSubstr("\n\tlifetime=3600s\n"));
  EXPECT_EQ(Get("/ikev2/advanced_settings", watcher_).status, 200);
  // An empty object would change nothing, so the 403 comes from the caller's rights and not from
  // the content.
  EXPECT_EQ(Put("/ikev2/advanced_settings", watcher_, Json::object()).status, 403);
}

}  // namespace
}  // namespace corvatel::testing
