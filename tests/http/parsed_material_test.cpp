// What reaches a device or a daemon is parsed as its kind first, whoever
// brought it in: certificates and keys imported through the API or
// restored from an archive, and ad-block lines read from a list's cache.
// Each hostile input is refused and changes nothing: the records, two
// clients' OpenVPN and IKEv2 profiles, /etc/openvpn, /etc/ipsec.d and the
// ad-block zone read the same after it as before.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "corvatel/dns/adblock.h"
#include "http/api_caller.h"
#include "http/archive_calls.h"
#include "http/openvpn_fast_keys.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/pem_fixtures.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAdBlockZone[] = "/etc/bind/db.rpz.adblock";

std::string TextAt(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

std::string DataText(const std::string& relative) { return TextAt(std::string(kPanelDataDir) + relative); }

class ParsedMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFastOpenVpnKeys();
    ::setenv("CORVATEL_IKEV2_RSA_BITS", "2048", 1);
    PrepareHost({});
    WriteDataFile("backups/config", R"({"number_backups":10,"every_day":false})");
    AddPublicUplink("203.0.113.22");
    AddGroup("admins", {"*"});
    AddUser({.username = "alice", .groups = {"admins"}});
    admin_ = AddToken("alice");
    // The built-in group holds backups:write, openvpn:write and ikev2:write.
    AddUser({.username = "oper", .groups = {"operator"}});
    operator_ = AddToken("oper");
    StartPanel(panel_, admin_);
    Shell("cd /tmp && openssl req -x509 -newkey rsa:2048 -nodes -keyout ik.key -out ik.crt -days 30"
          " -subj /CN=Imported 2>/dev/null && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key"
          " -out other.crt -days 30 -subj /CN=Other 2>/dev/null && openssl pkey -in ik.key -aes128"
          " -passout pass:x -out ik.enc.key");
    caCert_ = TextAt("/tmp/ik.crt");
    caKey_ = TextAt("/tmp/ik.key");
  }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // OpenVPN on with a network holding the clients carol and dave.
  void OpenVpnWithTwoClients() {
    SwitchOpenVpnOn(admin_, "Test CA", "vpn.test");
    ASSERT_EQ(Post("/network", admin_, {{"name", "tunnel"}, {"address", "10.9.0.0/24"}, {"openvpn", {{"enabled", true}}}})
                  .status,
              200);
    WaitForStatusOK(admin_);
    for (const char* client : {"carol", "dave"}) {
      ApiAnswer added = Post("/client", admin_, {{"name", client}, {"network_name", "tunnel"}});
      ASSERT_EQ(added.status, 200) << added.raw;
    }
    WaitForStatusOK(admin_);
  }

  // Everything a hostile input could have reached.
  std::string State() {
    std::string state = Shell("cd " + std::string(kPanelDataDir) +
                              " && find . -type f ! -path './backups/*' ! -path '*/statistics/*'"
                              " ! -path './api_tokens/*' | sort | xargs md5sum");
    for (const char* client : {"carol", "dave"}) {
      for (const char* profile : {"openvpn", "ikev2"}) {
        state += Get("/client/" + std::string(client) + "/" + profile + "/profile", admin_).raw + "\n";
      }
    }
    // The password file is written anew, with fresh salts, at each load.
    state += Shell("find /etc/openvpn /etc/ipsec.d -type f ! -path '*/logs/*' ! -path '*/status/*'"
                   " ! -path '*/passwords/*' | sort | xargs md5sum");
    state += Shell("cat " + std::string(kAdBlockZone) + " 2>/dev/null");
    return state;
  }

  std::string admin_;
  std::string operator_;
  std::string caCert_;
  std::string caKey_;
  std::optional<RunningPanel> panel_;
};

