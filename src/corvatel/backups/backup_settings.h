// The backup settings: how many archives the schedule keeps, the hourly and
// the daily schedule, and the FTP server that receives a copy of each new
// archive.
//
// Owns the record file DataDir + "backups/config" (mode 0600: it holds the
// FTP password in clear, which the FTP login needs) and the process-wide
// live record `BConfig`, read by the request handlers and the scheduler
// while edits replace it. The live record is only handed out as a copy and
// only replaced whole. The FTP password never reaches a log line, and the
// answers of the API show a stored one as "***".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/settings_file.h"

namespace corvatel {

// The form in which a stored FTP password is shown, and which an edit that
// sends it back turns into the stored password again.
inline constexpr const char* kMaskedPassword = "***";

// DataDir + "backups/config".
std::filesystem::path BackupConfigFile();

struct BackupConfig {
  int64_t NumberBackups = 0;
  bool EveryHour = false;
  bool EveryHourStatistics = false;
  int64_t EveryHourMinute = 0;
  bool EveryDay = false;
  bool EveryDayStatistics = false;
  int64_t EveryDayHour = 0;
  int64_t EveryDayMinute = 0;
  bool BackupToFTP = false;
  std::string FtpServer;
  int64_t FtpServerPort = 0;  // 0 is read as 21
  std::string FtpUser;
  std::string FtpPassword;
  std::string FtpPath;  // folder on the FTP server
  // Never stored: whether the values are known and why the file could not
  // be read, naming it.
  SettingsFileState File;

  static const RecordFields<BackupConfig>& Fields();

  // The first start's settings: ten archives kept, one made daily at 00:00.
  void SetDefault();
  // Creates the file with the defaults when it is missing, then decodes it
  // over this value. False when the file is there but cannot be read as the
  // settings (not JSON, not their shape, empty, a folder, a link to
  // nothing): the file is kept, File.unreadable names it and the values stay
  // the last ones known; with none known, the daily archive of a first
  // start goes on and no archive is deleted or sent. Also false when a
  // missing file could not be created; the defaults then stand.
  bool Read();
  // Writes this value whole to the file: done, could not save, or a
  // conflict naming the file while the file there cannot be read.
  Outcome Save() const;
  // Validates this value (a copy of BConfig with a request bound over it);
  // on success writes it and reloads BConfig from the file. Answers done,
  // the first refusal, or could not save when the file could not be
  // written; only done changes anything. A password of "***" stands for the
  // stored one, and only while the server, port and user stay those it was
  // given for.
  Outcome Edit();
  // This value with a non-empty password shown as "***".
  BackupConfig Masked() const;

 private:
  void HoldWhileUnreadable(bool newly);
};

// The live backup settings of the process.
//
// Locking: `mu_` guards `record_` and is held only to copy it out or to
// replace it. `update_mu_` serialises the updates (Read, Store), each of which
// touches the file and then replaces the record. Lock order: update_mu_,
// then mu_.
class LiveBackupConfig {
 public:
  LiveBackupConfig() = default;
  LiveBackupConfig(const LiveBackupConfig&) = delete;
  LiveBackupConfig& operator=(const LiveBackupConfig&) = delete;

  BackupConfig Get() const;
  // BackupConfig::Read on a copy, which then replaces the live record.
  bool Read();
  // Writes `record` and reloads the live record from the file; as Save
  // answers, and nothing replaced unless done.
  Outcome Store(const BackupConfig& record);

 private:
  void Replace(BackupConfig record);

  std::mutex update_mu_;
  mutable std::mutex mu_;
  BackupConfig record_;  // guarded by mu_
};

extern LiveBackupConfig BConfig;

// The longest FTP server name, user, password and path an edit accepts.
inline constexpr size_t kMaxFtpText = 255;

}  // namespace corvatel
