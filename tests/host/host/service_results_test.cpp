// Starting and stopping the host's services is a step like any other: a
// service that does not start or stop reaches the operation that asked,
// which answers that it could not apply the change; a stop of something
// already gone is no failure. The host's programs are fakes here (named,
// rsyslog, strongSwan and the OpenVPN server are driven for real in the HTTP
// tests); the files they are handed are written for real in the sandbox.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/record_io.h"
#include "config/config.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "support/recording_runner.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;

// A host whose service runs end as the test says; pgrep names a running
// daemon while `running` is set.
class ServiceResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetDataDir(dir_.path() / "data");
    settings_.SetLogDir(dir_.path());
    runner_.SetAnswer([this](const testing::RecordedRun& run) {
      if (run.program == "pgrep") return testing::RecordingRunner::Succeeded(running_ ? "4242\n" : "");
      if (run.program == "service" && run.args.back() == failing_action_) {
        if (run.args.back() == "stop" && stop_ends_it_) running_ = false;
        return testing::RecordingRunner::Failed(1, "Starting or stopping " + run.args[0] + " failed");
      }
      if (run.program == "ipsec" && run.args[0] == "status") return testing::RecordingRunner::Succeeded(ipsec_status_);
      if (run.program == "ipsec") return testing::RecordingRunner::Failed(1, "no session to end");
      return testing::RecordingRunner::Succeeded("");
    });
  }

  void TearDown() override {
    std::lock_guard lock(DnsMutex());
    DNS = DnsConf{};
  }

  static Outcome SwitchDns(bool on) {
    DnsSettingsChange change;
    change.Enabled = on;
    return DnsEditSettings(change).outcome;
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  testing::RecordingRunner runner_{{"pgrep", "service", "rndc", "ipsec", "kill", "pkill"}};
  testing::ScopedHostRunner host_{runner_};
  std::atomic<bool> running_ = false;
  std::string failing_action_;  // the service action that exits 1
  bool stop_ends_it_ = false;   // the failing stop still ends the daemon
  std::string ipsec_status_;    // what `ipsec status` prints
};

TEST_F(ServiceResultsTest, ANamedThatDoesNotStartOrStopFailsTheDnsChange) {
  failing_action_ = "start";
  const Outcome on = SwitchDns(true);
  EXPECT_EQ(on.kind(), Outcome::Kind::kFailed);
  EXPECT_THAT(on.message(), HasSubstr(std::string(kDnsNotApplied) + ": service named start: exit status 1"));

  running_ = true;
  failing_action_ = "stop";
  const Outcome off = SwitchDns(false);
  EXPECT_EQ(off.kind(), Outcome::Kind::kFailed);
  EXPECT_THAT(off.message(), HasSubstr("service named stop: exit status 1"));

  // A named that is gone once its stop complained is stopped as asked.
  stop_ends_it_ = true;
  EXPECT_EQ(Said(SwitchDns(false)), "success");
}

TEST_F(ServiceResultsTest, ARsyslogThatDoesNotRestartFailsTheLoggingCommit) {
  TrafficLoggingConfig record;
  record.Enabled = true;
  ASSERT_TRUE(WriteRecordFile(TrafficLoggingFile(), record, 0600));
  ASSERT_TRUE(TLConfig.Read());
  failing_action_ = "restart";
  EXPECT_THAT(Said(TLConfig.CommitServices()), HasSubstr("service rsyslog restart: exit status 1"));

  // Switched off again: the panel's rsyslog files go, and rsyslog restarts.
  failing_action_.clear();
  record.Enabled = false;
  ASSERT_TRUE(WriteRecordFile(TrafficLoggingFile(), record, 0600));
  ASSERT_TRUE(TLConfig.Read());
  EXPECT_EQ(Said(TLConfig.CommitServices()), "success");
}

TEST_F(ServiceResultsTest, AnIkev2SessionLeftUpFailsItsEndButNoSessionIsNone) {
  EXPECT_EQ(Said(IKEv2Conf.IpsecDown("alice")), "success") << "strongSwan knew no session of alice";
  ipsec_status_ = "Security Associations (1 up, 0 connecting):\n ikev2-alice2[1]: ESTABLISHED 5 seconds ago\n";
  EXPECT_EQ(Said(IKEv2Conf.IpsecDown("alice")), "success") << "another client's session is not alice's";
  ipsec_status_ = "Security Associations (1 up, 0 connecting):\n ikev2-alice[1]: ESTABLISHED 5 seconds ago\n";
  EXPECT_THAT(Said(IKEv2Conf.IpsecDown("alice")), HasSubstr("ipsec down ikev2-alice failed"));
}

TEST_F(ServiceResultsTest, AnOpenVpnServerThatOutlivesItsKillFailsItsStop) {
  // Nothing runs: stopped as asked.
  EXPECT_EQ(Said(openvpnStop("office")), "success");

  // The fake kill ends nothing: the server named by the pid file lives on.
  // A server is known by its own arguments (its configuration and pid
  // file), so the stand-in carries them; the shell stays to hold them.
  const std::string config = std::string(kOpenVpnConfDir) + "/office.conf";
  const std::string pidFile = OpenVpnPidFile("office");
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("bash", "bash", "-c", "sleep 60; :", "openvpn", "--config", config.c_str(), "--writepid",
             pidFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until its exec the child carries this test's arguments.
  for (int i = 0; i < 500; ++i) {
    auto cmdline = ReadWholeFile("/proc/" + std::to_string(server) + "/cmdline");
    if (cmdline && cmdline->find("--writepid") != std::string::npos) break;
    ::usleep(10000);
  }
  std::filesystem::create_directories(std::filesystem::path(OpenVpnPidFile("office")).parent_path());
  std::ofstream(OpenVpnPidFile("office")) << server << "\n";
  EXPECT_THAT(Said(openvpnStop("office")), HasSubstr("office: the server is still running"));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace corvatel
