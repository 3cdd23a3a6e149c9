/*
 * Exercises the traffic logging settings: which edits are refused and with what message, what an
 * accepted edit stores, and how the conntrack match is built. Tests first put a record in force
 * through the settings file, then hand a changed copy to Edit and look at both the outcome and
 * what Get returns afterwards. The settings object is shared by the whole process, so the fixture
 * resets it after each test. Whether telegraf counts as installed depends on a planted package
 * query.
 */
#include "corvatel/logging/traffic_logging.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/record_io.h"
#include "support/recording_runner.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using T = TrafficLoggingConfig;

// The settings on a host whose package query knows telegraf or not.
class TrafficLoggingEdit : public ::testing::Test {
 protected:
  void SetUp() override { settings_.SetDataDir(dir_.path()); }
  // The live settings are the process's: a later test must not find the
  // export on (its client changes would restart a telegraf it has not).
  void TearDown() override { Live(T{}); }

  void InstallTelegraf() {
    // The package asked for is taken from the last argument: telegraf gets a version text,
    // anything else an empty answer. Tests that skip this helper run on a host without telegraf.
    runner_.Install("dpkg-query", [](const std::vector<std::string>& args, const std::string&) {
      return args.back() == "telegraf" ? std::string("1.30.1-1") : std::string();
    });
  }

  // Makes `record` the live settings, through the file.
  void Live(const T& record) {
    // The file has to be in place before Read, which is what brings the record into TLConfig.
    ASSERT_TRUE(WriteRecordFile(TrafficLoggingFile(), record, 0600));
    ASSERT_TRUE(TLConfig.Read());
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  testing::RecordingRunner runner_{{"pgrep"}};
  testing::ScopedHostRunner host_{runner_};
};

// A complete InfluxDB setup that Edit accepts when telegraf is installed. The refusal cases start
// from it and spoil one value, so the message can only concern that value.
T Influx() {
  T t;
  t.Enabled = true;
  t.EnabledInfluxDB = true;
  t.InfluxDBUrl = "http://192.0.2.9:8086";
  t.InfluxDBToken = "secret-token";
  t.InfluxDBBucket = "vpn";
  t.InfluxDBOrganization = "corp";
  return t;
}

// One refused edit: the state before it, the change made to a copy of the live record, and the
// expected answer. An empty field means that the message belongs to the settings as a whole and
// not to one input.
struct EditCase {
  const char* name;
  bool liveEnabled;
  bool telegraf;
  std::function<void(T&)> change;
  std::string message;
  std::string field;
};

// The base fixture is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class EditRefusals : public TrafficLoggingEdit, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditRefusals, AnswersTheMessageOnItsFieldAndKeepsTheStoredSettings) {
  const EditCase& c = GetParam();
  T live;
  // The starting point is valid by itself, with syslog on and a proper server, so a refusal comes
  // from the case's change.
  live.Enabled = c.liveEnabled;
  live.EnabledRemoteSyslog = c.liveEnabled;
  live.RemoteSyslogServer = "192.0.2.7";
  Live(live);
  if (c.telegraf) InstallTelegraf();
  T candidate = live;
  c.change(candidate);
  Outcome outcome = TLConfig.Edit(candidate);
  EXPECT_EQ(Said(outcome), c.message);
  EXPECT_EQ(outcome.field(), c.field);
  // Several cases replace or clear the server in the candidate; finding the old address here shows
  // that the refused record was not taken over.
  EXPECT_EQ(TLConfig.Get().RemoteSyslogServer, "192.0.2.7");
}

// The InfluxDB cases have telegraf installed, except the one about its absence, so that they are
// answered for the value they spoil. The name of each case becomes part of the test's name, which
// is why it is unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Checks, EditRefusals,
    ::testing::Values(
        EditCase{"metrics_without_influxdb", true, true, [](T& t) { t.EnabledMetrics = true; },
                 "InfluxDB must be enabled to use Metrics", "enabled_metrics"},
        EditCase{"influxdb_without_telegraf", true, false, [](T& t) { t = Influx(); }, "Telegraf is not installed", ""},
        EditCase{"influxdb_url_empty", true, true, [](T& t) { t = Influx(); t.InfluxDBUrl.clear(); },
                 "InfluxDB URL must be filled", "influxdb_url"},
        EditCase{"influxdb_organization_empty", true, true,
                 [](T& t) { t = Influx(); t.InfluxDBOrganization.clear(); }, "InfluxDB Organization must be filled",
                 "influxdb_organization"},
        EditCase{"switching_off_still_checks_the_server", true, false,
                 [](T& t) { t.Enabled = false; t.RemoteSyslogServer.clear(); }, "Remote Syslog Server must be filled",
                 "remote_syslog_server"},
        EditCase{"on_with_no_method", true, false, [](T& t) { t.EnabledRemoteSyslog = false; },
                 "At least one logging method must be enabled (Remote Syslog or/and InfluxDB)", ""},
        EditCase{"server_that_would_end_its_string", true, false,
                 [](T& t) { t.RemoteSyslogServer = "x\" target=\"evil"; },
                 "Remote Syslog Server must be an IP address or a host name", "remote_syslog_server"},
        // Read by the resolver as an address rsyslog never reaches.
        EditCase{"server_out_of_range", true, false, [](T& t) { t.RemoteSyslogServer = "999.1.1.1"; },
                 "Remote Syslog Server must be an IP address or a host name", "remote_syslog_server"},
        EditCase{"server_of_digits_alone", true, false, [](T& t) { t.RemoteSyslogServer = "999"; },
                 "Remote Syslog Server must be an IP address or a host name", "remote_syslog_server"},
        EditCase{"port_above_65535", true, false, [](T& t) { t.RemoteSyslogServerPort = 70000; },
                 "Remote Syslog Server Port must be between 1 and 65535", "remote_syslog_server_port"},
        EditCase{"token_with_a_line_break", true, true,
                 [](T& t) { t = Influx(); t.InfluxDBToken = "a\n[[outputs.file]]"; }, "InfluxDB Token is not valid",
                 "influxdb_token"},
        EditCase{"url_with_a_quote", true, true, [](T& t) { t = Influx(); t.InfluxDBUrl = "http://a\"b"; },
                 "InfluxDB URL must be an http:// or https:// address", "influxdb_url"}),
    [](const auto& info) { return std::string(info.param.name); });