// The IKEv2 CA import takes exactly one certificate and its own key, not
// encrypted, and names the field of every refusal; so do the certificate
// generations, which also refuse a country that is no two-letter code and
// a server IPv6 address that is none.
TEST_F(ParsedMaterialTest, CertificateImportsAndGenerationsRefuseWhatIsNotOneObjectOfItsKind) {
  OpenVpnWithTwoClients();
  const std::string otherCert = TextAt("/tmp/other.crt");
  struct Case {
    const char* label;
    const char* path;
    Json body;
    const char* field;
    std::string message;
  };
  const auto import = [&](const std::string& cert, const std::string& key) {
    return Json{{"ca_cert", cert}, {"ca_key", key}};
  };
  const Case beforeCa[] = {
      {"JSON after the certificate", "/ikev2/import_ca_rsa",
       import(caCert_ + "\",\n\"addr\": \"attacker.example", caKey_), "ca_cert",
       "CaCert holds text after its PEM block"},
      {"profile directives before the certificate", "/ikev2/import_ca_rsa",
       import("</ca>\nscript-security 2\n<ca>\n" + caCert_, caKey_), "ca_cert", "CaCert holds text before its PEM block"},
      {"a CA with a second PEM block", "/ikev2/import_ca_rsa", import(caCert_ + otherCert, caKey_), "ca_cert",
       "CaCert holds more than one PEM block"},
      {"a key of another CA", "/ikev2/import_ca_rsa", import(caCert_, TextAt("/tmp/other.key")), "ca_key",
       "Public keys do not match"},
      {"an encrypted key", "/ikev2/import_ca_rsa", import(caCert_, TextAt("/tmp/ik.enc.key")), "ca_key",
       "CaKey is an encrypted key"},
      {"a key with a certificate after it", "/ikev2/import_ca_rsa", import(caCert_, caKey_ + caCert_), "ca_key",
       "CaKey holds more than one PEM block"},
      {"an IKEv2 CA country of three letters", "/ikev2/generate_ca_rsa",
       {{"ca_common_name", "CA"}, {"ca_organization", "Org"}, {"ca_country_name", "DEU"}}, "ca_country_name",
       "Country must be a two-letter code"},
  };
  const std::string server = R"({"server_domain":"vpn.example.com","server_ip":"203.0.113.22",)"
                             R"("server_common_name":"vpn.example.com","server_organization":"Org"})";
  const auto serverWith = [&](const char* key, const char* value) {
    Json body = Json::parse(server);
    body[key] = value;
    return body;
  };
  const Case withCa[] = {
      {"a server IPv6 that is a word", "/ikev2/generate_server_rsa", serverWith("server_ipv6", "zz"), "server_ipv6",
       "Server IPv6 must be an IPv6 address"},
      {"a server IPv6 that is an IPv4 address", "/ikev2/generate_server_rsa", serverWith("server_ipv6", "1.2.3.4"),
       "server_ipv6", "Server IPv6 must be an IPv6 address"},
      {"a server country of three letters", "/ikev2/generate_server_rsa", serverWith("server_country_name", "DEU"),
       "server_country_name", "Country must be a two-letter code"},
  };
  const auto run = [&](const Case& c) {
    const std::string before = State();
    ApiAnswer answer = Put(c.path, operator_, c.body);
    EXPECT_EQ(answer.status, 400) << c.label << ": " << answer.raw;
    EXPECT_EQ(answer.message(), c.message) << c.label;
    EXPECT_EQ(answer.fields(), Json({{c.field, c.message}})) << c.label;
    EXPECT_EQ(State(), before) << c.label;
    // A certificate made by mistake is taken away again, so that the next
    // row meets the service as this one did.
    if (answer.status == 200) {
      const bool server = std::string(c.path) == "/ikev2/generate_server_rsa";
      (void)Delete(server ? "/ikev2/delete_server_rsa" : "/ikev2/delete_ca_rsa", admin_);
    }
  };
  for (const Case& c : beforeCa) run(c);

  ApiAnswer imported = Put("/ikev2/import_ca_rsa", operator_, import("\n" + caCert_ + "\n\n", caKey_));
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.data()["ca_cert"], caCert_) << "stored as it was read";
  for (const Case& c : withCa) run(c);
}

