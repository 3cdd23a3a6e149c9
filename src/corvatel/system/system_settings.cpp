#include "corvatel/system/system_settings.h"

#include <algorithm>
#include <utility>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/utf8.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/user_theme.h"

namespace corvatel {

LiveSystemConfig SysConf;

namespace {

constexpr std::string_view kSettingsWhat = "the system settings";
constexpr int64_t kMaxInt32 = 2147483647;

Outcome FirstRefusal(const SystemConfig& c);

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

Outcome SystemConfig::CommitSetDefault() {
  SetDefault();
  return Save();
}

bool SystemConfig::Read() {
  const SettingsFileRead read = ReadSettingsFile(SystemConfigFile(), *this, File, [this] {
    SetDefault();
    (void)Save();
  });
  if (read.Unreadable()) HoldWhileUnreadable(read.newlyUnreadable);
  if (!read.Read()) return false;
  RepairEmptyValues();
  return true;
}

void SystemConfig::Decode(const std::string& content) {
  (void)DecodeRecordOver(content, *this);
  RepairEmptyValues();
}

void SystemConfig::RepairEmptyValues() {
  // A hand-edited or older file may hold empty values that would leave the
  // console redirecting nowhere, offering no bandwidth or serving no robots
  // text.
  if (RedirectURL.empty()) RedirectURL = kDefaultRedirectURL;
  if (MaxBandwidth == 0) MaxBandwidth = kDefaultMaxBandwidth;
  if (RobotsTxt.empty()) RobotsTxt = kFallbackRobotsTxt;
}

// The zeros the process starts with would turn the lock-out off (0
// attempts), and so would a damaged file read as one: the values stay the
// last ones known, the lock-out the stronger of those and the defaults.
void SystemConfig::HoldWhileUnreadable(bool newly) {
  SystemConfig defaults;
  defaults.SetDefault();
  if (!File.known) SetDefault();
  if (MaxLoginAttempts <= 0 || MaxLoginAttempts > defaults.MaxLoginAttempts) {
    MaxLoginAttempts = defaults.MaxLoginAttempts;
  }
  LoginLockoutTime = std::max(LoginLockoutTime, defaults.LoginLockoutTime);
  if (newly) {
    LogERROR(*File.unreadable + ": the system settings are kept as they are; logins lock out after " +
             std::to_string(MaxLoginAttempts) + " failures for " + std::to_string(LoginLockoutTime) + " minutes");
  }
}

Outcome SystemConfig::Save() const {
  return SaveSettingsFile(SystemConfigFile(), *this, File, kModePublic, kSettingsWhat);
}

Outcome SystemConfig::Edit() {
  if (Outcome refusal = Check(); !refusal.IsDone()) return refusal;
  if (RedirectURL.empty()) RedirectURL = kDefaultRedirectURL;
  return SysConf.Store(*this);
}

Outcome SystemConfig::Check() const { return FirstRefusal(*this); }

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

Outcome LiveSystemConfig::CommitSetDefault() {
  std::lock_guard update(update_mu_);
  SystemConfig copy = Get();
  Outcome outcome = copy.CommitSetDefault();
  if (outcome.IsDone()) Replace(std::move(copy));
  return outcome;
}

Outcome LiveSystemConfig::Store(const SystemConfig& record) {
  std::lock_guard update(update_mu_);
  if (Outcome saved = record.Save(); !saved.IsDone()) return saved;
  SystemConfig copy = Get();
  copy.Read();
  Replace(std::move(copy));
  return Outcome::Done();
}

void LiveSystemConfig::Replace(SystemConfig record) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
}

namespace {

constexpr size_t kMaxPanelTitleLength = 100;
constexpr size_t kMaxRobotsTxtLength = 8192;

bool Outside(int64_t value, int64_t low, int64_t high) {
  return value < low || value > high;
}

// The checks run in this order and the first refusal wins, so the console
// marks one field at a time.
Outcome FirstRefusal(const SystemConfig& c) {
  if (Outside(c.TrafficStatisticsFrequency, 1, kMaxInt32)) {
    return Outcome::Refused("Value must be between 1 and 2147483647", "traffic_statistics_frequency");
  }
  if (Outside(c.TrafficStatisticsHistory, 0, kMaxInt32)) {
    return Outcome::Refused("Value must be between 0 and 2147483647", "traffic_statistics_history");
  }
  if (Outside(c.WireguardHandshakeUptime, 1, 300)) {
    return Outcome::Refused("Value must be between 1 and 300", "wireguard_handshake_uptime");
  }
  if (Outside(c.MaxLoginAttempts, 0, 100)) {
    return Outcome::Refused("Value must be between 0 and 100", "max_login_attempts");
  }
  if (Outside(c.LoginLockoutTime, 0, 1440)) {
    return Outcome::Refused("Value must be between 0 and 1440", "login_lockout_time");
  }
  if (!IsUserTheme(c.DefaultTheme)) {
    return Outcome::Refused("Value must be empty, light, or dark", "default_theme");
  }
  if (Outside(c.MaxBandwidth, 1, 100000)) {
    return Outcome::Refused("Value must be between 1 and 100000", "max_bandwidth");
  }
  // The domain becomes the Endpoint line of every client's WireGuard
  // configuration and a value of the IKEv2 profile: anything but a host
  // name or an address could add lines of its own to them, and digits and
  // dots that are no IPv4 address (999.1.1.1) send every client nowhere.
  if (!c.VPNDomain.empty() && !IsVpnDomain(c.VPNDomain)) {
    return Outcome::Refused("Value must be a domain name or an IP address", "vpn_domain");
  }
  // The redirect address goes out in a Location header to a browser that
  // must be able to follow it; the title in every page's head.
  if (!c.RedirectURL.empty() && !IsWebAddress(c.RedirectURL)) {
    return Outcome::Refused("Value must be a web address of at most 2048 characters", "redirect_url");
  }
  if (CharacterCount(c.PanelTitle) > kMaxPanelTitleLength || HasControlCharacter(c.PanelTitle)) {
    return Outcome::Refused("Value must be one line of at most 100 characters", "panel_title");
  }
  if (CharacterCount(c.RobotsTxt) > kMaxRobotsTxtLength) {
    return Outcome::Refused("Value must be at most 8192 characters", "robots_txt");
  }
  return Outcome::Done();
}

}  // namespace

}  // namespace corvatel
