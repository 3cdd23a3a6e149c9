#include "corvatel/wireguard/wireguard_settings.h"

#include "base/address.h"
#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_reading.h"
#include "base/settings_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/panel_services.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/service_relations.h"
#include "corvatel/networks/vpn_options.h"

namespace corvatel {

LiveWireGuardConf WGConf;
LiveWireGuardSettings WGSettings;

namespace {

constexpr int64_t kDefaultMTU = 1420;
constexpr int64_t kDefaultKeepAlive = 25;

// Reads `file` over `record`, writing the defaults first when it is
// missing. A file that is there but cannot be read leaves `record` as it
// was: its zeroes at a start would switch the service off or build every
// link without its MTU and every peer without its keep-alive.
template <class R>
bool ReadWireGuardFile(const std::filesystem::path& file, R& record) {
  SettingsFileState state;
  const SettingsFileRead read = ReadSettingsFile(file, record, state, [&record] {
    record.SetDefault();
    record.Write();
  });
  if (read.Unreadable()) {
    LogERROR(*state.unreadable + ": the WireGuard links and peers are kept as they are");
    return false;
  }
  return read.Read();
}

// Never over a file that cannot be read.
template <class R>
bool WriteSettingsFile(const std::filesystem::path& file, const R& record) {
  auto written = WriteRecordFileOverReadable(file, record, kModePublic);
  if (!written) LogERROR("WireGuard settings not written: " + written.error().message);
  return static_cast<bool>(written);
}

bool IsLabelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-';
}

bool IsEndpointPort(std::string_view text) {
  return text.size() <= 5 && DigitsInRange(text, 1, 65535);
}

// Letters, digits and inner hyphens in dot-separated labels of at most 63
// characters, at most 253 in all.
bool IsEndpointHost(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string last_label;
  for (const std::string& label : SplitString(text, '.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsLabelCharacter(c)) return false;
    }
    last_label = label;
  }
  // "999.1.1.1" is a mistyped address, not a name a resolver would find.
  return !IsDigits(last_label);
}

// Stored, and the links rebuilt: done, or what did not take.
Outcome Applied(const Result<void>& rebuilt) {
  if (rebuilt) return Outcome::Done();
  return Outcome::Failed(std::string(kWireGuardNotApplied) + ": " + rebuilt.error().message);
}

}  // namespace

std::filesystem::path WireGuardConfFile() { return Config.DataDir + "wireguard/wireguard.conf"; }

std::filesystem::path WireGuardSettingsFile() {
  return Config.DataDir + "wireguard/settings.conf";
}

const RecordFields<WireGuardConf>& WireGuardConf::Fields() {
  static const RecordFields<WireGuardConf> fields = {
      Field("enabled", &WireGuardConf::Enabled),
  };
  return fields;
}

void WireGuardConf::SetDefault() { Enabled = true; }

bool WireGuardConf::Read() { return ReadWireGuardFile(WireGuardConfFile(), *this); }

bool WireGuardConf::Write() const { return WriteSettingsFile(WireGuardConfFile(), *this); }

const RecordFields<WireGuardSettings>& WireGuardSettings::Fields() {
  static const RecordFields<WireGuardSettings> fields = {
      Field("mtu", &WireGuardSettings::MTU),
      Field("keep_alive", &WireGuardSettings::KeepAlive),
      Field("allowed_ips", &WireGuardSettings::AllowedIPs),
  };
  return fields;
}

void WireGuardSettings::SetDefault() {
  MTU = kDefaultMTU;
  KeepAlive = kDefaultKeepAlive;
  AllowedIPs.clear();
}

bool WireGuardSettings::Read() {
  const std::string before = AllowedIPs;
  bool opened = ReadWireGuardFile(WireGuardSettingsFile(), *this);
  if (opened && !AllowedIPs.empty() && !IsAddressList(AllowedIPs)) {
    LogERROR("WireGuard settings: allowed_ips in " + WireGuardSettingsFile().string() +
             " is no list of addresses and prefixes; not applied");
    AllowedIPs = before;
  }
  return opened;
}

bool WireGuardSettings::Write() const { return WriteSettingsFile(WireGuardSettingsFile(), *this); }

std::optional<std::string> WireGuardUnreadable() {
  if (auto problem = WGConf.Unreadable()) return problem;
  return WGSettings.Unreadable();
}

