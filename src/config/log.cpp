#include "config/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "config/config.h"

namespace corvatel {

namespace {

std::string CollapseSlashes(std::string path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace

int logLevelOrder(std::string_view level) {
  if (level == "DEBUG") return 1;
  if (level == "INFO") return 2;
  if (level == "WARN") return 3;
  if (level == "ERROR") return 4;
  if (level == "AUDIT") return 5;
  return 0;
}

bool shouldLog(std::string_view level) {
  const std::string& configured = Config.LogLevel;
  return logLevelOrder(level) >= logLevelOrder(configured.empty() ? "INFO" : configured);
}

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", millis);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string FormatLogLine(std::chrono::system_clock::time_point when,
                          std::string_view level, std::string_view message) {
  std::string line = FormatLogTime(when);
  line += ' ';
  line += level;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

void logwrite(std::string_view message, std::string_view level) {
  if (!shouldLog(level)) return;
  std::string line = FormatLogLine(std::chrono::system_clock::now(), level, message);

  const std::string dir = Config.LogDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return;

  std::string path = CollapseSlashes(dir + "/corvatel.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "corvatel: cannot open log file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return;
  }
  // One write per line: O_APPEND makes it land whole after every other line.
  ssize_t unused = ::write(fd, line.data(), line.size());
  (void)unused;
  ::close(fd);
}

void LogDEBUG(std::string_view message) { logwrite(message, "DEBUG"); }
void LogINFO(std::string_view message) { logwrite(message, "INFO"); }
void LogWARN(std::string_view message) { logwrite(message, "WARN"); }
void LogERROR(std::string_view message) { logwrite(message, "ERROR"); }
void LogAUDIT(std::string_view message) { logwrite(message, "AUDIT"); }

}  // namespace corvatel
