/*
 * Turns log text, from journalctl or from log files, into entries of a time stamp and a message.
 * GetJournalLogs bounds the wanted count and picks the reader by source: a file reader for the
 * OpenVPN and panel logs, JournalView with a table of filters for the rest. Logs are cut to their
 * last lines before they are parsed, and a line of unexpected shape stays whole as a message with
 * an empty stamp. The calls share only constant tables, so their order does not matter.
 */
#include "corvatel/diagnostics/log_views.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

constexpr int64_t kDefaultLines = 100;
constexpr int64_t kMaxLines = 1000;
// A journal that does not answer in this time gives what it printed.
constexpr std::chrono::seconds kJournalTimeout{30};

// The readers take this count as it is; a negative one would reach LastLines, which reads it as no
// limit at all.
int64_t NormalisedLines(int64_t lines) {
  if (lines <= 0) return kDefaultLines;
  return std::min(lines, kMaxLines);
}

// The journal filters of each journal source, after the common arguments.
const std::map<std::string, std::vector<std::string>, std::less<>>& JournalSources() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> sources = {
      {"ikev2", {"-u", "strongswan"}},
      {"system", {"-t", "corvatel"}},
      {"firewall", {"-k", "--grep", "iptables|nftables|CORVATEL"}},
      {"telegraf", {"-u", "telegraf"}},
      {"wireguard", {"-k", "--grep", "wireguard"}},
  };
  return sources;
}

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The last `count` of `lines`.
std::vector<std::string> LastLines(std::vector<std::string> lines, int64_t count) {
  // The size check also keeps `lines.end() - count` inside the vector. Of 5 lines with a count of
  // 2 the first 3 go; with a count of 8 all 5 stay.
  if (count >= 0 && lines.size() > static_cast<size_t>(count)) {
    lines.erase(lines.begin(), lines.end() - count);
  }
  return lines;
}