Outcome LiveWireGuardConf::Edit(const WireGuardConf& candidate) {
  {
    std::lock_guard update(update_mu_);
    WireGuardConf record = Get();
    // The rebuild that follows needs the settings too.
    if (auto problem = WireGuardUnreadable()) return KeptUnreadable(*problem);
    record.Enabled = candidate.Enabled;
    if (!record.Write()) return WriteFailed<WireGuardConf>(WireGuardConfFile(), kWireGuardNotSaved);
    Set(record);
  }
  // Links made anew come back with their shaping and policy routes, as
  // after every rebuild but a load's.
  const Result<void> links = Reload();
  // Stored either way: the links' ports in INPUT follow the switch.
  PanelServicesChanged();
  return Applied(links);
}

Outcome CheckLinkMTU(int64_t mtu) {
  if (std::string why = WireGuardMTUProblem(mtu); !why.empty()) return Outcome::Refused(why, "mtu");
  return Outcome::Done();
}

Outcome WireGuardSettings::Check() const {
  if (Outcome mtu = CheckLinkMTU(MTU); !mtu.IsDone()) return mtu;
  if (std::string why = WireGuardKeepAliveProblem(KeepAlive); !why.empty()) {
    return Outcome::Refused(why, "keep_alive");
  }
  // The list is one line of every client's configuration.
  constexpr size_t kMaxAllowedIPsLength = 4096;
  if (AllowedIPs.size() > kMaxAllowedIPsLength || (!AllowedIPs.empty() && !IsAddressList(AllowedIPs))) {
    return Outcome::Refused("Invalid allowed IPs", "allowed_ips");
  }
  return Outcome::Done();
}

Outcome LiveWireGuardSettings::Edit(const WireGuardSettings& candidate) {
  if (Outcome checked = candidate.Check(); !checked.IsDone()) return checked;
  if (Outcome ipv6 = CheckServiceMTUForIPv6(candidate.MTU, IPv6NetworkOnWireGuardMTU(SNetworks.GetAllSettings()));
      !ipv6.IsDone()) {
    return ipv6;
  }
  std::lock_guard update(update_mu_);
  const WireGuardSettings before = Get();
  if (Outcome stored = StoreLocked(candidate); !stored.IsDone()) return stored;
  Result<void> links = WGConf.Reload();
  if (links) return Outcome::Done();
  // A link the host does not take the new values on: the old values go
  // back, with the links they built, so that the failure answered leaves
  // nothing changed.
  if (!StoreLocked(before).IsDone()) {
    LogERROR("WireGuard settings could not be put back in " + WireGuardSettingsFile().string());
  }
  if (Result<void> again = WGConf.Reload(); !again) {
    LogERROR("WireGuard settings put back; a link still fails: " + again.error().message);
  }
  return Applied(links);
}

bool LiveWireGuardSettings::Default() { return StoreDefaults().IsDone(); }

Outcome LiveWireGuardSettings::RestoreDefaults() {
  if (Outcome stored = StoreDefaults(); !stored.IsDone()) return stored;
  return Applied(WGConf.Reload());
}

Outcome LiveWireGuardSettings::StoreDefaults() {
  std::lock_guard update(update_mu_);
  WireGuardSettings defaults;
  defaults.SetDefault();
  return StoreLocked(defaults);
}

// The settings file is named first, as the edit is about it; the switch's
// file next, since the rebuild that follows needs it.
Outcome LiveWireGuardSettings::StoreLocked(const WireGuardSettings& values) {
  if (auto problem = Unreadable()) return KeptUnreadable(*problem);
  if (auto problem = WireGuardUnreadable()) return KeptUnreadable(*problem);
  WireGuardSettings record = Get();
  record.MTU = values.MTU;
  record.KeepAlive = values.KeepAlive;
  record.AllowedIPs = values.AllowedIPs;
  if (!record.Write()) return WriteFailed<WireGuardSettings>(WireGuardSettingsFile(), kWireGuardNotSaved);
  Set(std::move(record));
  return Outcome::Done();
}

const RecordFields<WireguardService>& WireguardService::Fields() {
  static const RecordFields<WireguardService> fields = {
      Field("wireguard", &WireguardService::Wireguard),
      Field("wireguard-dkms", &WireguardService::WireguardDkms),
      Field("wireguard-tools", &WireguardService::WireguardTools),
  };
  return fields;
}

void WireguardService::CheckingInstalledPackages() {
  Wireguard = Host().CheckPackageVersion("wireguard");
  WireguardTools = Host().CheckPackageVersion("wireguard-tools");
  WireguardDkms = Host().CheckPackageVersion("wireguard-dkms");
}

bool IsWGEndpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (!IsEndpointPort(text.substr(colon + 1))) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto address = IpAddress::Parse(host.substr(1, host.size() - 2));
    return address.has_value() && !address->Is4();
  }
  if (host.find(':') != std::string_view::npos) return false;
  auto address = IpAddress::Parse(host);
  if (address) return true;
  return IsEndpointHost(host);
}

}  // namespace corvatel
