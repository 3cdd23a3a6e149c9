#include "corvatel/logging/traffic_logging.h"

#include <cctype>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/logging/logging_files.h"

namespace corvatel {

LiveTrafficLoggingConfig TLConfig;

namespace {

using T = TrafficLoggingConfig;

constexpr int64_t kDefaultSyslogPort = 514;
// Longer texts are pastes gone wrong; each fits a line of telegraf.conf.
constexpr size_t kMaxToken = 1024;
constexpr size_t kMaxName = 255;
// What a request sends back in place of a stored token it was shown masked.
constexpr std::string_view kMaskedToken = "***";

struct StateSwitch {
  bool T::*on;
  const char* name;
};

constexpr StateSwitch kStates[] = {
    {&T::ESTABLISHED, "ESTABLISHED"}, {&T::RELATED, "RELATED"}, {&T::INVALID, "INVALID"},
    {&T::NEW, "NEW"},                 {&T::UNTRACKED, "UNTRACKED"},
};

// A single host-name label or a dotted name, or an IP address: the target
// of rsyslog's forward action.
bool IsSyslogTarget(std::string_view text) {
  if (IsIPv4Address(text) || isIPv6Address(text) || IsHostName(text)) return true;
  // A dotted name ending in digits is a mistyped address (999.1.1.1), and a
  // label of digits alone is read as a number by the resolver.
  if (text.find('.') != std::string_view::npos || IsDigits(text)) return false;
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (unsigned char ch : text) {
    if (!std::isalnum(ch) && ch != '-') return false;
  }
  return true;
}

bool IsPlainValue(std::string_view text, size_t max) { return text.size() <= max && !HasControlCharacter(text); }

// The checks in the order their messages take precedence.
Outcome CheckEdit(T& c, const T& live) {
  if (c.EnabledRemoteSyslog) {
    if (c.RemoteSyslogServer.empty()) {
      return Outcome::Refused("Remote Syslog Server must be filled", "remote_syslog_server");
    }
    if (c.RemoteSyslogServerPort == 0) c.RemoteSyslogServerPort = kDefaultSyslogPort;
  }
  if (c.EnabledInfluxDB) {
    RsyslogService daemons;
    daemons.Checking();
    if (daemons.Telegraf.empty()) return Outcome::Refused("Telegraf is not installed");
    if (c.InfluxDBUrl.empty()) return Outcome::Refused("InfluxDB URL must be filled", "influxdb_url");
    if (c.InfluxDBToken.empty()) return Outcome::Refused("InfluxDB Token must be filled", "influxdb_token");
    if (c.InfluxDBBucket.empty()) return Outcome::Refused("InfluxDB Bucket must be filled", "influxdb_bucket");
    if (c.InfluxDBOrganization.empty()) {
      return Outcome::Refused("InfluxDB Organization must be filled", "influxdb_organization");
    }
  }
  if (c.EnabledMetrics && !c.EnabledInfluxDB) {
    return Outcome::Refused("InfluxDB must be enabled to use Metrics", "enabled_metrics");
  }
  if (c.Enabled && live.Enabled && !c.EnabledRemoteSyslog && !c.EnabledInfluxDB) {
    return Outcome::Refused("At least one logging method must be enabled (Remote Syslog or/and InfluxDB)");
  }
  return CheckTrafficLoggingTexts(c);
}

// Switching a method on switches logging on; logging off switches every
// method off.
void Normalise(T& c, const T& live) {
  if (!live.Enabled && (c.EnabledRemoteSyslog || c.EnabledInfluxDB)) c.Enabled = true;
  if (!c.Enabled) {
    c.EnabledRemoteSyslog = false;
    c.EnabledInfluxDB = false;
    c.EnabledMetrics = false;
  }
}

// telegraf is stopped while its configuration is rewritten. One that ended
// by itself meanwhile is stopped as asked: the init script's complaint
// about it is no failure.
Result<void> StopTelegraf() {
  Result<void> stopped = Host().Service("telegraf", "stop");
  if (!stopped && Host().ServicePid("telegraf").empty()) return Ok();
  return stopped;
}

}  // namespace

Outcome CheckTrafficLoggingTexts(const T& c) {
  if (!c.RemoteSyslogServer.empty() && !IsSyslogTarget(c.RemoteSyslogServer)) {
    return Outcome::Refused("Remote Syslog Server must be an IP address or a host name", "remote_syslog_server");
  }
  if (c.RemoteSyslogServerPort < 0 || c.RemoteSyslogServerPort > 65535) {
    return Outcome::Refused("Remote Syslog Server Port must be between 1 and 65535", "remote_syslog_server_port");
  }
  if (!c.InfluxDBUrl.empty() && !IsWebAddress(c.InfluxDBUrl)) {
    return Outcome::Refused("InfluxDB URL must be an http:// or https:// address", "influxdb_url");
  }
  if (!IsPlainValue(c.InfluxDBToken, kMaxToken)) {
    return Outcome::Refused("InfluxDB Token is not valid", "influxdb_token");
  }
  if (!IsPlainValue(c.InfluxDBBucket, kMaxName)) {
    return Outcome::Refused("InfluxDB Bucket is not valid", "influxdb_bucket");
  }
  if (!IsPlainValue(c.InfluxDBOrganization, kMaxName)) {
    return Outcome::Refused("InfluxDB Organization is not valid", "influxdb_organization");
  }
  return Outcome::Done();
}

std::filesystem::path TrafficLoggingFile() { return Config.DataDir + "traffic_logging/traffic_logging.conf"; }

const RecordFields<T>& T::Fields() {
  static const RecordFields<T> fields = {
      Field("enabled", &T::Enabled),
      Field("incoming", &T::Incoming),
      Field("interface_in", &T::InterfaceIN),
      Field("interface_out", &T::InterfaceOUT),
      Field("len", &T::LEN),
      Field("tos", &T::TOS),
      Field("mark", &T::MARK),
      Field("established", &T::ESTABLISHED),
      Field("related", &T::RELATED),
      Field("invalid", &T::INVALID),
      Field("new", &T::NEW),
      Field("untracked", &T::UNTRACKED),
      Field("enabled_remote_syslog", &T::EnabledRemoteSyslog),
      Field("remote_syslog_server", &T::RemoteSyslogServer),
      Field("remote_syslog_server_port", &T::RemoteSyslogServerPort),
      Field("enabled_influxdb", &T::EnabledInfluxDB),
      Field("influxdb_url", &T::InfluxDBUrl),
      Field("influxdb_token", &T::InfluxDBToken),
      Field("influxdb_bucket", &T::InfluxDBBucket),
      Field("influxdb_organization", &T::InfluxDBOrganization),
      Field("enabled_metrics", &T::EnabledMetrics),
  };
  return fields;
}

std::vector<std::string> T::States() const {
  std::vector<std::string> states;
  for (const StateSwitch& s : kStates) {
    if (this->*s.on) states.emplace_back(s.name);
  }
  return states;
}

std::string T::GetConntrack() const {
  std::vector<std::string> states = States();
  if (states.empty()) return "";
  std::string joined;
  for (const std::string& s : states) joined += (joined.empty() ? "" : ",") + s;
  return " -m conntrack --ctstate " + joined;
}

T T::Masked() const {
  T shown = *this;
  if (!shown.InfluxDBToken.empty()) shown.InfluxDBToken = std::string(kMaskedToken);
  return shown;
}

Outcome T::Save() const {
  Outcome saved = SaveSettingsFile(TrafficLoggingFile(), *this, File, kModeSecret, "the traffic logging settings");
  if (!saved.IsDone()) LogERROR("Traffic logging settings not written: " + saved.message());
  return saved;
}

const RecordFields<RsyslogService>& RsyslogService::Fields() {
  static const RecordFields<RsyslogService> fields = {
      Field("rsyslog", &RsyslogService::Rsyslog),
      Field("pid_rsyslog", &RsyslogService::PidRsyslog),
      Field("telegraf", &RsyslogService::Telegraf),
      Field("pid_telegraf", &RsyslogService::PidTelegraf),
  };
  return fields;
}

void RsyslogService::Checking() {
  Rsyslog = Host().CheckPackageVersion("rsyslog");
  PidRsyslog = Host().ServicePid("rsyslogd");
  Telegraf = Host().CheckPackageVersion("telegraf");
  PidTelegraf = Host().ServicePid("telegraf");
}

bool LiveTrafficLoggingConfig::Read() {
  std::lock_guard update(update_mu_);
  return ReadLocked();
}

bool LiveTrafficLoggingConfig::ReadLocked() {
  T record = Get();
  // A missing file is written from the first start's record, never from
  // what memory holds (perhaps of a folder a restore replaced).
  const SettingsFileRead read = ReadSettingsFile(TrafficLoggingFile(), record, record.File, [&record] {
    record = T{};
    (void)record.Save();
  });
  if (read.Unreadable()) {
    LogERROR(*record.File.unreadable +
             ": the traffic logging settings are not changed, and the host keeps its logging rules");
    // The networks' LOG rules are written afresh at every refill of their
    // chains: at the start they follow what the host holds, never a record
    // that was not read.
    if (!logging_known_) SetConnectionLogging(ListedConnectionLogging());
    logging_known_ = true;
    Set(std::move(record));
    return false;
  }
  if (!read.Read()) return false;
  if (record.RemoteSyslogServerPort == 0) record.RemoteSyslogServerPort = kDefaultSyslogPort;
  Replace(std::move(record));
  logging_known_ = true;
  return true;
}

Outcome LiveTrafficLoggingConfig::Edit(T candidate) {
  const T live = Get();
  if (live.File.unreadable) return KeptUnreadable(*live.File.unreadable);
  if (candidate.InfluxDBToken == kMaskedToken) candidate.InfluxDBToken = live.InfluxDBToken;
  if (Outcome refused = CheckEdit(candidate, live); !refused.IsDone()) return refused;
  Normalise(candidate, live);
  std::lock_guard update(update_mu_);
  if (Outcome saved = candidate.Save(); !saved.IsDone()) return saved;
  ReadLocked();
  return Outcome::Done();
}

Outcome LiveTrafficLoggingConfig::Applicable() const {
  const T live = Get();
  return live.File.unreadable ? KeptUnreadable(*live.File.unreadable) : Outcome::Done();
}

Result<void> LiveTrafficLoggingConfig::Commit() { return CommitSteps(true); }

Result<void> LiveTrafficLoggingConfig::CommitServices() { return CommitSteps(false); }

Result<void> LiveTrafficLoggingConfig::CommitSteps(bool applied) {
  if (Outcome applicable = Applicable(); !applicable.IsDone()) return Error{applicable.message()};
  std::lock_guard lock(telegraf_mu_);
  RsyslogService daemons;
  daemons.Checking();
  HostSteps steps;
  if (!daemons.PidTelegraf.empty()) steps.Note(StopTelegraf());
  Result<void> rules = applied ? FRules.CommitGlobalFilterFast() : Ok();
  if (!rules) LogERROR("Traffic logging: LOG rules not applied: " + rules.error().message);
  steps.Note(rules);
  const T cfg = Get();
  const bool rsyslogFilesChanged = CreateSyslogConfig(cfg);
  CreateTelegrafConfig(cfg);
  // At start-up rsyslog is restarted only when its files changed: with
  // logging off and no file of the panel left, it has nothing new to read.
  if (applied || rsyslogFilesChanged) steps.Note(Host().Service("rsyslog", "restart"));
  if (!cfg.EnabledInfluxDB) return steps.Answer();
  if (daemons.Telegraf.empty()) {
    // The setting stays as the user stored it: it takes effect once telegraf
    // is installed and the settings are applied again.
    LogERROR("Traffic logging: InfluxDB export is on, but telegraf is not installed");
    return steps.Answer();
  }
  steps.Note(Host().Service("telegraf", "start"));
  return steps.Answer();
}

Result<void> LiveTrafficLoggingConfig::UpdateIPMapping() {
  const T cfg = Get();
  if (!cfg.Enabled || !cfg.EnabledInfluxDB) return Ok();
  std::lock_guard lock(telegraf_mu_);
  CreateTelegrafConfig(cfg);
  return Host().Service("telegraf", "restart");
}

void LiveTrafficLoggingConfig::Replace(T record) {
  SetConnectionLogging({record.Enabled, record.Incoming, record.States()});
  Set(std::move(record));
}

}  // namespace corvatel