// The file's lines, trimmed and non-empty, out of its last `maxLines`.
std::vector<std::string> LastFileLines(const std::filesystem::path& path, int64_t maxLines) {
  auto content = ReadWholeFile(path);
  if (!content) return {};
  // Trimming the whole text first keeps a final newline from becoming an empty last piece that
  // uses up one of `maxLines`.
  const std::string text = Trimmed(*content);
  if (text.empty()) return {};
  std::vector<std::string> kept;
  // Blank lines inside the text count towards the limit and are dropped after the cut, so fewer
  // may come back: "a", "", "b" with a limit of 2 gives only "b".
  for (const std::string& line : LastLines(SplitString(text, '\n'), maxLines)) {
    std::string trimmed = Trimmed(line);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  return kept;
}

// The text before the first blank as time stamp, the rest as message; a
// line without such a blank is a message alone.
DiagnosticsLogEntry SplitAtFirstBlank(const std::string& line, bool trimMessage) {
  size_t blank = line.find(' ');
  if (blank == std::string::npos || blank == 0) return {"", line};
  std::string message = line.substr(blank + 1);
  return {line.substr(0, blank), trimMessage ? Trimmed(message) : message};
}

std::string JournalOutput(const std::string& path, const std::vector<std::string>& filter, int64_t lines) {
  std::vector<std::string> args = {"--no-pager", "-n", std::to_string(lines), "-o", "short-iso"};
  args.insert(args.end(), filter.begin(), filter.end());
  return Trimmed(Host().TranscriptOf(path, args, kJournalTimeout));
}

std::vector<DiagnosticsLogEntry> JournalView(std::string_view source, const std::vector<std::string>& filter,
                                             int64_t lines) {
  auto path = Host().Find("journalctl");
  if (!path) return {{"", "journalctl not found"}};
  const std::string output = JournalOutput(*path, filter, lines);
  // This loose test only decides whether to look further. A real log line may hold the words "No
  // entries", so the list is given up as empty below only on the full marker; other output is
  // parsed.
  if (output.empty() || Contains(output, "No entries")) {
    // strongSwan's own unit may be named otherwise; its daemon's identifier
    // is the same everywhere.
    if (source == "ikev2") {
      const std::string charon = JournalOutput(*path, {"-t", "charon"}, lines);
      if (!charon.empty() && !Contains(charon, "No entries")) return parseJournalOutput(charon);
    }
    if (output.empty() || Contains(output, "-- No entries --")) return {};
  }
  return parseJournalOutput(output);
}

bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

const RecordFields<DiagnosticsLogEntry>& DiagnosticsLogEntry::Fields() {
  static const RecordFields<DiagnosticsLogEntry> fields = {
      Field("timestamp", &DiagnosticsLogEntry::Timestamp),
      Field("message", &DiagnosticsLogEntry::Message),
  };
  return fields;
}

std::vector<DiagnosticsLogEntry> GetJournalLogs(std::string_view source, int64_t lines) {
  lines = NormalisedLines(lines);
  if (source == "openvpn") return getOpenVPNLogs(lines);
  if (source == "openvpn_auth") return readLogFile(std::string(kOpenVPNLogDir) + "/auth.log", lines);
  if (source == "openvpn_connections") return readLogFile(std::string(kOpenVPNLogDir) + "/connections.log", lines);
  if (source == "panel") return readPanelLogFile(PanelLogPath(), lines);
  auto journal = JournalSources().find(source);
  if (journal == JournalSources().end()) return {};
  return JournalView(source, journal->second, lines);
}

std::vector<DiagnosticsLogEntry> parseJournalOutput(std::string_view text) {
  std::vector<DiagnosticsLogEntry> entries;
  for (const std::string& raw : SplitString(text, '\n')) {
    const std::string line = Trimmed(raw);
    if (line.empty()) continue;
    // A stamp such as "2024-05-01T10:20:30+0000" has 24 characters; a blank and one character of
    // text make 26. The length is tested first, so that the indexes 4 and 10 exist.
    const bool stamped = line.size() >= 26 && (line[4] == '-' || line[10] == 'T');
    entries.push_back(stamped ? SplitAtFirstBlank(line, false) : DiagnosticsLogEntry{"", line});
  }
  return entries;
}

DiagnosticsLogEntry parseOpenVPNLogLine(std::string_view line) {
  std::string_view prefix;
  std::string_view body = line;
  if (line.starts_with("[")) {
    size_t close = line.find("] ");
    if (close != std::string_view::npos && close > 0) {
      prefix = line.substr(0, close + 2);
      body = line.substr(close + 2);
    }
  }
  // The date alone takes 24 characters, so a longer body is needed for text to follow. "[srv] Mon
  // Jan 15 10:20:30 2024 Hello" becomes the stamp "2024-Jan-15 10:20:30" and the message "[srv]
  // Hello": the label is set aside for the search and put back in front.
  if (body.size() > 24) {
    // At most six pieces: the fifth blank ends the date, the rest is text.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (pieces.size() < 5) {
      size_t blank = body.find(' ', start);
      if (blank == std::string_view::npos) break;
      pieces.push_back(body.substr(start, blank - start));
      start = blank + 1;
    }
    pieces.push_back(body.substr(start));
    const bool dated = pieces.size() >= 5 && IsOneOf(pieces[0], {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) &&
                       IsOneOf(pieces[1], {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
                                           "Nov", "Dec"});
    if (dated) {
      std::string stamp = std::string(pieces[4]) + "-" + std::string(pieces[1]) + "-" + std::string(pieces[2]) +
                          " " + std::string(pieces[3]);
      std::string message(prefix);
      if (pieces.size() == 6) message += pieces[5];
      return {stamp, message};
    }
  }
  return {"", std::string(line)};
}

std::vector<DiagnosticsLogEntry> readLogFile(const std::filesystem::path& path, int64_t maxLines) {
  std::vector<DiagnosticsLogEntry> entries;
  for (const std::string& line : LastFileLines(path, maxLines)) {
    // The stamp fills the indexes 0 to 18 and the message starts at 20. With at least 20
    // characters `substr(20)` cannot throw; at exactly 20 it is empty.
    const bool stamped = line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':';
    if (stamped) {
      entries.push_back({line.substr(0, 19), line.substr(20)});
    } else {
      entries.push_back({"", line});
    }
  }
  return entries;
}

std::vector<DiagnosticsLogEntry> readPanelLogFile(const std::filesystem::path& path, int64_t maxLines) {
  std::vector<DiagnosticsLogEntry> entries;
  for (const std::string& line : LastFileLines(path, maxLines)) {
    // "2024-01-15T10:20:30.123Z" has 24 characters, so a longer line has something after its
    // stamp.
    const bool stamped = line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == 'T';
    entries.push_back(stamped ? SplitAtFirstBlank(line, true) : DiagnosticsLogEntry{"", line});
  }
  return entries;
}

std::vector<DiagnosticsLogEntry> getOpenVPNLogs(int64_t lines, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened gives no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().ends_with(".log")) files.push_back(entry.path());
  }
  // The folder's own order is unspecified, and the order decides which lines survive the cut.
  // Lines are grouped by file, not by time: with 80 lines in a.log, 50 in b.log and a limit of
  // 100, the last 50 of a.log and all of b.log remain.
  std::ranges::sort(files);
  std::vector<std::string> combined;
  for (const auto& file : files) {
    auto content = ReadWholeFile(file);
    if (!content || Trimmed(*content).empty()) continue;
    const std::string label = file.stem().string();
    for (const std::string& raw : SplitString(*content, '\n')) {
      const std::string line = Trimmed(raw);
      if (!line.empty()) combined.push_back("[" + label + "] " + line);
    }
  }
  std::vector<DiagnosticsLogEntry> entries;
  for (const std::string& line : LastLines(std::move(combined), lines)) entries.push_back(parseOpenVPNLogLine(line));
  return entries;
}

}  // namespace corvatel
