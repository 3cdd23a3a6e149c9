// The IKEv2 service record (IKEv2.conf, with the CA and server keys) and its
// advanced settings, damaged on a host where charon serves a network, then
// the panel started again, with the real binary and strongSwan in the
// sandbox:
// - charon keeps running, with the same pid and the connections it had
//   loaded, and every file it reads (configuration, secrets, keys and
//   certificates) keeps its bytes;
// - both settings files keep theirs: no key or certificate is emptied;
// - the log and the audit name each file;
// - every change that would write either file or the strongSwan files is
//   answered 409 naming the file, and changes nothing.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/ikev2_panel.h"
#include "http/damaged_records.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

const std::string kServiceFile = std::string(kPanelDataDir) + "ikev2/IKEv2.conf";
const std::string kAdvancedFile = std::string(kPanelDataDir) + "ikev2/IKEv2AdvancedSettings.conf";

// What charon reads: its configuration, the network's connections, the
// secrets, and the keys and certificates.
constexpr const char* kStrongSwanFiles[] = {
    "/etc/ipsec.conf",
    "/etc/ipsec.secrets",
    "/etc/ipsec.d/corvatel/ipsec.office.conf",
    "/etc/ipsec.d/private/ca-key.pem",
    "/etc/ipsec.d/cacerts/ca-cert.pem",
    "/etc/ipsec.d/private/server-key.pem",
    "/etc/ipsec.d/certs/server-cert.pem",
};

std::string StrongSwanFileTexts() {
  std::string texts;
  for (const char* file : kStrongSwanFiles) texts += std::string(file) + ":\n" + FileText(file) + "\n";
  return texts;
}

std::string CharonPid() { return Trimmed(Shell("pgrep -x charon")); }

// A change of the service, its settings, a network or a client that would
// rewrite a settings file or strongSwan's files, and the file its refusal
// names.
struct Ikev2Change {
  const char* what;
  std::function<ApiAnswer(const std::string& token)> call;
  const std::string& names;
};

std::vector<Ikev2Change> Ikev2Changes() {
  return {
      {"advanced settings edit",
       [](const std::string& t) { return Put("/ikev2/advanced_settings", t, {{"charondebug_ike", 1}}); }, kAdvancedFile},
      {"advanced settings default",
       [](const std::string& t) { return Put("/ikev2/advanced_settings/default", t, Json::object()); }, kAdvancedFile},
      {"service switch", [](const std::string& t) { return Put("/ikev2", t, {{"enabled", false}}); }, kServiceFile},
      {"new CA",
       [](const std::string& t) {
         return Put("/ikev2/generate_ca_rsa", t, {{"ca_common_name", "Other CA"}, {"ca_organization", "Other"}});
       },
       kServiceFile},
      {"new server certificate",
       [](const std::string& t) {
         return Put("/ikev2/generate_server_rsa", t,
                    {{"server_domain", "other.example.com"},
                     {"server_ip", kPublicAddress},
                     {"server_common_name", "other.example.com"},
                     {"server_organization", "Other"}});
       },
       kServiceFile},
      {"server certificate delete", [](const std::string& t) { return Delete("/ikev2/delete_server_rsa", t); },
       kServiceFile},
      {"CA delete", [](const std::string& t) { return Delete("/ikev2/delete_ca_rsa", t); }, kServiceFile},
      {"IKEv2 network add",
       [](const std::string& t) {
         return Post("/network", t, {{"name", "lab"}, {"address", "10.9.0.0/24"}, {"ikev2", {{"enabled", true}}}});
       },
       kServiceFile},
      {"network IKEv2 off",
       [](const std::string& t) { return Put("/network/office", t, {{"ikev2", {{"enabled", false}}}}); }, kServiceFile},
      {"route", [](const std::string& t) { return Post("/network/office/route", t, {{"destination", "192.168.50.0/24"}}); },
       kServiceFile},
      {"client add",
       [](const std::string& t) {
         return Post("/client", t,
                     {{"network_name", "office"}, {"name", "c2"}, {"username", "u2"}, {"password", "secret22"},
                      {"ipv4", "10.8.0.6"}});
       },
       kServiceFile},
      {"client edit", [](const std::string& t) { return Put("/client/c1", t, {{"password", "another-secret"}}); },
       kServiceFile},
      {"client delete", [](const std::string& t) { return Delete("/client/c1", t); }, kServiceFile},
  };
}

