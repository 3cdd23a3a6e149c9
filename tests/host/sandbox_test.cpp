// The throwaway host every host test runs in: what it isolates, and that its
// fake tools record what they are asked.
#include <errno.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "host/fake_tools.h"
#include "support/temp_dir.h"

namespace corvatel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kLauncher[] = CORVATEL_SANDBOX_DIR "/run-in-sandbox.sh";

ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  SystemProcessRunner runner;
  ProcessOptions options;
  options.combine_output = false;
  auto path = runner.LookPath(program);
  if (!path.ok()) {
    ADD_FAILURE() << program << ": " << path.error().message;
    return {};
  }
  auto result = runner.Run(*path, args, options);
  if (!result.ok()) {
    ADD_FAILURE() << program << ": " << result.error().message;
    return {};
  }
  return std::move(result).value();
}

long FileSystemType(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

TEST(SandboxTest, EveryFixedPathIsThrowawayAndTheRestReadOnly) {
  struct Case {
    const char* path;
    long type;
  };
  const Case cases[] = {
      {"/etc", OVERLAYFS_SUPER_MAGIC},  {"/usr/local", OVERLAYFS_SUPER_MAGIC},
      {"/var", OVERLAYFS_SUPER_MAGIC},  {"/root", OVERLAYFS_SUPER_MAGIC},
      {"/dev", OVERLAYFS_SUPER_MAGIC},  {"/var/log", TMPFS_MAGIC},
      {"/run", TMPFS_MAGIC},            {"/tmp", TMPFS_MAGIC},
      {"/dev/shm", TMPFS_MAGIC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileSystemType(c.path), c.type) << c.path;
  }

  // A write to a place nobody thought of fails instead of reaching the machine.
  EXPECT_EQ(::mkdir("/corvatel-probe", 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::access("/proc/sys/kernel/domainname", W_OK), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST(SandboxTest, NetworkIsItsOwnWithLoopbackUp) {
  auto links = RunTool("ip", {"-o", "link", "show"});
  std::set<std::string> ip_names;
  for (const auto& line : SplitString(links.output, '\n')) {
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    std::string name(fields[1].substr(0, fields[1].find_first_of(":@")));
    ip_names.insert(name);
    if (name == "lo") {
      EXPECT_THAT(line, HasSubstr(",UP")) << line;
    }
  }
  EXPECT_TRUE(ip_names.count("lo"));
  // /sys is this namespace's: code that walks /sys/class/net meets the
  // sandbox's links, not the machine's.
  std::set<std::string> sys_names;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    sys_names.insert(entry.path().filename());
  }
  EXPECT_EQ(sys_names, ip_names);

  // The forwarding switches belong to the sandbox and can be thrown.
  const char* forwarding = "/proc/sys/net/ipv4/conf/all/forwarding";
  std::string before;
  std::ifstream(forwarding) >> before;
  std::ofstream(forwarding) << (before == "1" ? "0" : "1");
  std::string after;
  std::ifstream(forwarding) >> after;
  EXPECT_NE(after, before);
  std::ofstream(forwarding) << before;
}

// The same launcher, one level down: what a sandbox leaves behind is what a
// host test run would leave on this machine.
TEST(SandboxTest, NothingASandboxDoesOutlivesIt) {
  const std::vector<std::string> traces = {
      "/etc/corvatel/leak-probe", "/usr/local/corvatel/leak-probe", "/var/lib/corvatel-leak-probe",
      "/var/log/corvatel-leak-probe", "/root/corvatel-leak-probe", "/run/corvatel-leak-probe",
      "/tmp/corvatel-leak-probe", "/dev/corvatel-leak-probe",
  };
  std::string script = "set -e; mkdir -p /etc/corvatel /usr/local/corvatel;";
  for (const auto& path : traces) script += " touch " + path + ";";
  script +=
      " iptables -N CORVATEL_LEAK; ipset create corvatel_leak hash:ip;"
      " ip link add leak0 type veth peer name leak1; exit 7";

  auto inner = RunTool(kLauncher, {"sh", "-c", script});
  EXPECT_EQ(inner.exit_status, 7) << inner.error_output;
  for (const auto& path : traces) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_NE(RunTool("iptables", {"-S", "CORVATEL_LEAK"}).exit_status, 0);
  EXPECT_NE(RunTool("ipset", {"list", "corvatel_leak"}).exit_status, 0);
  EXPECT_NE(RunTool("ip", {"link", "show", "leak0"}).exit_status, 0);

  // Overlays stack two deep at most, so a third level cannot be isolated:
  // the launcher must say so and not run the command anyway.
  auto refused = RunTool(kLauncher, {kLauncher, "echo", "ran unisolated"});
  EXPECT_EQ(refused.exit_status, 125);
  EXPECT_THAT(refused.output, Not(HasSubstr("ran unisolated")));
  EXPECT_THAT(refused.error_output, HasSubstr("CMD not run"));
}

TEST(FakeToolTest, RecordsTheArgumentVectorVerbatimAndAnswersAsTold) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  // The fakes shadow the real tools; only the compiled fast path of
  // fakebin/ip may stand before them, when the test build names it.
  auto entries = SplitString(path, ':');
  const char* fast_paths = std::getenv("CORVATEL_SANDBOX_FAST_PATHS");
  if (fast_paths != nullptr && *fast_paths != '\0') {
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], fast_paths) << "PATH=" << path;
    entries.erase(entries.begin());
  }
  EXPECT_TRUE(fs::equivalent(entries[0], CORVATEL_SANDBOX_DIR "/fakebin"))
      << "fakes must shadow the real tools: PATH=" << path;

  testing::TempDir bin;
  fs::create_symlink(CORVATEL_SANDBOX_DIR "/fake-tool", bin / "wg");
  testing::ClearFakeCalls();
  const std::vector<std::string> args = {"set", "wg0", "", "two words", "tab\there",
                                         "line\nfeed", "back\\slash", "\\n", "'$(x)'"};

  testing::SetFakeAnswer("wg", 3, "public key\n", "warning\n");
  auto answered = RunTool(bin / "wg", args);
  EXPECT_EQ(answered.exit_status, 3);
  EXPECT_EQ(answered.output, "public key\n");
  EXPECT_EQ(answered.error_output, "warning\n");

  testing::ClearFakeAnswers();
  auto silent = RunTool(bin / "wg", {});
  EXPECT_EQ(silent.exit_status, 0);
  EXPECT_EQ(silent.output + silent.error_output, "");

  testing::FakeCall with_args = {"wg"};
  with_args.insert(with_args.end(), args.begin(), args.end());
  EXPECT_THAT(testing::ReadFakeCalls(), ElementsAre(with_args, testing::FakeCall{"wg"}));
  testing::ClearFakeCalls();
  EXPECT_THAT(testing::ReadFakeCalls(), IsEmpty());
}

}  // namespace
}  // namespace corvatel
