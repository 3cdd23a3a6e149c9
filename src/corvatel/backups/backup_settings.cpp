#include "corvatel/backups/backup_settings.h"

#include <utility>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/backups/backup_ftp.h"
#include "corvatel/networks/networks_validation.h"

namespace corvatel {

LiveBackupConfig BConfig;

namespace {

constexpr int64_t kDefaultFtpPort = 21;

bool Outside(int64_t value, int64_t low, int64_t high) { return value < low || value > high; }

// The FTP texts end up in a URL and in the server's commands: a control
// character would start a command of its own.
bool UnfitFtpText(const std::string& text) { return text.size() > kMaxFtpText || HasControlCharacter(text); }

int64_t EffectivePort(int64_t port) { return port == 0 ? kDefaultFtpPort : port; }

// Whether `edited` names another server, port or user than `stored`: the
// stored password was given for that destination only.
bool OtherDestination(const BackupConfig& edited, const BackupConfig& stored) {
  return edited.FtpServer != stored.FtpServer || edited.FtpUser != stored.FtpUser ||
         EffectivePort(edited.FtpServerPort) != EffectivePort(stored.FtpServerPort);
}

}  // namespace

std::filesystem::path BackupConfigFile() { return Config.DataDir + "backups/config"; }

const RecordFields<BackupConfig>& BackupConfig::Fields() {
  static const RecordFields<BackupConfig> fields = {
      Field("number_backups", &BackupConfig::NumberBackups),
      Field("every_hour", &BackupConfig::EveryHour),
      Field("every_hour_statistics", &BackupConfig::EveryHourStatistics),
      Field("every_hour_minute", &BackupConfig::EveryHourMinute),
      Field("every_day", &BackupConfig::EveryDay),
      Field("every_day_statistics", &BackupConfig::EveryDayStatistics),
      Field("every_day_hour", &BackupConfig::EveryDayHour),
      Field("every_day_minute", &BackupConfig::EveryDayMinute),
      Field("backup_to_ftp", &BackupConfig::BackupToFTP),
      Field("ftp_server", &BackupConfig::FtpServer),
      Field("ftp_server_port", &BackupConfig::FtpServerPort),
      Field("ftp_user", &BackupConfig::FtpUser),
      Field("ftp_password", &BackupConfig::FtpPassword),
      Field("ftp_path", &BackupConfig::FtpPath),
  };
  return fields;
}

void BackupConfig::SetDefault() {
  const SettingsFileState file = File;
  *this = BackupConfig{};
  File = file;
  NumberBackups = 10;
  EveryDay = true;
  FtpServerPort = kDefaultFtpPort;
}

bool BackupConfig::Read() {
  const SettingsFileRead read = ReadSettingsFile(BackupConfigFile(), *this, File, [this] {
    SetDefault();
    (void)Save();
  });
  if (read.Unreadable()) HoldWhileUnreadable(read.newlyUnreadable);
  if (!read.Read()) return false;
  if (FtpServerPort == 0) FtpServerPort = kDefaultFtpPort;
  return true;
}

// The zeros the process starts with would stop the schedule; the first
// start's schedule stands in for it, keeping every archive (how many the
// operator keeps is in the file) and sending none anywhere.
void BackupConfig::HoldWhileUnreadable(bool newly) {
  if (!File.known) {
    SetDefault();
    NumberBackups = 0;
  }
  if (newly) {
    LogERROR(*File.unreadable + ": the backup settings are kept as they are" +
             (File.known ? std::string() : "; an archive is made daily at 00:00 and none is deleted"));
  }
}

Outcome BackupConfig::Save() const {
  return SaveSettingsFile(BackupConfigFile(), *this, File, kModeSecret, "the backup settings");
}

Outcome BackupConfig::Edit() {
  if (Outside(EveryHourMinute, 0, 59)) {
    return Outcome::Refused("In every hour schedule, the minute parameter must be between 0 and 59",
                            "every_hour_minute");
  }
  if (Outside(EveryDayHour, 0, 23)) {
    return Outcome::Refused("In the daily schedule, the hour parameter must be between 0 and 23", "every_day_hour");
  }
  if (Outside(EveryDayMinute, 0, 59)) {
    return Outcome::Refused("In a daily schedule, the minute parameter must be between 0 and 59", "every_day_minute");
  }
  if (NumberBackups <= 0) {
    return Outcome::Refused("Number backups parameter must be greater than 0", "number_backups");
  }
  const BackupConfig stored = BConfig.Get();
  // The mask stands for the stored password, which goes only to the server,
  // port and user it was given for: a caller who only ever saw "***" must
  // not send it somewhere else. An empty one with FTP on is the same missing
  // password, told in the same words. A destination cleared away keeps it
  // unused: whatever server comes next asks for it again.
  if (!stored.FtpPassword.empty() && !FtpServer.empty() && OtherDestination(*this, stored) &&
      (FtpPassword == kMaskedPassword || (FtpPassword.empty() && BackupToFTP))) {
    return Outcome::Refused("Enter the password again for the new server", "ftp_password");
  }
  if (FtpPassword == kMaskedPassword) FtpPassword = stored.FtpPassword;
  if (BackupToFTP) {
    if (FtpServer.empty()) return Outcome::Refused("FTP server must be filled", "ftp_server");
    if (FtpServerPort == 0) FtpServerPort = kDefaultFtpPort;
    if (FtpUser.empty()) return Outcome::Refused("FTP user must be filled", "ftp_user");
    if (FtpPassword.empty()) return Outcome::Refused("FTP password must be filled", "ftp_password");
  }
  if (UnfitFtpText(FtpServer) || (!FtpServer.empty() && !IsFtpHost(FtpServer))) {
    return Outcome::Refused("FTP server is not valid", "ftp_server");
  }
  if (Outside(FtpServerPort, 0, 65535)) {
    return Outcome::Refused("FTP server port must be between 0 and 65535", "ftp_server_port");
  }
  if (UnfitFtpText(FtpUser)) return Outcome::Refused("FTP user is not valid", "ftp_user");
  if (UnfitFtpText(FtpPassword)) return Outcome::Refused("FTP password is not valid", "ftp_password");
  if (UnfitFtpText(FtpPath)) return Outcome::Refused("FTP path is not valid", "ftp_path");
  return BConfig.Store(*this);
}

BackupConfig BackupConfig::Masked() const {
  BackupConfig copy = *this;
  if (!copy.FtpPassword.empty()) copy.FtpPassword = kMaskedPassword;
  return copy;
}

BackupConfig LiveBackupConfig::Get() const {
  std::lock_guard lock(mu_);
  return record_;
}

bool LiveBackupConfig::Read() {
  std::lock_guard update(update_mu_);
  BackupConfig copy = Get();
  bool opened = copy.Read();
  Replace(std::move(copy));
  return opened;
}

Outcome LiveBackupConfig::Store(const BackupConfig& record) {
  std::lock_guard update(update_mu_);
  if (Outcome saved = record.Save(); !saved.IsDone()) return saved;
  BackupConfig copy = Get();
  copy.Read();
  Replace(std::move(copy));
  return Outcome::Done();
}

void LiveBackupConfig::Replace(BackupConfig record) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
}

}  // namespace corvatel
