// The real binary on a host that has never seen it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/process.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/startup/loader.h"

// POSIX leaves it to the program to declare this variable. Both ways of starting the binary pass
// it on.
extern char** environ;

namespace corvatel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLogFile = "/var/log/corvatel/corvatel.log";
// Ends in a slash because the tests append folder names to it as plain text.
constexpr const char* kDataDir = "/usr/local/corvatel/";

// A missing log gives an empty list, so callers can poll before the panel has created it. Empty
// pieces are skipped, among them the one after the final line feed.
std::vector<std::string> LogLines() {
  auto text = ReadWholeFile(kLogFile);
  std::vector<std::string> lines;
  if (!text) return lines;
  for (auto& line : SplitString(*text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The log's lines without their time stamps.
std::vector<std::string> LogMessages() {
  std::vector<std::string> messages;
  // Cuts after the first space, so "TIME INFO: Loading" becomes "INFO: Loading". In a line without
  // a space, find gives npos, adding 1 wraps to 0, and the whole line is kept.
  for (const auto& line : LogLines()) messages.push_back(line.substr(line.find(' ') + 1));
  return messages;
}

// The mask removes the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the expectation fails and the zeroed struct gives mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A run of the binary that ends by itself (flags).
ProcessResult RunCorvatel(const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {}) {
  ProcessOptions options;
  // Keeps standard output and standard error apart, since the tests check them separately.
  options.combine_output = false;
  std::vector<std::string> env;
  // Copies the inherited environment first, so that a test adds variables to it instead of
  // replacing it.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  options.environment = env;
  options.timeout = std::chrono::seconds(60);
  SystemProcessRunner runner;
  auto result = runner.Run(CORVATEL_BINARY, args, options);
  EXPECT_TRUE(result.ok());
  // A run that could not be made gives an empty result, so the caller goes on to its own checks
  // without reading a value that is not there.
  return result.ok() ? *result : ProcessResult{};
}

// The panel started as a service, stopped with SIGTERM.
class RunningPanel {
 public:
  RunningPanel() {
    // The argument list ends with a null pointer as posix_spawn requires. No flag is given, so the
    // binary starts as the service.
    char* argv[] = {const_cast<char*>(CORVATEL_BINARY), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, CORVATEL_BINARY, nullptr, nullptr, argv, environ), 0);
  }
  ~RunningPanel() {
    // Stop sets pid_ to -1, so a test that stopped the panel itself does not stop it twice here.
    // The guard matters: kill with pid -1 signals every process the caller may reach.
    if (pid_ > 0) Stop();
  }

  // Waits until the log holds `message`.
  bool WaitForLog(const std::string& message) {
    // Up to 600 looks with 50 ms between them, so it gives up after roughly 30 seconds. The log is
    // read anew on each look, and a part of a message is enough to match.
    for (int i = 0; i < 600; ++i) {
      for (const auto& m : LogMessages()) {
        if (m.find(message) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit status after SIGTERM, or -1.
  int Stop() {
    ::kill(pid_, SIGTERM);
    // waitpid blocks until the process has ended and reaps it. A panel killed by the signal
    // instead of handling it yields -1, so an expected 0 proves an orderly exit.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class FirstStartTest : public ::testing::Test {
 protected:
  // Cleans up before each test, not after it: what one test leaves behind is removed here by the
  // next, so the order of the tests does not matter.
  void SetUp() override {
    fs::remove_all("/etc/corvatel");
    fs::remove_all("/var/log/corvatel");
    fs::remove_all(kDataDir);
  }
};

TEST_F(FirstStartTest, WritesSettingsTemplateLoadsAndStopsCleanly) {
  RunningPanel panel;
  ASSERT_TRUE(panel.WaitForLog("All configuration loaded successfully"));
  EXPECT_EQ(panel.Stop(), 0);

  EXPECT_EQ(ModeOf("/etc/corvatel/corvatel.conf"), 0644u);
  Configuracion defaults;
  defaults.SetDefaults();
  EXPECT_EQ(ReadWholeFile("/etc/corvatel/corvatel.conf").value(), defaults.TemplateText());
  EXPECT_EQ(SplitString(defaults.TemplateText(), '\n').size(), 31u + 11u + 1u)
      << "31 template lines, an empty line after each of the 11 settings, and the final feed";

  // The fraction of a second is optional, has at most three digits and does not end in zero: .25
  // fits, .250 does not.
  const RE2 line_format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z [A-Z]+: .*)");
  for (const auto& line : LogLines()) EXPECT_TRUE(RE2::FullMatch(line, line_format)) << line;
  // Nothing on a fresh host is an error (no set to remove yet, for one).
  for (const auto& message : LogMessages()) EXPECT_FALSE(message.starts_with("ERROR")) << message;
  // The log tells who did what from where; the data folder holds keys and
  // password hashes: neither is for every local user.
  EXPECT_EQ(ModeOf(kLogFile), 0640u);
  EXPECT_EQ(ModeOf(kDataDir), 0700u);
}

TEST_F(FirstStartTest, CreatesDataFoldersAdministratorAndGroupsThroughTheLoaderSteps) {
  RunningPanel panel;
  ASSERT_TRUE(panel.WaitForLog("All configuration loaded successfully"));
  // Stopped before the files are looked at, so nothing is still being written while they are
  // checked.
  panel.Stop();

  for (const char* dir : kDataDirectories) {
    EXPECT_TRUE(fs::is_directory(std::string(kDataDir) + dir)) << dir;
    // These folders are open to read, but they lie in the data folder of mode 0700, which other
    // users cannot pass through.
    EXPECT_EQ(ModeOf(std::string(kDataDir) + dir), 0755u) << dir;
  }
  const std::string admin_file = std::string(kDataDir) + "users/admin";
  EXPECT_EQ(ModeOf(admin_file), 0600u);
  // The panel ran in a process of its own. This process needs the same data folder set before User
  // can read the stored record.
  Config.DataDir = kDataDir;
  User admin;
  admin.Username = "admin";
  ASSERT_TRUE(admin.read().Read());
  EXPECT_TRUE(admin.ForcePasswordChange);
  EXPECT_EQ(admin.Groups, std::vector<std::string>{"admin"});
  // The first seven characters of a bcrypt hash name its variant, 2a, and its cost, 12.
  EXPECT_EQ(admin.Password.substr(0, 7), "$2a$12$");
  EXPECT_TRUE(CheckPassword("tulip", admin.Password).matches);
  for (const char* group : {"admin", "operator", "viewer"}) {
    EXPECT_TRUE(fs::exists(std::string(kDataDir) + "groups/" + group)) << group;
  }

  std::vector<std::string> expected = {
      "INFO: Loading (Data path migration)",
      "INFO: Loading (Permission groups read)",
      "INFO: Loading (Users read)",
      "INFO: Loading (API Tokens read)",
      "INFO: Loading (Migration check)",
      "INFO: Loading all configuration...",
  };
  // The rows come from the loader's own table, so a new row there needs no change here. A new step
  // before the table has to be added to the list above.
  for (const auto& step : LoadAndCommitSteps()) expected.push_back("INFO: Loading (" + step.name + ")");
  expected.push_back("INFO: All configuration loaded successfully");
  std::vector<std::string> steps;
  for (const auto& m : LogMessages()) {
    // Other messages may stand between the steps. Only these two kinds are kept, and they are then
    // compared in full, order included.
    if (m.starts_with("INFO: Loading") || m.starts_with("INFO: All configuration")) steps.push_back(m);
  }
  EXPECT_EQ(steps, expected);
}

TEST_F(FirstStartTest, KeepsAnExistingEmptySettingsFile) {
  fs::create_directories("/etc/corvatel");
  // Opening and closing the stream leaves a file of length 0. The size check below shows that an
  // existing file is not filled with the template, even when it is empty.
  std::ofstream("/etc/corvatel/corvatel.conf").close();
  auto run = RunCorvatel({"-v"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(fs::file_size("/etc/corvatel/corvatel.conf"), 0u);
}

TEST_F(FirstStartTest, VersionFlagPrintsOneLineAndStartsNothing) {
  for (const char* flag : {"-v", "--v", "-v=true"}) {
    auto run = RunCorvatel({flag});
    EXPECT_EQ(run.exit_status, 0) << flag;
    EXPECT_EQ(run.output, "Version: 2.1.2\n") << flag;
  }
  EXPECT_TRUE(fs::exists("/etc/corvatel/corvatel.conf")) << "settings are read before the flags";
  EXPECT_TRUE(fs::exists(fs::path(kDataDir) / "backups" / "config")) << "and so are the backup settings";
  EXPECT_FALSE(fs::exists(fs::path(kDataDir) / "users")) << "the loader must not have run";
  // Holds for a log that was never created as well as for an empty one.
  EXPECT_EQ(LogLines().size(), 0u) << "no start banner";
}

TEST_F(FirstStartTest, UnknownFlagExitsTwoWithUsage) {
  auto run = RunCorvatel({"-frobnicate"});
  // The exit status and the usage text are checked together; the text is expected on standard
  // error, not in the normal output.
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.error_output, HasSubstr("flag provided but not defined: -frobnicate"));
  EXPECT_THAT(run.error_output, HasSubstr("Recovery mode: reset admin group and user"));
  EXPECT_THAT(run.error_output, HasSubstr("Display version"));
  EXPECT_FALSE(fs::exists(fs::path(kDataDir) / "users"));
}

TEST_F(FirstStartTest, RecoverResetsAdminWithoutShowingThePassword) {
  // A text that appears nowhere else, so finding it in the output or the log can only mean that
  // the password was shown.
  const std::string password = "Recovery-Secret-8271";
  auto run = RunCorvatel({"-recover"}, {"CORVATEL_ADMIN_PASSWORD=" + password});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.output, HasSubstr("=== CORVATEL Recovery Mode ==="));
  EXPECT_THAT(run.output, HasSubstr("[OK] Admin group reset to full access (*)"));
  EXPECT_THAT(run.output, HasSubstr("[OK] Admin user created"));
  EXPECT_THAT(run.output, HasSubstr("You will be prompted to change the password on first login."));
  EXPECT_THAT(run.output, Not(HasSubstr(password)));
  for (const auto& line : LogLines()) EXPECT_THAT(line, Not(HasSubstr(password)));
  EXPECT_FALSE(fs::exists(std::string(kDataDir) + "networks")) << "the loader must not have run";

  Config.DataDir = kDataDir;
  User admin;
  admin.Username = "admin";
  ASSERT_TRUE(admin.read().Read());
  EXPECT_TRUE(CheckPassword(password, admin.Password).matches);
  // Together with the line above, this shows that the password from the environment was stored and
  // not the one a plain first start sets.
  EXPECT_FALSE(CheckPassword("tulip", admin.Password).matches);
  EXPECT_TRUE(admin.ForcePasswordChange);
}

}  // namespace
}  // namespace corvatel