class DamagedIkev2SettingsTest : public Ikev2PanelTest {
 protected:
  void SetUp() override {
    Ikev2PanelTest::SetUp();
    // Taken by the start that follows the damage, which the audit ends.
    AddGroup("auditors", {"firewall:read"});
    AddUser({.username = "auditor", .groups = {"auditors"}});
    auditor_ = AddToken("auditor");
  }

  void DamageBothFilesAndCheckWhatIsKept(const Damage& damage);

  std::string auditor_;
};

void DamagedIkev2SettingsTest::DamageBothFilesAndCheckWhatIsKept(const Damage& damage) {
  ASSERT_NO_FATAL_FAILURE(ServeOffice());
  ASSERT_NE(CharonPid(), "");
  const std::string pid = CharonPid();
  const std::string connections = LoadedIkev2Connections();
  const std::string strongSwanFiles = StrongSwanFileTexts();
  const Json clients = Get("/ikev2/clients", keeper_).data();
  damage(kServiceFile);
  damage(kAdvancedFile);
  const std::string serviceFile = EntryState(kServiceFile);
  const std::string advancedFile = EntryState(kAdvancedFile);
  const auto expectAllKept = [&](const std::string& when) {
    EXPECT_EQ(CharonPid(), pid) << when;
    EXPECT_EQ(LoadedIkev2Connections(), connections) << when;
    EXPECT_EQ(StrongSwanFileTexts(), strongSwanFiles) << when;
    EXPECT_EQ(EntryState(kServiceFile), serviceFile) << when;
    EXPECT_EQ(EntryState(kAdvancedFile), advancedFile) << when;
    EXPECT_EQ(Get("/ikev2/clients", keeper_).data(), clients) << when;
  };

  panel_.reset();
  StartPanel(panel_, keeper_);
  const std::string audit = LastAuditEntries(auditor_);
  expectAllKept("after the start");
  const std::vector<std::string> log = PanelLogMessages();
  for (const std::string& file : {kServiceFile, kAdvancedFile}) {
    SCOPED_TRACE(file);
    EXPECT_THAT(audit, HasSubstr(file));
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& message) {
      return message.starts_with("ERROR") && corvatel::Contains(message, file);
    }));
  }

  for (const Ikev2Change& change : Ikev2Changes()) {
    SCOPED_TRACE(change.what);
    ApiAnswer refused = change.call(keeper_);
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_THAT(refused.message(), HasSubstr(change.names));
  }
  expectAllKept("after the changes");
}

TEST_F(DamagedIkev2SettingsTest, Truncated) { DamageBothFilesAndCheckWhatIsKept(CutInHalf); }
TEST_F(DamagedIkev2SettingsTest, EmptyObject) { DamageBothFilesAndCheckWhatIsKept(EmptyObject); }
TEST_F(DamagedIkev2SettingsTest, WrongType) { DamageBothFilesAndCheckWhatIsKept(WrongType); }
TEST_F(DamagedIkev2SettingsTest, ZeroBytes) { DamageBothFilesAndCheckWhatIsKept(ZeroBytes); }
TEST_F(DamagedIkev2SettingsTest, DanglingLink) { DamageBothFilesAndCheckWhatIsKept(DanglingLink); }
TEST_F(DamagedIkev2SettingsTest, FileIsFolder) { DamageBothFilesAndCheckWhatIsKept(FileIsFolder); }

}  // namespace
}  // namespace corvatel::testing
