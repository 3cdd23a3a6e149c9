#include "corvatel/system/system_settings.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "config/config.h"

namespace corvatel {

LiveSystemConfig SysConf;

namespace {

constexpr int64_t kMaxInt32 = 2147483647;

std::optional<SystemConfigEditResult> FirstRefusal(const SystemConfig& c);

}  // namespace

std::filesystem::path SystemConfigFile() {
  return Config.DataDir + "system/system.conf";
}

const RecordFields<SystemConfig>& SystemConfig::Fields() {
  static const RecordFields<SystemConfig> fields = {
      Field("traffic_statistics_frequency", &SystemConfig::TrafficStatisticsFrequency),
      Field("traffic_statistics_history", &SystemConfig::TrafficStatisticsHistory),
      Field("wireguard_handshake_uptime", &SystemConfig::WireguardHandshakeUptime),
      Field("redirect_url", &SystemConfig::RedirectURL),
      Field("robots_txt", &SystemConfig::RobotsTxt),
      Field("max_login_attempts", &SystemConfig::MaxLoginAttempts),
      Field("login_lockout_time", &SystemConfig::LoginLockoutTime),
      Field("default_theme", &SystemConfig::DefaultTheme),
      Field("panel_title", &SystemConfig::PanelTitle),
      Field("maintenance_mode", &SystemConfig::MaintenanceMode),
      Field("max_bandwidth", &SystemConfig::MaxBandwidth),
      Field("vpn_domain", &SystemConfig::VPNDomain),
  };
  return fields;
}

void SystemConfig::SetDefault() {
  TrafficStatisticsFrequency = 5;
  TrafficStatisticsHistory = 2;
  WireguardHandshakeUptime = 180;
  RedirectURL = kDefaultRedirectURL;
  RobotsTxt = kDefaultRobotsTxt;
  MaxLoginAttempts = 5;
  LoginLockoutTime = 15;
  DefaultTheme.clear();
  PanelTitle = "CORVATEL";
  MaintenanceMode = false;
  MaxBandwidth = kDefaultMaxBandwidth;
}

std::string SystemConfig::CommitSetDefault() {
  SetDefault();
  Write();
  return "success";
}

bool SystemConfig::Read() {
  const auto file = SystemConfigFile();
  if (!FileExists(file)) {
    SetDefault();
    Write();
  }
  if (!ReadRecordFile(file, *this)) return false;
  // A hand-edited or older file may hold empty values that would leave the
  // console redirecting nowhere, offering no bandwidth or serving no robots
  // text.
  if (RedirectURL.empty()) RedirectURL = kDefaultRedirectURL;
  if (MaxBandwidth == 0) MaxBandwidth = kDefaultMaxBandwidth;
  if (RobotsTxt.empty()) RobotsTxt = kFallbackRobotsTxt;
  return true;
}

void SystemConfig::Write() const {
  (void)WriteRecordFile(SystemConfigFile(), *this, kModePublic);
}

SystemConfigEditResult SystemConfig::Edit() {
  if (auto refusal = FirstRefusal(*this)) return *refusal;
  if (RedirectURL.empty()) RedirectURL = kDefaultRedirectURL;
  SysConf.Store(*this);
  return {"success", ""};
}

SystemConfig LiveSystemConfig::Get() const {
  std::lock_guard lock(mu_);
  return record_;
}

bool LiveSystemConfig::Read() {
  std::lock_guard update(update_mu_);
  SystemConfig copy = Get();
  bool opened = copy.Read();
  Replace(std::move(copy));
  return opened;
}

std::string LiveSystemConfig::CommitSetDefault() {
  std::lock_guard update(update_mu_);
  SystemConfig copy = Get();
  std::string message = copy.CommitSetDefault();
  Replace(std::move(copy));
  return message;
}

void LiveSystemConfig::Store(const SystemConfig& record) {
  std::lock_guard update(update_mu_);
  record.Write();
  SystemConfig copy = Get();
  copy.Read();
  Replace(std::move(copy));
}

void LiveSystemConfig::Replace(SystemConfig record) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
}

namespace {

bool Outside(int64_t value, int64_t low, int64_t high) {
  return value < low || value > high;
}

// The checks run in this order and the first refusal wins, so the console
// marks one field at a time.
std::optional<SystemConfigEditResult> FirstRefusal(const SystemConfig& c) {
  if (Outside(c.TrafficStatisticsFrequency, 1, kMaxInt32)) {
    return SystemConfigEditResult{"Value must be between 1 and 2147483647",
                                  "traffic_statistics_frequency"};
  }
  if (Outside(c.TrafficStatisticsHistory, 0, kMaxInt32)) {
    return SystemConfigEditResult{"Value must be between 0 and 2147483647",
                                  "traffic_statistics_history"};
  }
  if (Outside(c.WireguardHandshakeUptime, 1, 300)) {
    return SystemConfigEditResult{"Value must be between 1 and 300",
                                  "wireguard_handshake_uptime"};
  }
  if (Outside(c.MaxLoginAttempts, 0, 100)) {
    return SystemConfigEditResult{"Value must be between 0 and 100", "max_login_attempts"};
  }
  if (Outside(c.LoginLockoutTime, 0, 1440)) {
    return SystemConfigEditResult{"Value must be between 0 and 1440", "login_lockout_time"};
  }
  if (!c.DefaultTheme.empty() && c.DefaultTheme != "light" && c.DefaultTheme != "dark") {
    return SystemConfigEditResult{"Value must be empty, light, or dark", "default_theme"};
  }
  if (Outside(c.MaxBandwidth, 1, 100000)) {
    return SystemConfigEditResult{"Value must be between 1 and 100000", "max_bandwidth"};
  }
  return std::nullopt;
}

}  // namespace

}  // namespace corvatel
