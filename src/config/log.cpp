#include "config/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "config/config.h"

namespace corvatel {

namespace {

// The log tells who logged in from where and what changed: not for every
// local user.
constexpr mode_t kLogFileMode = 0640;

std::string CollapseSlashes(std::string path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// A message longer than this is cut: one line must stay readable, and a
// value sent from outside (a name of megabytes) must not grow the log by
// megabytes at every mention.
constexpr size_t kMaxMessageBytes = 4096;

struct EncodedCharacter {
  unsigned code_point;
  size_t length;  // bytes of its UTF-8 form
};

// A control character beyond ASCII that starts at `at`: the C1 controls
// U+0080 to U+009F (U+0085 is NEXT LINE) and U+2028, U+2029 (LINE and
// PARAGRAPH SEPARATOR). Readers that follow Unicode end a line at each.
std::optional<EncodedCharacter> UnicodeControlAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return EncodedCharacter{byte(at + 1), 2};
  if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    return EncodedCharacter{0x2000 + byte(at + 2) - 0x80, 3};
  }
  return std::nullopt;
}

// Appends `message` with every control character written as an escape, so
// that a value holding a line break (a typed user name) cannot start a line
// of its own, and cut at kMaxMessageBytes without splitting a UTF-8
// character.
void AppendEscaped(std::string& line, std::string_view message) {
  size_t cut = message.size();
  if (cut > kMaxMessageBytes) {
    cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  }
  const std::string_view kept = message.substr(0, cut);
  for (size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    auto byte = static_cast<unsigned char>(c);
    char escape[8];
    if (std::optional<EncodedCharacter> control = UnicodeControlAt(kept, i)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", control->code_point);
      line += escape;
      i += control->length - 1;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      line += escape;
    } else {
      line += c;
    }
  }
  if (cut < message.size()) line += "... (" + std::to_string(message.size() - cut) + " more bytes)";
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
  AppendEscaped(line, message);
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

  std::string path = PanelLogPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    std::fprintf(stderr, "corvatel: cannot open log file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return;
  }
  // A log made by an older version, or by hand, is made private as well.
  ::fchmod(fd, kLogFileMode);
  // One write per line: O_APPEND makes it land whole after every other line.
  ssize_t unused = ::write(fd, line.data(), line.size());
  (void)unused;
  ::close(fd);
}

std::string PanelLogPath() { return CollapseSlashes(Config.LogDir + "/corvatel.log"); }

void LogDEBUG(std::string_view message) { logwrite(message, "DEBUG"); }
void LogINFO(std::string_view message) { logwrite(message, "INFO"); }
void LogWARN(std::string_view message) { logwrite(message, "WARN"); }
void LogERROR(std::string_view message) { logwrite(message, "ERROR"); }
void LogAUDIT(std::string_view message) { logwrite(message, "AUDIT"); }

}  // namespace corvatel
