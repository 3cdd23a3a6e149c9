// The last lines of the log sources behind the console's diagnostics pages,
// each line split into a time stamp and a message.
//
// Sources: "openvpn" (every *.log of the OpenVPN logs folder, one combined
// list), "openvpn_auth", "openvpn_connections" (the scripts' logs), "panel"
// (the panel's own log), and the journal sources "ikev2", "system",
// "firewall", "telegraf", "wireguard" (journalctl, argument vectors only).
// Any other source is an empty list. Nothing here fails or changes the
// host; every call reads anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_codec.h"

namespace corvatel {

inline constexpr const char* kOpenVPNLogDir = "/etc/openvpn/corvatel/logs";

struct DiagnosticsLogEntry {
  std::string Timestamp;  // empty when the line has none that is recognised
  std::string Message;

  static const RecordFields<DiagnosticsLogEntry>& Fields();
  bool operator==(const DiagnosticsLogEntry&) const = default;
};

// `lines` of 0 or less reads as 100, above 1000 as 1000.
std::vector<DiagnosticsLogEntry> GetJournalLogs(std::string_view source, int64_t lines);

// --- The steps, for tests ---

// journalctl's short-iso lines.
std::vector<DiagnosticsLogEntry> parseJournalOutput(std::string_view text);
// "[label] Www Mmm D HH:MM:SS YYYY text" of an OpenVPN log line.
DiagnosticsLogEntry parseOpenVPNLogLine(std::string_view line);
// The scripts' logs: "YYYY-MM-DD HH:MM:SS text".
std::vector<DiagnosticsLogEntry> readLogFile(const std::filesystem::path& path, int64_t maxLines);
// The panel log: "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL: text".
std::vector<DiagnosticsLogEntry> readPanelLogFile(const std::filesystem::path& path, int64_t maxLines);
// Every "*.log" of `dir` in name order, each line "[name] line"; the last
// `lines` of them, parsed.
std::vector<DiagnosticsLogEntry> getOpenVPNLogs(int64_t lines, const std::filesystem::path& dir = kOpenVPNLogDir);

}  // namespace corvatel