// The candidate sets a method but leaves Enabled untouched. With logging off before the edit, that
// is taken as a wish to switch logging on. Telegraf is not installed here, as syslog alone does
// not need it.
TEST_F(TrafficLoggingEdit, AMethodSwitchedOnWhileOffSwitchesLoggingOnWithPort514) {
  Live(T{});
  T candidate;
  candidate.EnabledRemoteSyslog = true;
  candidate.RemoteSyslogServer = "logs.example.net";
  ASSERT_EQ(Said(TLConfig.Edit(candidate)), "success");
  EXPECT_TRUE(TLConfig.Get().Enabled);
  EXPECT_EQ(TLConfig.Get().RemoteSyslogServerPort, 514);
}

// The reverse of the case above: logging was on and the candidate clears Enabled while its methods
// are still set. Now the main switch wins and the methods go off, but the connection values stay,
// so the token need not be entered again.
TEST_F(TrafficLoggingEdit, LoggingOffSwitchesEveryMethodOff) {
  InstallTelegraf();
  T live = Influx();
  live.EnabledMetrics = true;
  Live(live);
  T candidate = live;
  candidate.Enabled = false;
  ASSERT_EQ(Said(TLConfig.Edit(candidate)), "success");
  T stored = TLConfig.Get();
  EXPECT_FALSE(stored.EnabledInfluxDB || stored.EnabledMetrics || stored.EnabledRemoteSyslog);
  EXPECT_EQ(stored.InfluxDBToken, "secret-token");
}

// A client of the settings sees "***" in place of the token and sends the whole record back. Edit
// has to read that text as "unchanged", or saving the form would overwrite the real token with
// three stars.
TEST_F(TrafficLoggingEdit, TheMaskedTokenSentBackKeepsTheStoredOneAndANewOneReplacesIt) {
  InstallTelegraf();
  Live(Influx());
  EXPECT_EQ(TLConfig.Get().Masked().InfluxDBToken, "***");
  T candidate = TLConfig.Get().Masked();
  ASSERT_EQ(Said(TLConfig.Edit(candidate)), "success");
  EXPECT_EQ(TLConfig.Get().InfluxDBToken, "secret-token");
  candidate.InfluxDBToken = "rotated";
  ASSERT_EQ(Said(TLConfig.Edit(candidate)), "success");
  EXPECT_EQ(TLConfig.Get().InfluxDBToken, "rotated");
  // The file holds the token in the clear, so after the edits its mode must be exactly 0600, with
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(TrafficLoggingFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The data directory is fresh, so Read finds no file, creates one and still reports success.
TEST_F(TrafficLoggingEdit, AMissingFileIsWrittenAndPortZeroReadsAs514) {
  ASSERT_TRUE(TLConfig.Read());
  EXPECT_TRUE(std::filesystem::exists(TrafficLoggingFile()));
  EXPECT_EQ(TLConfig.Get().RemoteSyslogServerPort, 514);
}

// The result begins with a space and is empty when no state is selected. NEW is set together with
// ESTABLISHED yet listed after it, and setting the rest puts RELATED and INVALID between the two.
TEST(TrafficLoggingConntrack, ListsTheSelectedStatesInTheirFixedOrder) {
  T t;
  EXPECT_EQ(t.GetConntrack(), "");
  t.NEW = t.ESTABLISHED = true;
  EXPECT_EQ(t.GetConntrack(), " -m conntrack --ctstate ESTABLISHED,NEW");
  t.RELATED = t.INVALID = t.UNTRACKED = true;
  EXPECT_EQ(t.GetConntrack(), " -m conntrack --ctstate ESTABLISHED,RELATED,INVALID,NEW,UNTRACKED");
}

}  // namespace
}  // namespace corvatel
