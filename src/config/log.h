// The panel log: one text file, LogDir + "corvatel.log", to which every part
// of the system appends one line per event. Nothing else writes it.
//
// A line is "<UTC time> <LEVEL>: <message>\n", the file readable by the
// service's account and its group only (0640). Each call opens the file,
// appends its whole line with one write and closes it, so lines written by
// concurrent tasks never interleave. Messages must never hold a secret.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvatel {

// The panel log's path: Config.LogDir + "/corvatel.log" with doubled
// slashes collapsed.
std::string PanelLogPath();

// Appends a line when `level` ranks at least as high as Config.LogLevel.
void logwrite(std::string_view message, std::string_view level);

void LogDEBUG(std::string_view message);
void LogINFO(std::string_view message);
void LogWARN(std::string_view message);
void LogERROR(std::string_view message);
void LogAUDIT(std::string_view message);

// DEBUG 1, INFO 2, WARN 3, ERROR 4, AUDIT 5; any other text 0 (exact,
// case-sensitive).
int logLevelOrder(std::string_view level);

// Whether a line of `level` reaches the log under the configured LogLevel
// (an empty LogLevel counts as "INFO").
bool shouldLog(std::string_view level);

// "2026-12-14T13:29:00.5Z": UTC, up to three fractional digits with trailing
// zeros dropped, no "." on a whole second.
std::string FormatLogTime(std::chrono::system_clock::time_point when);

// The full line logwrite() appends, line feed included. Control characters
// of the message are written as escapes ("\n", "\x1b"), so a message is
// always one line, and a message over 4 KiB is cut, saying how much was
// left out.
std::string FormatLogLine(std::chrono::system_clock::time_point when,
                          std::string_view level, std::string_view message);

}  // namespace corvatel
