// The host daemons' files that traffic logging writes:
//
//   /etc/rsyslog.d/corvatel-iptables.conf  the rule that turns the kernel's
//                                          LOG lines into forwarded records
//   /etc/rsyslog.conf                      its local socket's rate limit off
//   /etc/telegraf/telegraf.conf            InfluxDB output, UDP input, the
//                                          metrics input, the client map
//
// The text builders are pure; the Create functions write or remove the files
// and report nothing (the daemon keeps what the file holds). Every value
// from the settings that reaches a file has passed the Edit checks and is
// written escaped by the file's own string rules besides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvatel/logging/traffic_logging.h"

namespace corvatel {

inline constexpr const char* kRsyslogRuleFile = "/etc/rsyslog.d/corvatel-iptables.conf";
inline constexpr const char* kRsyslogOldRateLimitFile = "/etc/rsyslog.d/00-corvatel-ratelimit.conf";
inline constexpr const char* kRsyslogConf = "/etc/rsyslog.conf";
inline constexpr const char* kTelegrafConf = "/etc/telegraf/telegraf.conf";

// The rule file's text for `cfg` (logging on).
std::string SyslogRuleText(const TrafficLoggingConfig& cfg);

// What telegraf.conf needs besides the settings.
struct TelegrafHost {
  std::string Hostname;  // the panel settings' Domain
  std::string WebPort;   // the metrics listener's port
  std::string IpMap;     // BuildIPMapStarlark
};
std::string TelegrafConfText(const TrafficLoggingConfig& cfg, const TelegrafHost& host);

// `rsyslog_conf` with the first `module(load="imuxsock")` given a rate
// limit of 0; nullopt when it needs no change (already set, or no such
// module line).
std::optional<std::string> PatchedRateLimit(std::string_view rsyslog_conf);

// "ip_map = {" + `"IPv4": "name"` pairs joined by ", " + "}" of every client
// with an IPv4 address, disabled ones included, under the store's read lock.
std::string BuildIPMapStarlark();

// Removes both rsyslog files of the panel; with logging on, patches
// rsyslog.conf and writes the rule file. Whether rsyslog has anything new
// to read: a file removed or written.
bool CreateSyslogConfig(const TrafficLoggingConfig& cfg);
// Removes telegraf.conf; with logging on, writes it (mode 0640, group of
// the telegraf account when there is one).
void CreateTelegrafConfig(const TrafficLoggingConfig& cfg);

}  // namespace corvatel
