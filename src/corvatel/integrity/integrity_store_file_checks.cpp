// The record files of the stores besides the networks and clients (users,
// permission groups, API tokens, upstreams, peerings, global rules, DNS,
// the settings files), read from the disk as each store's reader takes
// them, and the older WireGuard records the start could not convert. A
// file that is there but cannot be read is kept by its store, which refuses
// to write over it; the audit names it. There is no repair: nothing but the
// operator knows what the file held.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/record_guard.h"
#include "base/validators.h"
#include "config/config.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/backups/backup_settings.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/otl/otl.h"
#include "corvatel/otl/otl_sections.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

using Problem = std::function<std::optional<std::string>(const std::filesystem::path&)>;

IntegrityCheck StoreFileCheck(const std::string& store, const std::string& problem) {
  IntegrityCheck check;
  check.entry.Category = "system";
  check.entry.Description = "Record files of the " + store + " store can be read";
  // The stores read their files again at a start or reload (DNS at every
  // change): the entry stands until the file is mended.
  check.probe = [] { return false; };
  check.failedDetail = problem + "; mend or restore it, then reload";
  return check;
}

// One entry per file of the folder `dir` (one record per file) that
// `taken` selects and that cannot be read; one for the folder itself when
// a file stands in its place.
void CheckRecordFolder(std::vector<IntegrityCheck>& checks, const std::string& store, const std::string& dir,
                       const std::function<bool(const std::string&)>& taken, const Problem& problem) {
  const std::filesystem::path folder = Config.DataDir + dir;
  struct stat entry {};
  if (::lstat(folder.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode)) {
    checks.push_back(StoreFileCheck(store, folder.string() + ": is not a folder"));
    return;
  }
  auto entries = ListDirectory(folder);
  if (!entries) return;
  std::sort(entries->begin(), entries->end());
  for (const std::string& name : *entries) {
    if (!taken(name)) continue;
    if (auto why = problem(folder / name)) checks.push_back(StoreFileCheck(store, *why));
  }
}

void CheckRecordFile(std::vector<IntegrityCheck>& checks, const std::string& store,
                     const std::optional<std::string>& problem) {
  if (problem) checks.push_back(StoreFileCheck(store, *problem));
}

// The admin group's file, read as "*" whatever it holds: named while it
// holds less, so that the operator learns what a restore or an edit by hand
// brought.
std::optional<std::string> NarrowedAdminGroupProblem() {
  PermissionGroup admin{kAdminGroup, "", {}};
  if (!admin.read().Read() || !AdminGroupNarrowed(admin)) return std::nullopt;
  return Config.DataDir + "groups/" + kAdminGroup + ": " + kAdminGrantsEverything + ", and it is read as \"*\"";
}

// The older WireGuard servers and peers that the start's conversion set
// aside stay in their folders, and only they: the rest went once converted.
// Each is named until it is mended and the panel started again (the
// conversion runs at a start, not at a reload).
void CheckOlderWireGuardData(std::vector<IntegrityCheck>& checks) {
  for (const char* dir : {"servers/wireguard/", "peers/"}) {
    auto entries = ListDirectory(Config.DataDir + dir);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end());
    for (const std::string& name : *entries) {
      IntegrityCheck check;
      check.entry.Category = "system";
      check.entry.Description = "Older WireGuard data is converted: " + Config.DataDir + dir + name;
      check.probe = [] { return false; };
      check.failedDetail = "set aside by the conversion (the log says why); mend it, then restart the panel";
      checks.push_back(std::move(check));
    }
  }
}

}  // namespace

std::vector<IntegrityCheck> checkStoreFiles(const IntegrityState&) {
  std::vector<IntegrityCheck> checks;
  CheckRecordFolder(checks, "users", "users", IsLetter, UnreadableRecordProblem<User>);
  CheckRecordFolder(checks, "permission groups", "groups", IsLetterNum, UnreadableRecordProblem<PermissionGroup>);
  CheckRecordFile(checks, "permission groups", NarrowedAdminGroupProblem());
  CheckRecordFolder(
      checks, "API tokens", "api_tokens", [](const std::string& name) { return !name.starts_with('.'); },
      UnreadableRecordProblem<ApiToken>);
  CheckRecordFolder(
      checks, "upstreams", "upstreams",
      [](const std::string& name) { return !name.starts_with('.') && name.ends_with(".json"); },
      UnreadableRecordProblem<WgUpstream>);
  CheckRecordFile(checks, "peering", PeeringFileProblem());
  CheckRecordFile(checks, "firewall rules", RulesFileProblem());
  CheckRecordFile(checks, "DNS", UnreadableRecordProblem<DnsConf>(DnsConfFile()));
  CheckRecordFile(checks, "system settings", UnreadableRecordProblem<SystemConfig>(SystemConfigFile()));
  CheckRecordFile(checks, "backup settings", UnreadableRecordProblem<BackupConfig>(BackupConfigFile()));
  CheckRecordFile(checks, "firewall settings", UnreadableRecordProblem<FirewallConfig>(FirewallConfigFile()));
  CheckRecordFile(checks, "traffic logging",
                  UnreadableRecordProblem<TrafficLoggingConfig>(TrafficLoggingFile()));
  CheckRecordFile(checks, "IKEv2", UnreadableRecordProblem<Ikev2Conf>(Ikev2ConfFile()));
  CheckRecordFile(checks, "IKEv2 advanced settings",
                  UnreadableRecordProblem<Ikev2AdvancedSettings>(Ikev2AdvancedSettingsFile()));
  CheckRecordFile(checks, "OpenVPN service", UnreadableRecordProblem<OpenVpnConf>(OpenVpnConfFile()));
  CheckRecordFile(checks, "OpenVPN settings", UnreadableRecordProblem<OpenVpnSettings>(OpenVpnSettingsFile()));
  CheckRecordFile(checks, "WireGuard", UnreadableRecordProblem<WireGuardConf>(WireGuardConfFile()));
  CheckRecordFile(checks, "WireGuard", UnreadableRecordProblem<WireGuardSettings>(WireGuardSettingsFile()));
  CheckRecordFile(checks, "one-time links", OltListFileProblem());
  CheckRecordFile(checks, "one-time links", UnreadableRecordProblem<OtlConf>(OtlConfFile()));
  CheckRecordFile(checks, "one-time links", UnreadableRecordProblem<OtlWireGuardConf>(OtlWireGuardConfFile()));
  CheckRecordFile(checks, "one-time links", UnreadableRecordProblem<OtlIKEv2Conf>(OtlIKEv2ConfFile()));
  CheckRecordFile(checks, "one-time links", UnreadableRecordProblem<OtlOpenVPNConf>(OtlOpenVPNConfFile()));
  CheckOlderWireGuardData(checks);
  return checks;
}

}  // namespace corvatel
