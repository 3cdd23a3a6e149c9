// The panel-wide system settings: statistics collection, the WireGuard online
// window, the login lock-out, what the console shows to strangers (redirect
// and robots text), the maintenance switch and the VPN domain name.
//
// Owns the record file DataDir + "system/system.conf" (mode 0644) and the
// process-wide live record `SysConf`. Request handlers and background tasks
// read `SysConf` while edits, re-reads and the reset replace it, so the live
// record is only ever handed out as a copy and only ever replaced whole; see
// LiveSystemConfig for the locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/settings_file.h"

namespace corvatel {

// The address the console sends unwelcome browsers to unless the operator
// chose one. It is reserved for examples and belongs to nobody.
inline constexpr std::string_view kDefaultRedirectURL = "https://example.com/";

// What a new or reset record serves at "/robots.txt".
inline constexpr std::string_view kDefaultRobotsTxt = "User-agent: *\n\tDisallow: /\n\t";
// What an emptied robots text is read back as. It is not the default: it has
// no tab before "Disallow", so a reset and an emptied text serve different
// bodies.
inline constexpr std::string_view kFallbackRobotsTxt = "User-agent: *\nDisallow: /\n\t";

// Offered when a stored value of 0 would leave the console no bandwidth range.
inline constexpr int64_t kDefaultMaxBandwidth = 10000;

// DataDir + "system/system.conf".
std::filesystem::path SystemConfigFile();

// A value of the settings. Starts zeroed; the defaults come from SetDefault
// or Read. The JSON keys double as the form keys of request binding.
struct SystemConfig {
  int64_t TrafficStatisticsFrequency = 0;  // minutes between collections
  int64_t TrafficStatisticsHistory = 0;    // months kept; 0: no collection
  int64_t WireguardHandshakeUptime = 0;    // seconds a peer counts as online
  std::string RedirectURL;
  std::string RobotsTxt;
  int64_t MaxLoginAttempts = 0;
  int64_t LoginLockoutTime = 0;  // minutes
  std::string DefaultTheme;      // "", "light" or "dark"
  std::string PanelTitle;
  bool MaintenanceMode = false;
  int64_t MaxBandwidth = 0;  // Mbit/s
  std::string VPNDomain;     // empty: clients use the host's external address
  // Never stored: whether the values are known and why the file could not
  // be read, naming it.
  SettingsFileState File;

  static const RecordFields<SystemConfig>& Fields();

  // Sets every field but VPNDomain to its default, in memory only.
  void SetDefault();
  // SetDefault, then Write: done, or could not save when the file could not
  // be written.
  Outcome CommitSetDefault();
  // Creates the file with the defaults when it is missing, then decodes it
  // over this value and repairs empty values. False when the file is there
  // but cannot be read as the settings (not JSON, not their shape, empty, a
  // folder, a link to nothing): the file is kept, UnreadableFile names it,
  // and the value holds the last values known (the defaults when none is)
  // with the login lock-out at the stronger of those and the defaults, so
  // that damage never turns the lock-out off. Also false when a missing
  // file could not be created; the defaults then stand.
  bool Read();
  // Decodes a settings file's content over this value and repairs empty
  // values, as Read does with the file.
  void Decode(const std::string& content);
  // Writes this value whole to the file: done, could not save, or a
  // conflict naming the file while the file there cannot be read.
  Outcome Save() const;
  // Validates this value (a copy of SysConf with a request bound over it); on
  // success writes it and reloads SysConf from the file. A refusal names the
  // key of the first value refused. It leaves the file, SysConf and this
  // value as they were, and so does a write that fails (could not save) or
  // a file that cannot be read (a conflict naming it); an accepted empty
  // RedirectURL becomes the default address.
  Outcome Edit();
  // The checks of Edit: done, or the refusal of the first value refused,
  // about its key.
  Outcome Check() const;

 private:
  void RepairEmptyValues();
  void HoldWhileUnreadable(bool newly);
};

// The live settings of the process.
//
// Locking: `mu_` guards `record_` and is held only to copy it out or to
// replace it, so readers never wait on the disk. `update_mu_` serialises the
// updates (Read, CommitSetDefault, Store), each of which touches the file and
// then replaces the record; it keeps the file and the live record changing in
// the same order, so that two overlapping edits cannot leave the process
// holding an older value than the file. Lock order: update_mu_, then mu_.
class LiveSystemConfig {
 public:
  LiveSystemConfig() = default;
  LiveSystemConfig(const LiveSystemConfig&) = delete;
  LiveSystemConfig& operator=(const LiveSystemConfig&) = delete;

  // A consistent copy of the current settings.
  SystemConfig Get() const;

  // SystemConfig::Read on a copy, which then replaces the live record whole
  // (also when it returns false: a missing file's defaults are kept).
  bool Read();
  // Resets every field but VPNDomain, writes the file and replaces the live
  // record: done, could not save, or a conflict naming a file that cannot
  // be read, with the live record unchanged.
  Outcome CommitSetDefault();
  // Writes `record` to the file and reloads the live record from it, as one
  // update; a failed write changes nothing. Used by SystemConfig::Edit once a
  // value has been validated. Done, could not save, or the conflict of a
  // file that cannot be read.
  Outcome Store(const SystemConfig& record);

 private:
  void Replace(SystemConfig record);

  std::mutex update_mu_;
  mutable std::mutex mu_;
  SystemConfig record_;  // guarded by mu_
};

extern LiveSystemConfig SysConf;

}  // namespace corvatel
