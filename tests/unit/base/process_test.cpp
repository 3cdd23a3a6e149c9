#include "base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace corvatel {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  ProcessResult Sh(const std::string& script, ProcessOptions options = {}) {
    auto result = runner_.Run("/bin/sh", {"-c", script}, options);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? *result : ProcessResult{};
  }
  SystemProcessRunner runner_;
};

TEST_F(ProcessTest, CapturesOutputAndExitStatus) {
  auto r = Sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.Describe(), "exit status 3");

  ProcessOptions separate;
  separate.combine_output = false;
  r = Sh("echo out; echo err >&2", separate);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error_output, "err\n");
  EXPECT_TRUE(r.Success());
}

TEST_F(ProcessTest, TheProgramInheritsOnlyItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a library may open a
  // socket, far above what the shell opens itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(leaked, 200);
  auto r = Sh("[ -e /proc/self/fd/200 ] && echo inherited || echo closed");
  ::close(leaked);
  EXPECT_EQ(r.output, "closed\n");
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  auto r = runner_.Run("/bin/echo", {"$(id)", "a;b", "`x`", "*"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "$(id) a;b `x` *\n");
}

TEST_F(ProcessTest, FeedsStandardInputLargerThanAPipe) {
  ProcessOptions options;
  options.stdin_data = std::string(1 << 20, 'k');
  auto r = Sh("wc -c", options);
  EXPECT_EQ(r.output, "1048576\n");
  // A program that ignores its input must not hang or kill the caller.
  r = Sh("exit 0", options);
  EXPECT_TRUE(r.Success());
}

TEST_F(ProcessTest, EnvironmentCanBeReplaced) {
  ProcessOptions options;
  options.environment = std::vector<std::string>{"ONLY=this"};
  auto r = Sh("echo \"$ONLY:${HOME:-unset}\"", options);
  EXPECT_EQ(r.output, "this:unset\n");
}

TEST_F(ProcessTest, TimeOutEndsTheProgramAndWhatItStarted) {
  ProcessOptions options;
  options.timeout = 200ms;
  auto r = Sh("sleep 30 & sleep 30", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.Describe(), "timed out");
}

TEST_F(ProcessTest, ChildExitEndsTheWaitEvenWhenADaemonKeepsTheOutputOpen) {
  ProcessOptions options;
  options.timeout = 20s;
  // The background sleep inherits stdout and outlives the shell.
  auto r = Sh("sleep 5 & echo started", options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `setsid --fork` returns at once; its child reads an empty input and goes
// on writing to the log after the call has returned, where a pipe nobody
// reads any more would have killed it at its next line.
TEST_F(ProcessTest, DetachedRunLeavesTheChildWritingToItsLog) {
  testing::TempDir dir;
  const std::filesystem::path log = dir / "apply.log";
  std::ofstream(log) << "before\n";
  ProcessOptions options;
  options.detached_log = log.string();
  options.stdin_data = "never read";
  auto setsid = runner_.LookPath("setsid");
  ASSERT_TRUE(setsid.ok());
  auto r = runner_.Run(*setsid, {"--fork", "/bin/sh", "-c", "cat; echo err >&2; sleep 0.3; echo late"}, options);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->Success());
  EXPECT_GT(r->pid, 0);
  EXPECT_EQ(r->output, "");
  std::string written;
  for (int i = 0; i < 200 && !written.ends_with("late\n"); ++i) {
    std::this_thread::sleep_for(50ms);
    written = Slurp(log);
  }
  EXPECT_EQ(written, "before\nerr\nlate\n");

  options.detached_log = (dir / "missing" / "apply.log").string();
  EXPECT_FALSE(runner_.Run(*setsid, {"--fork", "/bin/true"}, options).ok());
}

TEST_F(ProcessTest, LookPathSearchesThePath) {
  auto sh = runner_.LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_FALSE(runner_.LookPath("no-such-program-anywhere").ok());
  EXPECT_FALSE(runner_.LookPath("").ok());
  EXPECT_TRUE(runner_.LookPath("/bin/sh").ok());
  EXPECT_FALSE(runner_.LookPath("/etc/passwd").ok());
  EXPECT_FALSE(runner_.Run("/no/such/program", {}).ok());
}

}  // namespace
}  // namespace corvatel
