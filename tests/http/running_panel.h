// The real binary on a fresh sandboxed host, for tests that drive it over
// HTTP: the fixed folders emptied, a settings file of the test's choosing,
// the process started with its standard output and error kept in files,
// and stopped with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/record_file.h"
#include "base/strings.h"
#include "support/shell.h"

extern char** environ;

namespace corvatel::testing {

inline constexpr const char* kPanelLog = "/var/log/corvatel/corvatel.log";
inline constexpr const char* kPanelDataDir = "/usr/local/corvatel/";
inline constexpr const char* kPanelStdout = "/tmp/corvatel-stdout.log";
inline constexpr const char* kPanelStderr = "/tmp/corvatel-stderr.log";
// WebPort of a settings file that does not set it.
inline constexpr int kDefaultWebPort = 8098;

// Empties the panel's folders and writes its settings file with `lines`
// ("Key=value"); settings not named keep their defaults.
inline void PrepareHost(const std::vector<std::string>& lines) {
  namespace fs = std::filesystem;
  fs::remove_all("/etc/corvatel");
  fs::remove_all("/var/log/corvatel");
  fs::remove_all(kPanelDataDir);
  fs::create_directories("/etc/corvatel");
  std::ofstream settings("/etc/corvatel/corvatel.conf");
  for (const auto& line : lines) settings << line << "\n";
}

// Routes every address of `prefix` (as "2001:db8:64::/64") to lo, so that a
// test's connections may come from any of them, as from one host given that
// network (the test client binds such a source freely).
inline bool RouteToLoopback(const std::string& prefix) {
  return Shell("ip -6 route replace local " + prefix + " dev lo && echo routed") == "routed\n";
}

// Writes a file of the data folder (its folders made), before the start.
inline void WriteDataFile(const std::string& relative, const std::string& text) {
  std::filesystem::path path = std::string(kPanelDataDir) + relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The file's text; "" while there is none.
inline std::string TextOf(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

// The panel's standard output so far.
inline std::string PanelStdout() { return TextOf(kPanelStdout); }

// The log's messages ("LEVEL: text"), without their time stamps.
inline std::vector<std::string> PanelLogMessages() {
  std::vector<std::string> messages;
  auto text = ReadWholeFile(kPanelLog);
  if (!text) return messages;
  for (const auto& line : SplitString(*text, '\n')) {
    if (!line.empty()) messages.push_back(line.substr(line.find(' ') + 1));
  }
  return messages;
}

// The messages of the AUDIT lines, without "AUDIT: ".
inline std::vector<std::string> AuditMessages() {
  std::vector<std::string> audit;
  for (const auto& m : PanelLogMessages()) {
    if (m.starts_with("AUDIT: ")) audit.push_back(m.substr(7));
  }
  return audit;
}

class RunningPanel {
 public:
  RunningPanel() {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, kPanelStdout, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, kPanelStderr, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(CORVATEL_BINARY), nullptr};
    if (::posix_spawn(&pid_, CORVATEL_BINARY, &files, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  RunningPanel(const RunningPanel&) = delete;
  RunningPanel& operator=(const RunningPanel&) = delete;
  ~RunningPanel() {
    if (pid_ > 0) Stop();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // SIGKILL, as a crash ends the process: no handler runs. The programs it
  // had started are left to end by themselves.
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }

  // Waits (up to 120 s, as a start on two busy cores may need) until a log
  // message contains `text`.
  bool WaitForLog(const std::string& text) const {
    for (int i = 0; i < 2400; ++i) {
      for (const auto& m : PanelLogMessages()) {
        if (m.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 when killed by a signal).
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }

  // The exit status of a process that ends by itself; one still running
  // after 30 s is killed and counts as -1.
  int WaitForExit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    Wait();
    return -1;
  }

 private:
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
};

}  // namespace corvatel::testing
