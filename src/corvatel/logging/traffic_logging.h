// Logging of the connections VPN clients open through the host, and their
// export to a remote syslog server and, through telegraf, to InfluxDB.
//
// Owns DataDir + "traffic_logging/traffic_logging.conf" (mode 0600: it holds
// the InfluxDB token) and the live record `TLConfig`, read by request
// handlers, the apply job, client and network commits and the firewall's
// rule builders: readers take a copy, Read replaces the record whole. Every
// change of the live record is handed to the firewall
// (SetConnectionLogging), whose LOG rules follow it at their next refill.
//
// Commit and UpdateIPMapping both write /etc/telegraf/telegraf.conf and act
// on the telegraf service; one mutex serialises them. BuildIPMapStarlark
// takes the network store's read lock: callers must not hold its write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "base/settings_file.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

std::filesystem::path TrafficLoggingFile();

struct TrafficLoggingConfig {
  bool Enabled = false;
  bool Incoming = false;
  bool InterfaceIN = false;
  bool InterfaceOUT = false;
  bool LEN = false;
  bool TOS = false;
  bool MARK = false;
  bool ESTABLISHED = false;
  bool RELATED = false;
  bool INVALID = false;
  bool NEW = false;
  bool UNTRACKED = false;
  bool EnabledRemoteSyslog = false;
  std::string RemoteSyslogServer;
  int64_t RemoteSyslogServerPort = 0;  // 0 in the file reads as 514
  bool EnabledInfluxDB = false;
  std::string InfluxDBUrl;
  std::string InfluxDBToken;  // secret: settings file and telegraf.conf only
  std::string InfluxDBBucket;
  std::string InfluxDBOrganization;
  bool EnabledMetrics = false;
  // What is known of the file, never stored. While File.unreadable names
  // it, nothing is written over the file and the host keeps the LOG rules,
  // rsyslog and telegraf files it has.
  SettingsFileState File;

  static const RecordFields<TrafficLoggingConfig>& Fields();

  // The selected connection states in the order ESTABLISHED, RELATED,
  // INVALID, NEW, UNTRACKED.
  std::vector<std::string> States() const;
  // " -m conntrack --ctstate " and the states joined by commas; "" when
  // none is selected (the LOG rules then log every packet they match).
  std::string GetConntrack() const;
  // The record as answers show it: a stored token reads "***".
  TrafficLoggingConfig Masked() const;
  // Stores the record in the settings file unless the file there cannot
  // be read: done, a conflict naming the file, or could not save.
  Outcome Save() const;
};

// The checks of an edit on the texts that reach the daemons' files,
// whatever the switches say (a stored value is written once its switch
// goes on): done, or the first refusal, about its key.
Outcome CheckTrafficLoggingTexts(const TrafficLoggingConfig& c);

// The state of the two daemons; an empty text is "not installed" or "not
// running".
struct RsyslogService {
  std::string Rsyslog;
  std::string PidRsyslog;
  std::string Telegraf;
  std::string PidTelegraf;

  static const RecordFields<RsyslogService>& Fields();

  // Versions of the packages "rsyslog" and "telegraf", pids of "rsyslogd"
  // and "telegraf".
  void Checking();
};

class LiveTrafficLoggingConfig : public LiveRecord<TrafficLoggingConfig> {
 public:
  // Writes the first start's record when the file is missing; then decodes
  // the file over a copy, which (port 0 read as 514) becomes the live
  // record. False when the file is there but cannot be read (not JSON, not
  // the record's shape, empty, a folder, a link to nothing): the record is
  // left as it was, File.unreadable says why, and the LOG rules follow those
  // the host holds (ListedConnectionLogging) unless a record read before
  // already set them.
  bool Read();
  // Validates and normalises `candidate` against the live record, stores it
  // and re-reads it. A token of "***" (the masked one sent back) keeps the
  // stored token. Does not touch the host: that is Commit. A refusal names
  // the form field it is about, when it is about one; a conflict names a
  // file that cannot be read; a failed write is could not save. Unless
  // done, the live record is as it was.
  Outcome Edit(TrafficLoggingConfig candidate);
  // Done, or the conflict naming the file while it cannot be read: the
  // settings that would be applied are not the file's.
  Outcome Applicable() const;
  // Brings the LOG rules (a chains-only rebuild of the global filter),
  // rsyslog and telegraf in line with the record: Ok, or the first step
  // that failed (a rule the kernel refused, a service that did not stop,
  // restart or start); every step runs. The service runs log what they
  // print. While the file cannot be read nothing is touched, and the error
  // names the file.
  Result<void> Commit();
  // Commit without the filter rebuild, for the start-up load, which builds
  // every chain afterwards with the settings already in place; rsyslog is
  // restarted only when its files changed.
  Result<void> CommitServices();
  // With logging and InfluxDB on: rewrites telegraf.conf (its client
  // address map) and restarts telegraf, answering how the restart ended.
  // Otherwise nothing, and Ok.
  Result<void> UpdateIPMapping();

 private:
  // `applied`: the apply job's Commit (the filter rebuilt, rsyslog always
  // restarted) rather than the start-up's.
  Result<void> CommitSteps(bool applied);
  bool ReadLocked();  // Read under update_mu_
  // Sets the live record and hands its logging switches to the firewall.
  void Replace(TrafficLoggingConfig record);

  std::mutex telegraf_mu_;  // serialises the telegraf file and service
  // The firewall's LOG rules follow a record read or the host's own rules
  // already; guarded by update_mu_.
  bool logging_known_ = false;
};

extern LiveTrafficLoggingConfig TLConfig;

}  // namespace corvatel