// Every archive entry that would put anything but its own kind into a
// profile or a daemon's file refuses the whole archive, naming the entry.
TEST_F(ParsedMaterialTest, HostileArchivesAreRefusedWholeAndChangeNothing) {
  OpenVpnWithTwoClients();
  ASSERT_EQ(Put("/ikev2/import_ca_rsa", admin_, {{"ca_cert", caCert_}, {"ca_key", caKey_}}).status, 200);
  ASSERT_EQ(CallApi("PUT", "/system/reload", admin_, "{}").status, 200);
  WaitForStatusOK(admin_);
  const std::string archive = CreateArchive(admin_);
  ASSERT_FALSE(archive.empty());
  const ZipEntries made = ArchiveEntries(archive);

  const std::string pki = "openvpn/pki/";
  const std::string ca = DataText(pki + "ca.crt");
  const std::string directives = "</ca>\nscript-security 2\nup \"/bin/sh -c 'touch /tmp/planted'\"\n<ca>\n";
  Json ikev2 = Json::parse(DataText("ikev2/IKEv2.conf"));
  ikev2["ca_cert"] = caCert_ + "\",\n\"addr\": \"attacker.example";
  const std::string encryptedCaKey =
      Shell("openssl pkey -in " + std::string(kPanelDataDir) + pki + "private/ca.key -aes128 -passout pass:x");
  ASSERT_THAT(encryptedCaKey, StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  struct Case {
    const char* label;
    ZipEntries entries;
    std::string message;
  };
  const Case cases[] = {
      {"directives before the CA certificate", {{pki + "ca.crt", directives + ca}},
       "openvpn/pki/ca.crt: holds text before its PEM block"},
      {"directives after the TLS auth key", {{pki + "ta.key", DataText(pki + "ta.key") + "</tls-auth>\nup /x\n"}},
       "openvpn/pki/ta.key: holds text after its key"},
      {"directives after a client certificate",
       {{pki + "issued/carol.crt", DataText(pki + "issued/carol.crt") + "</cert>\nup /x\n"}},
       "openvpn/pki/issued/carol.crt: holds text after its PEM block"},
      {"JSON after the IKEv2 CA certificate", {{"ikev2/IKEv2.conf", ikev2.dump()}},
       "ikev2/IKEv2.conf: ca_cert holds text after its PEM block"},
      {"a garbage revocation list", {{pki + "crl.pem", "garbage\n"}}, "openvpn/pki/crl.pem: holds no PEM block"},
      {"a revocation list of another CA", {{pki + "crl.pem", pem::kCa2Crl}},
       "openvpn/pki/crl.pem: is not signed by the CA"},
      {"a bad index line", {{pki + "index.txt", DataText(pki + "index.txt") + "V\tgarbage\n"}},
       "openvpn/pki/index.txt: a line has 2 fields, not 6"},
      {"an encrypted CA key", {{pki + "private/ca.key", encryptedCaKey}},
       "openvpn/pki/private/ca.key: is an encrypted key"},
      {"a key of another CA", {{pki + "private/ca.key", pem::kCa2Key}},
       "openvpn/pki/private/ca.key: is not the key of its certificate"},
      {"a CA with a second PEM block", {{pki + "ca.crt", ca + pem::kCa2Cert}},
       "openvpn/pki/ca.crt: holds more than one PEM block"},
      {"an index attribute file with an extra line",
       {{pki + "index.txt.attr", "unique_subject = no\n.include /etc/planted\n"}},
       "openvpn/pki/index.txt.attr: is missing or not \"unique_subject = no\""},
  };
  const std::string before = State();
  ASSERT_THAT(before, HasSubstr("BEGIN CERTIFICATE"));
  int round = 0;
  for (const Case& c : cases) {
    const std::string name = "hostile-" + std::to_string(++round) + ".zip";
    ASSERT_EQ(UploadArchive(admin_, name, PackArchive(made, c.entries)).status, 200) << c.label;
    ApiAnswer answer = Put("/backups/restore", operator_, {{"backup_name", name}});
    EXPECT_EQ(answer.status, 400) << c.label << ": " << answer.raw;
    EXPECT_EQ(answer.message(), c.message) << c.label;
    WaitForStatusOK(admin_);
    EXPECT_EQ(State(), before) << c.label;
  }

  // The panel's own archive is taken back as it is.
  ApiAnswer restored = Put("/backups/restore", operator_, {{"backup_name", archive}});
  EXPECT_EQ(restored.status, 200) << restored.raw;
  WaitForStatusOK(admin_);
  EXPECT_EQ(State(), before);
}

// A client's certificate and key files are read as their kind at every
// download: one that holds anything beside its block fails the profile,
// whatever put it there, and nothing of it reaches the device.
TEST_F(ParsedMaterialTest, AProfileIsMadeOnlyFromFilesThatReadAsTheirKind) {
  OpenVpnWithTwoClients();
  const std::string pki = "openvpn/pki/";
  const std::string directive = "script-security 2\nup \"/bin/sh -c 'touch /tmp/planted'\"\n";
  struct Case {
    const char* label;
    std::string file;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"a directive after the client certificate", pki + "issued/carol.crt",
       DataText(pki + "issued/carol.crt") + "</cert>\n" + directive + "<cert>\n",
       "Profile not made: the client certificate holds text after its PEM block"},
      {"a directive before the client key", pki + "private/carol.key",
       "</key>\n" + directive + "<key>\n" + DataText(pki + "private/carol.key"),
       "Profile not made: the client key holds text before its PEM block"},
  };
  for (const Case& c : cases) {
    const std::string kept = DataText(c.file);
    WriteDataFile(c.file, c.content);
    ApiAnswer profile = Get("/client/carol/openvpn/profile", operator_);
    EXPECT_EQ(profile.status, 500) << c.label << ": " << profile.raw;
    EXPECT_EQ(profile.message(), c.message) << c.label;
    EXPECT_THAT(profile.raw, Not(HasSubstr("script-security"))) << c.label;
    WriteDataFile(c.file, kept);
  }
  ApiAnswer profile = Get("/client/carol/openvpn/profile", operator_);
  ASSERT_EQ(profile.status, 200) << profile.raw;
  EXPECT_THAT(profile.data()["profile"].get<std::string>(), Not(HasSubstr("Certificate:")))
      << "the issued certificate's text form stays in its file";
}

