// The shared runners against the real tools of the sandbox host.
#include "corvatel/host/host_commands.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "host/links.h"
#include "support/said.h"
#include "support/scoped_settings.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::AddUplink;
using testing::Shell;

// Runs HostCommands with a real process runner and a log in a temporary folder. The level is
// DEBUG, so a test that finds the log empty shows that nothing was reported even at that level.
class HostCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.SetLogDir(log_dir_.path());
    Config.LogLevel = "DEBUG";
  }

  // A log that was never created reads as empty, the same as one without lines.
  std::string Log() {
    auto text = ReadWholeFile(log_dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // The log's lines without their time stamps: "LEVEL: message".
  std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    for (const auto& line : SplitString(Log(), '\n')) {
      // The time stamp holds no blank, so the text after the first one starts at the level. In a
      // line without a blank, npos + 1 wraps to 0 and the whole line is kept.
      if (!line.empty()) messages.push_back(line.substr(line.find(' ') + 1));
    }
    return messages;
  }

  // A folder of scripts that stands in for PATH.
  std::filesystem::path ScriptPath(const std::string& name, const std::string& body) {
    auto path = bin_dir_ / name;
    // The temporary stream closes at the end of this statement. The kernel refuses to execute a
    // file that is still open for writing, so the script must be closed before a test runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }

  testing::TempDir log_dir_;
  testing::TempDir bin_dir_;
  testing::ScopedSettings settings_;
  // Must stay declared ahead of host_, which is built from it; members are initialised in the
  // order of their declaration.
  SystemProcessRunner runner_;
  HostCommands host_{runner_};
};

// Swaps PATH for the whole test process and puts it back at the end of the scope. The old value is
// copied before setenv, which may invalidate the pointer from getenv. PATH must be set beforehand,
// since a std::string cannot be built from null.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST_F(HostCommandsTest, IptablesExecKeepsCommentWithBlankAsOneArgument) {
  EXPECT_EQ(Said(host_.iptablesExec(
                {"-A", "INPUT", "-s", "10.0.0.0/8", "-j", "ACCEPT", "-m", "comment", "--comment", "my rule"})),
            "success");
  EXPECT_EQ(Said(host_.ip6tablesExec(
                {"-A", "INPUT", "-s", "fd00::/8", "-j", "DROP", "-m", "comment", "--comment", "v6 rule"})),
            "success");
  // The save tools print quotes around a comment with a blank. Had "my rule" been split in two,
  // iptables would have seen "rule" as a stray argument.
  EXPECT_THAT(Shell("iptables-save"),
              HasSubstr(R"(-A INPUT -s 10.0.0.0/8 -m comment --comment "my rule" -j ACCEPT)"));
  EXPECT_THAT(Shell("ip6tables-save"),
              HasSubstr(R"(-A INPUT -s fd00::/8 -m comment --comment "v6 rule" -j DROP)"));
  // A refused rule is answered, not logged: the caller words it.
  EXPECT_THAT(Said(host_.iptablesExec({"-A", "NOSUCHCHAIN", "-j", "ACCEPT"})),
              HasSubstr("iptables -A NOSUCHCHAIN -j ACCEPT: exit status"));
  EXPECT_EQ(Log(), "");
  Shell("iptables -F INPUT; ip6tables -F INPUT");
}

TEST_F(HostCommandsTest, IpExecLogsFailuresAtTheirLevel) {
  EXPECT_EQ(Said(host_.ipExec({"ip", "route", "add", "10.77.0.0/24", "dev", "lo"})), "success");
  EXPECT_THAT(Shell("ip route show"), HasSubstr("10.77.0.0/24 dev lo"));
  EXPECT_EQ(Log(), "") << "a successful command logs nothing";
  // An empty command counts as success and leaves no log line.
  EXPECT_EQ(Said(host_.ipExec({})), "success");
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Said(host_.ipExec({"ip", "route", "del", "10.99.0.0/24", "dev", "lo"})), "success");
  // The words of the command decide, not the cause of the failure: an unknown protocol is a bad
  // argument, yet the flush still answers success and is logged at DEBUG.
  EXPECT_EQ(Said(host_.ipExec({"ip", "route", "flush", "table", "3000", "proto", "nosuch"})), "success");
  // A deletion of what is gone is no failure; anything else is answered.
  EXPECT_THAT(Said(host_.ipExec({"ip", "route", "add", "10.88.0.0/24", "dev", "nosuchdev"})),
              HasSubstr("ip route add 10.88.0.0/24 dev nosuchdev: exit status"));
  EXPECT_NE(Said(host_.ipExec({"ip", "route", "show", "table", "del"})), "success");
  auto lines = SplitString(Log(), '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("DEBUG: ipExec failed: ip route del 10.99.0.0/24 dev lo → exit status 2 "));
  EXPECT_THAT(lines[1], HasSubstr("DEBUG: ipExec failed: ip route flush table 3000 proto nosuch → exit status"));
  EXPECT_THAT(lines[2], HasSubstr("ERROR: ipExec failed: ip route add 10.88.0.0/24 dev nosuchdev → exit status"));
  // " del" as the last word has no blank after it: not a deletion.
  EXPECT_THAT(lines[3], HasSubstr("ERROR: ipExec failed: ip route show table del → exit status"));
  Shell("ip route del 10.77.0.0/24 dev lo");
}

