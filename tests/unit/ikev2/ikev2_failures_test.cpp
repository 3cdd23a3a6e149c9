// A step of the IKEv2 service that the host refuses (pki failing, strongSwan
// not starting, the record file not written) must reach the caller as a
// failure, and leave the live records as they were: an answer of done is a
// promise that the change happened. Every case stops before the key and
// certificate files under /etc/ipsec.d would be touched.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "unit/networks/networks_fixture.h"

namespace corvatel::testing {
namespace {

using ::testing::HasSubstr;

// A service of the test's own whose live record the test sets.
class ServiceUnderTest : public LiveIkev2Conf {
 public:
  using LiveIkev2Conf::Set;
};

class SettingsUnderTest : public LiveIkev2AdvancedSettings {
 public:
  using LiveIkev2AdvancedSettings::Set;
};

// Every run of `runner`'s programs exits 1 saying `why` on stderr.
void FailEveryRun(RecordingRunner& runner, const std::string& why) {
  runner.SetAnswer([why](const RecordedRun&) {
    ProcessResult failed = RecordingRunner::Failed(1, "");
    failed.error_output = why;
    return failed;
  });
}

Ikev2Conf WithCertificates(bool enabled = false) {
  Ikev2Conf record;
  record.Enabled = enabled;
  record.CaKey = "CA KEY";
  record.CaCert = "CA CERT";
  record.ServerKey = "SERVER KEY";
  record.ServerCert = "SERVER CERT";
  return record;
}

class Ikev2FailuresTest : public NetworksTest {
 protected:
  void TearDown() override {
    SetHostRunner(&host_);
    NetworksTest::TearDown();
  }
};

TEST_F(Ikev2FailuresTest, FailedPkiRunFailsTheCertificateChange) {
  struct Case {
    const char* label;
    Ikev2Conf before;
    std::function<Outcome(LiveIkev2Conf&, const Ikev2Conf&)> generate;
    const char* message;
  };
  Ikev2Conf ca_only;
  ca_only.CaKey = "CA KEY";
  ca_only.CaCert = "CA CERT";
  Ikev2Conf candidate;
  candidate.CaCommonName = candidate.CaOrganization = "vpn.example.org";
  candidate.ServerDomain = candidate.ServerCommonName = candidate.ServerOrganization = "vpn.example.org";
  candidate.ServerIP = "203.0.113.30";
  const Case cases[] = {
      {"certificate authority", Ikev2Conf{},
       [](LiveIkev2Conf& service, const Ikev2Conf& c) { return service.GenRsaCAKeyCert(c); },
       "Could not apply the IKEv2 certificate authority: CA key generation failed: no entropy"},
      {"server certificate", ca_only,
       [](LiveIkev2Conf& service, const Ikev2Conf& c) { return service.GenRsaServerKeyCert(c); },
       "Could not apply the IKEv2 server certificate: Server key generation failed: no entropy"},
  };
  for (const Case& c : cases) {
    RecordingRunner runner({"pki"});
    FailEveryRun(runner, "no entropy");
    SetHostRunner(&runner);
    ServiceUnderTest service;
    service.Set(c.before);

    Outcome outcome = c.generate(service, candidate);

    EXPECT_EQ(outcome.kind(), Outcome::Kind::kFailed) << c.label;
    EXPECT_EQ(outcome.message(), c.message) << c.label;
    const Ikev2Conf after = service.Get();
    EXPECT_EQ(after.CaKey, c.before.CaKey) << c.label;
    EXPECT_EQ(after.ServerKey, c.before.ServerKey) << c.label;
    EXPECT_FALSE(after.Enabled) << c.label;
    EXPECT_EQ(runner.Runs().size(), 1u) << c.label << ": nothing runs after the failed key generation";
  }
}

// The folder of the service's records is a plain file here: the records
// it held are damaged, not missing, so neither is written over; neither
// edit may go live or reach strongSwan, and each answer names the place.
TEST_F(Ikev2FailuresTest, UnwrittenRecordSavesNothing) {
  RecordingRunner runner({"pki", "ipsec"});
  SetHostRunner(&runner);
  WriteText(Data("ikev2"), "not a folder");

  ServiceUnderTest service;
  service.Set(WithCertificates());
  Outcome switched_on = service.Edit(WithCertificates(/*enabled=*/true));
  EXPECT_EQ(switched_on.kind(), Outcome::Kind::kConflict);
  EXPECT_THAT(switched_on.message(), HasSubstr(Data("ikev2").string()));
  EXPECT_FALSE(service.Get().Enabled);

  SettingsUnderTest settings;
  Ikev2AdvancedSettings defaults;
  defaults.SetDefault();
  settings.Set(defaults);
  Ikev2AdvancedSettings longer = defaults;
  longer.Lifetime = defaults.Lifetime + 600;
  Outcome edited = settings.Edit(longer);
  EXPECT_EQ(edited.kind(), Outcome::Kind::kConflict);
  EXPECT_THAT(edited.message(), HasSubstr(Data("ikev2").string()));
  EXPECT_EQ(settings.Get().Lifetime, defaults.Lifetime);

  EXPECT_TRUE(runner.Runs().empty());
}

// The load's start row: a strongSwan that does not start is answered, not
// only logged.
TEST_F(Ikev2FailuresTest, StartAnswersWhatIpsecStartDid) {
  Network office = MakeNetwork("office", "10.8.0.0/24");
  office.IKEv2 = Switched<NetworkIKEv2>(true);
  Store(office);
  ServiceUnderTest service;
  service.Set(WithCertificates(/*enabled=*/true));

  struct Case {
    const char* label;
    std::set<std::string> installed;
    const char* fails_with;  // nullptr: ipsec exits 0
    const char* error;       // "" when started
  };
  const Case cases[] = {
      {"started", {"ipsec"}, nullptr, ""},
      {"charon quits", {"ipsec"}, "charon has quit", "ipsec start failed: charon has quit"},
      {"no strongSwan", {}, nullptr, "Package not found: ipsec"},
  };
  for (const Case& c : cases) {
    RecordingRunner runner(c.installed);
    if (c.fails_with != nullptr) FailEveryRun(runner, c.fails_with);
    SetHostRunner(&runner);

    Result<void> started = service.CommitStart();

    EXPECT_EQ(started.ok() ? "" : started.error().message, c.error) << c.label;
    if (!c.installed.empty()) {
      ASSERT_EQ(runner.Runs().size(), 1u) << c.label;
      EXPECT_EQ(runner.Runs()[0].Command(), (std::vector<std::string>{"ipsec", "start"})) << c.label;
    }
  }
}

}  // namespace
}  // namespace corvatel::testing