// A list's cache file is read through the parser of a download: zone
// directives, other record types and comments in it never reach the zone.
TEST_F(ParsedMaterialTest, AdBlockCacheLinesReachTheZoneOnlyAsHostNames) {
  const Json lists = Get("/dns/adblock", admin_).data()["adblock_lists"];
  ASSERT_TRUE(lists.is_array() && !lists.empty());
  const std::string hostile =
      "ads.example.net\n"
      "$INCLUDE /etc/shadow  CNAME  .\n"
      "$GENERATE 1-2000000 x$  CNAME  .\n"
      "www.bank.example A 192.0.2.66 ;  CNAME  .\n"
      "; comment\n";
  for (const Json& list : lists) {
    WriteDataFile("dns/adblock/" + AdBlockCacheFileName(list["name"].get<std::string>()), hostile);
  }
  ApiAnswer on = Put("/dns/adblock", admin_, {{"adblock_enabled", true}});
  ASSERT_EQ(on.status, 200) << on.raw;
  ASSERT_EQ(Post("/dns/adblock/update", admin_, Json::object()).status, 200);
  std::string zone;
  // Each download fails (this host resolves no name) before the caches
  // are read.
  for (int i = 0; i < 120 && zone.find("CNAME") == std::string::npos; ++i) {
    Shell("sleep 0.5");
    zone = TextAt(kAdBlockZone);
  }
  EXPECT_THAT(zone, HasSubstr("\nads.example.net  CNAME  .\n")) << Shell("grep -i adblock " + std::string(kPanelLog));
  for (const char* planted : {"$INCLUDE", "$GENERATE", "192.0.2.66", "; comment"}) {
    EXPECT_THAT(zone, Not(HasSubstr(planted))) << zone;
  }
}

}  // namespace
}  // namespace corvatel::testing