TEST_F(HostCommandsTest, MissingProgramsAreLoggedOnlyWhereExpected) {
  // No script has been written to bin_dir_, so every lookup by name fails, even for tools the host
  // has.
  ScopedPath empty_path(bin_dir_.path().string());
  EXPECT_EQ(Said(host_.iptablesExec({"-L"})), "Package not found: iptables");
  EXPECT_EQ(Said(host_.ip6tablesExec({"-L"})), "Package not found: ip6tables");
  EXPECT_EQ(Said(host_.ipExec({"nosuchprog", "arg"})), "Package not found: nosuchprog");
  // The lookup comes ahead of the "Service: ... Action: ..." line, so the expected log below holds
  // no INFO entry for this call.
  EXPECT_EQ(Said(host_.Service("bind9", "restart")), "Package not found: service");
  // These answer quietly.
  EXPECT_FALSE(host_.ipsetAvailable());
  EXPECT_FALSE(host_.ipsetExec({"list"}).ok());
  EXPECT_EQ(host_.ServicePid("x"), "");
  EXPECT_EQ(host_.CheckPackageVersion("iptables"), "");
  EXPECT_EQ(host_.GetExternalIP(), "");
  // Comparing the whole list also proves that the five quiet calls added nothing.
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "ERROR: Package not found: iptables",
                               "ERROR: Package not found: ip6tables",
                               "ERROR: Package not found: nosuchprog",
                               "ERROR: Package not found: service",
                           }));
}

TEST_F(HostCommandsTest, IpsetExecReturnsAndLogsFailures) {
  ASSERT_TRUE(host_.ipsetAvailable());
  ASSERT_TRUE(host_.ipsetExec({"create", "zov_test", "hash:net"}).ok());
  EXPECT_TRUE(host_.ipsetExec({"add", "zov_test", "10.1.0.0/16"}).ok());
  EXPECT_THAT(Shell("ipset list zov_test"), HasSubstr("10.1.0.0/16"));
  EXPECT_EQ(Log(), "");

  // The set exists by now, and ipset refuses to create it twice without -exist.
  EXPECT_FALSE(host_.ipsetExec({"create", "zov_test", "hash:net"}).ok());
  auto messages = LogMessages();
  // LogMessages splits at every feed, so a single entry shows that the tool's error text was
  // folded into one line.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("ERROR: ipsetExec: "));
  // The slash shows that the program is logged by its full path, unlike in the iptables messages.
  EXPECT_THAT(messages[0], HasSubstr("/ipset create zov_test hash:net → ipset"));
  EXPECT_THAT(messages[0], Not(HasSubstr("\n")));
  Shell("ipset destroy zov_test");
}

TEST_F(HostCommandsTest, ServiceLogsAnyOutputAsErrorAndAnswersHowItEnded) {
  // The script's last command sets its exit status: 0 for restart, 1 for start. It prints in both
  // cases, which separates "has output" from "failed".
  ScriptPath("service", R"sh(echo "restarting $1 ($2)"; [ "$2" != start ])sh");
  ScopedPath path(bin_dir_.path().string());
  // Output alone makes the ERROR entry; the answer follows the exit status, so this restart is
  // still a success.
  EXPECT_EQ(Said(host_.Service("bind9", "restart")), "success");
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "INFO: Service: bind9 Action: restart",
                               "ERROR: service bind9 restart | Error: restarting bind9 (restart)",
                           }));
  EXPECT_EQ(Said(host_.Service("bind9", "start")), "service bind9 start: exit status 1: restarting bind9 (start)");
}

TEST_F(HostCommandsTest, ServicePidAndPackageVersionReadTheHost) {
  // The child becomes a real sleep process for ServicePid to find. If the exec fails it leaves
  // through _exit, so it never goes on to run the rest of the tests.
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // pgrep can only see the child once it has exec'd.
  std::string pid;
  // Waits at most 200 × 10 ms, about two seconds, and stops at the first pid found.
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    pid = host_.ServicePid("sleep");
    if (pid.empty()) ::usleep(10000);
  }
  // Holds only while no other process named sleep runs on the host.
  EXPECT_EQ(pid, std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(host_.ServicePid("no-such-process-name"), "");

  // The single quotes keep the shell from expanding ${Version}, which is meant for dpkg-query.
  std::string expected(TrimSpace(Shell("dpkg-query -W -f='${Version}' iptables")));
  // CheckPackageVersion answers "" for an unknown package, so without this guard two empty strings
  // would match and prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(host_.CheckPackageVersion("iptables"), expected);
  EXPECT_EQ(host_.CheckPackageVersion("no-such-package-here"), "");
}

TEST_F(HostCommandsTest, ExternalAddressFollowsTheDefaultRoute) {
  // Without a default route and with only the loopback device: none.
  EXPECT_EQ(host_.GetExternalIP(), "");
  // Without a default route no other device's address (a LAN's) is the
  // host's external one.
  Shell("ip link add ext2 type veth peer name ext3 && ip addr add 198.51.100.4/24 dev ext2");
  EXPECT_EQ(host_.GetExternalIP(), "");
  Shell("ip link del ext2");

  // With a default route through ext0, that device's address is the answer, without its /24 prefix
  // length.
  AddUplink("ext0", "192.0.2.10/24", "192.0.2.1");
  EXPECT_EQ(host_.GetExternalIP(), "192.0.2.10");
  Shell("ip link del ext0");
}

}  // namespace
}  // namespace corvatel
