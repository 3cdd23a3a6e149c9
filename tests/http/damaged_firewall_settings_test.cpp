// The host firewall's settings file and the traffic-logging settings file,
// damaged (cut in half, "{}", a key of the wrong type, zero bytes, a link to
// nothing, a folder in the file's place), with the real binary in the
// sandbox:
// - the start keeps what the host holds for them: the filter policies
//   (FORWARD stays DROP), the forwarding switch, the networks' LOG rules and
//   the rsyslog and telegraf files; so does the re-apply of the filter;
// - the log and the audit name the file;
// - a change that would write over it, or apply the settings it cannot
//   read, is answered 409 naming the file, and the file is left as it was.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/api_caller.h"
#include "http/damaged_records.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"
#include "support/shell.h"

namespace corvatel::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What traffic logging leaves on the host besides its LOG rules.
const std::vector<std::string> kLoggingFiles = {"/etc/rsyslog.d/corvatel-iptables.conf",
                                                "/etc/telegraf/telegraf.conf"};

std::string IpForwarding() { return std::string(TrimSpace(Shell("sysctl -n net.ipv4.ip_forward"))); }

std::vector<std::string> LoggingFiles() {
  std::vector<std::string> states;
  for (const std::string& file : kLoggingFiles) states.push_back(EntryState(file));
  return states;
}

using Change = std::function<ApiAnswer(const std::string& token)>;

// A settings file and the requests that would write over it or apply what
// it cannot be read as.
struct SettingsFile {
  const char* name;
  std::string file;  // under the data folder
  std::vector<Change> changes;
};

const Json kRemoteSyslog = {{"enabled_remote_syslog", true},
                            {"remote_syslog_server", "127.0.0.1"},
                            {"remote_syslog_server_port", 5514},
                            {"incoming", true},
                            {"new", true}};

std::vector<SettingsFile> SettingsFiles() {
  return {
      {"firewall settings",
       "firewall/config",
       {[](const std::string& token) { return Put("/firewall/conf", token, {{"policy_forward", "DROP"}}); }}},
      {"traffic logging",
       "traffic_logging/traffic_logging.conf",
       {[](const std::string& token) { return Put("/monitoring", token, kRemoteSyslog); },
        [](const std::string& token) { return Put("/monitoring/apply", token, Json::object()); }}},
  };
}

class DamagedFirewallSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { token_ = StartAdminPanel(panel_); }

  void TearDown() override {
    panel_.reset();
    ClearVpnHostState();
  }

  // A WireGuard network whose connections are logged (outgoing and
  // incoming, to a remote syslog server), FORWARD's policy DROP with
  // forwarding on; then a start, so the host holds what a start builds.
  void MakeSettings() {
    ApiAnswer added =
        Post("/network", token_, {{"name", "na"}, {"address", "10.41.0.0/24"}, {"wireguard", {{"enabled", true}}}});
    ASSERT_EQ(added.status, 200) << added.raw;
    WaitForStatusOK(token_);
    ApiAnswer firewall = Put("/firewall/conf", token_, {{"ip_forward", true}, {"policy_forward", "DROP"}});
    ASSERT_EQ(firewall.status, 200) << firewall.raw;
    ApiAnswer logging = Put("/monitoring", token_, kRemoteSyslog);
    ASSERT_EQ(logging.status, 200) << logging.raw;
    ApiAnswer applied = Put("/monitoring/apply", token_, Json::object());
    ASSERT_EQ(applied.status, 200) << applied.raw;
    for (int i = 0; i < 600 && Get("/monitoring/apply/status", token_).data() != "idle"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Restart();
    ASSERT_THAT(Shell("iptables -S FORWARD"), HasSubstr("-P FORWARD DROP"));
    ASSERT_THAT(Shell("iptables-save -t filter"), AllOf(HasSubstr("auto_log_out_na"), HasSubstr("auto_log_in_na")));
    ASSERT_EQ(IpForwarding(), "1");
    ASSERT_TRUE(std::filesystem::exists(kLoggingFiles[0]));
  }

  std::string Restart() { return RestartAndAudit(panel_, token_); }

  void DamageBothAndCheckWhatIsKept(const Damage& damage);

  std::string token_;
  std::optional<RunningPanel> panel_;
};

// One body for every kind of damage; each kind is a test of its own name
// (and so of its own start of the panel).
void DamagedFirewallSettingsTest::DamageBothAndCheckWhatIsKept(const Damage& damage) {
  MakeSettings();
  if (HasFatalFailure()) return;
  const std::vector<std::string> loaded = Netfilter();
  const std::vector<std::string> loggingFiles = LoggingFiles();
  const std::vector<SettingsFile> files = SettingsFiles();
  const std::vector<std::string> damaged = DamageEach(files, damage);

  const std::string audit = Restart();
  EXPECT_EQ(Netfilter(), loaded) << "policies and LOG rules after the start";
  EXPECT_EQ(IpForwarding(), "1") << "after the start";
  EXPECT_EQ(LoggingFiles(), loggingFiles) << "after the start";
  const std::vector<std::string> log = PanelLogMessages();
  for (size_t i = 0; i < files.size(); ++i) {
    const SettingsFile& settings = files[i];
    SCOPED_TRACE(settings.name);
    const std::string path = Data(settings.file);
    EXPECT_EQ(EntryState(path), damaged[i]) << "after the start";
    EXPECT_THAT(log, Contains(AllOf(StartsWith("ERROR: "), HasSubstr(path)))) << "the log names the file";
    EXPECT_THAT(audit, HasSubstr(path)) << "the audit names the file";
    for (const Change& change : settings.changes) {
      ApiAnswer refused = change(token_);
      EXPECT_EQ(refused.status, 409) << refused.raw;
      EXPECT_THAT(refused.message(), HasSubstr(path));
      EXPECT_EQ(EntryState(path), damaged[i]) << "after the change";
    }
  }
  EXPECT_EQ(LoggingFiles(), loggingFiles) << "after the changes";

  ReapplyFirewall(token_);
  EXPECT_EQ(Netfilter(), loaded) << "after the re-apply of the filter";
  EXPECT_EQ(IpForwarding(), "1") << "after the re-apply of the filter";
}

TEST_F(DamagedFirewallSettingsTest, Truncated) { DamageBothAndCheckWhatIsKept(CutInHalf); }
TEST_F(DamagedFirewallSettingsTest, EmptyObject) { DamageBothAndCheckWhatIsKept(EmptyObject); }
TEST_F(DamagedFirewallSettingsTest, WrongType) { DamageBothAndCheckWhatIsKept(WrongType); }
TEST_F(DamagedFirewallSettingsTest, ZeroBytes) { DamageBothAndCheckWhatIsKept(ZeroBytes); }
TEST_F(DamagedFirewallSettingsTest, DanglingLink) { DamageBothAndCheckWhatIsKept(DanglingLink); }
TEST_F(DamagedFirewallSettingsTest, FileIsFolder) { DamageBothAndCheckWhatIsKept(FileIsFolder); }

}  // namespace
}  // namespace corvatel::testing
