#include "corvatel/backups/backup_archives.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "base/encoding.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/backups/archive_reader.h"
#include "corvatel/backups/backup_ftp.h"
#include "corvatel/backups/backup_settings.h"
#include "corvatel/backups/store_list.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_commands.h"
#include "corvatel/host/host_facts.h"
#include "corvatel/networks/networks_validation.h"

namespace corvatel {

namespace fs = std::filesystem;

namespace {

std::mutex archive_mu;

constexpr size_t kMaxArchiveName = 255;

// "YYYY-MM-DD_HH-MM-SS": the time part of an archive name.
constexpr std::string_view kStampForm = "0000-00-00_00-00-00";

ArchiveClock SystemArchiveClock() {
  return {[] { return std::time(nullptr); },
          [](std::time_t second) { std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second)); }};
}

ArchiveClock archive_clock = SystemArchiveClock();  // guarded by archive_mu

// The local time `when` as an archive name carries it.
std::string LocalStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return stamp;
}

bool IsBaseNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// The time part of a name of the panel's own form, "<base>_<stamp>.zip"
// with a base of the characters ArchiveBaseName keeps; nullopt for any
// other name.
std::optional<std::string> NameStamp(std::string_view name) {
  constexpr std::string_view kSuffix = ".zip";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (stem.size() < kStampForm.size() + 2) return std::nullopt;
  std::string_view stamp = stem.substr(stem.size() - kStampForm.size());
  std::string_view base = stem.substr(0, stem.size() - kStampForm.size() - 1);
  if (stem[base.size()] != '_' || !std::all_of(base.begin(), base.end(), IsBaseNameCharacter)) return std::nullopt;
  for (size_t i = 0; i < kStampForm.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (kStampForm[i] == '0' ? !digit : stamp[i] != kStampForm[i]) return std::nullopt;
  }
  return std::string(stamp);
}

// DataDir + "backups/uploads": the uploads the upload route took under a
// name not of the panel's form, each with the second of its upload.
std::string UploadsFile() { return BackupsDirectory() + "uploads"; }

using Uploads = std::map<std::string, std::time_t>;

Uploads ReadUploads() {
  Uploads uploads;
  auto text = ReadWholeFile(UploadsFile());
  if (!text) return uploads;
  Json stored = Json::parse(*text, nullptr, false);
  if (!stored.is_object()) {
    LogERROR("Backup uploads list unreadable: " + UploadsFile());
    return uploads;
  }
  for (const auto& [name, second] : stored.items()) {
    if (IsPlainArchiveName(name) && second.is_number_integer()) uploads[name] = second.get<std::time_t>();
  }
  return uploads;
}

Result<void> WriteUploads(const Uploads& uploads) {
  Json stored = Json::object();
  for (const auto& [name, second] : uploads) stored[name] = second;
  return WriteFileAtomically(UploadsFile(), stored.dump(), kModeSecret);
}

// Logs once in the life of the process that the ".zip" file `name` is left
// out of the list: an upload of an older version, which kept no record, is
// still in the folder and can be downloaded, restored or deleted by name.
void ReportForeignArchive(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> reported;  // guarded by mu
  std::lock_guard lock(mu);
  if (reported.insert(name).second) {
    LogINFO("Backup list: not an archive of this panel, left out: " + name);
  }
}

// The name of the archive about to be made, called with ArchiveLock held.
// Two archives of one second would share one file, and one answer would
// describe an archive it did not make: a name that is taken waits for the
// next second, so that the name keeps its form.
std::string NextArchiveName(const std::string& base) {
  std::time_t second = archive_clock.now();
  std::string name = ArchiveName(base, second);
  while (FileExists(BackupsDirectory() + name)) {
    archive_clock.wait_until(second + 1);
    second = std::max(archive_clock.now(), second + 1);
    name = ArchiveName(base, second);
  }
  return name;
}

// The archive's base name: the console's domain, else the external address,
// else the host name; reduced to what a file name may safely hold.
std::string ArchiveBaseName() {
  std::string base;
  if (Config.LetsEncrypSSL == "yes" && !Config.Domain.empty()) base = Config.Domain;
  if (base.empty()) base = Host().GetExternalIP();
  if (base.empty()) {
    SysInfo info;
    info.GetSysInfo();
    base = info.Hostname;
  }
  for (char& c : base) {
    if (!IsBaseNameCharacter(c)) c = '_';
  }
  return base.empty() ? "corvatel" : base;
}

// An archive being built in memory.
class ArchiveWriter {
 public:
  ArchiveWriter() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ != nullptr) {
      zip_source_keep(buffer_);
      archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    }
    if (archive_ == nullptr) error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Adds one entry, compressed with Deflate; `mode` and `mtime` go into its
  // header when given.
  bool Add(const std::string& name, std::string_view content, mode_t mode, std::time_t mtime) {
    if (!ok()) return false;
    // libzip takes a buffer over only when it holds bytes: an empty entry
    // gets none, or the buffer would never be freed.
    void* copy = nullptr;
    if (!content.empty()) {
      copy = std::malloc(content.size());
      if (copy == nullptr) return Fail("out of memory");
      std::memcpy(copy, content.data(), content.size());
    }
    zip_source_t* source = zip_source_buffer(archive_, copy, content.size(), 1);
    if (source == nullptr) {
      std::free(copy);
      return Fail(zip_strerror(archive_));
    }
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      return Fail(zip_strerror(archive_));
    }
    zip_uint64_t at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
        (mtime != 0 && zip_file_set_mtime(archive_, at, mtime, 0) != 0) ||
        (mode != 0 && zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX,
                                                       static_cast<zip_uint32_t>(S_IFREG | mode) << 16) != 0)) {
      return Fail(zip_strerror(archive_));
    }
    return true;
  }

  // Finishes the archive and answers its bytes.
  Result<std::string> Finish() {
    if (!ok()) return Error{error_};
    if (zip_close(archive_) != 0) {
      Fail(zip_strerror(archive_));
      return Error{error_};
    }
    archive_ = nullptr;
    std::string bytes;
    if (zip_source_open(buffer_) != 0) return Error{zip_error_strerror(zip_source_error(buffer_))};
    char chunk[65536];
    zip_int64_t read = 0;
    while ((read = zip_source_read(buffer_, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(read));
    zip_source_close(buffer_);
    if (read < 0) return Error{"reading the archive back failed"};
    return bytes;
  }

 private:
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  std::string error_;
};

// Walks the data directory depth first, each folder's entries in lexical
// order, adding every regular file that is not excluded.
class DataWalk {
 public:
  DataWalk(ArchiveWriter& writer, const Backup& backup) : writer_(writer), backup_(backup) {}

  // False when an entry could not be added; the list then names exactly the
  // entries added so far.
  bool Walk(const std::string& relative) {
    const std::string dir = Config.DataDir + relative;
    auto names = ListDirectory(dir);
    if (!names) return true;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      const std::string path = dir + name;
      struct stat info {};
      // Links are not followed: a link placed in the data directory must not
      // carry a file from elsewhere into the archive.
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (Excluded(relative, name)) {
          LogINFO("Excluded from backup: " + backup_.BackupName + " Excluded: " + path);
          continue;
        }
        if (!Walk(relative + name + "/")) return false;
      } else if (S_ISREG(info.st_mode)) {
        if (relative.empty() && Excluded(relative, name)) {
          LogINFO("Excluded from backup: " + backup_.BackupName + " Excluded: " + path);
          continue;
        }
        auto content = ReadWholeFile(path);
        if (!content) continue;  // a file that cannot be opened is passed over
        if (!writer_.Add(relative + name, *content, info.st_mode & 07777, info.st_mtime)) return false;
        list_ += relative + name + "\n";
      }
    }
    return true;
  }

  const std::string& list() const { return list_; }

 private:
  bool Excluded(const std::string& relative, const std::string& name) const {
    const auto& exclude = backup_.Exclude;
    bool statistics = std::find(exclude.begin(), exclude.end(), "statistics") != exclude.end();
    if (statistics && name == "statistics") return true;
    return relative.empty() && std::find(exclude.begin(), exclude.end(), name) != exclude.end();
  }

  ArchiveWriter& writer_;
  const Backup& backup_;
  std::string list_;
};

std::string Rfc3339(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  auto since = sys.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  std::time_t t = seconds.count();
  std::tm local{};
  localtime_r(&t, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = head;
  if (nanos > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                std::labs(offset) % 3600 / 60);
  return text + zone;
}

}  // namespace

std::string BackupsDirectory() { return Config.DataDir + "backups/"; }

std::unique_lock<std::mutex> ArchiveLock() { return std::unique_lock(archive_mu); }

ArchiveClock SetArchiveClock(ArchiveClock clock) {
  auto lock = ArchiveLock();
  std::swap(archive_clock, clock);
  return clock;
}

bool IsPlainArchiveName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxArchiveName && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name != "." && !HasControlCharacter(name);
}

double ArchiveSizeMiB(uintmax_t bytes) {
  return std::floor(static_cast<double>(bytes) / 1048576.0 * 10000.0) / 10000.0;
}

std::string ArchiveName(const std::string& base, std::time_t when) { return base + "_" + LocalStamp(when) + ".zip"; }

const RecordFields<Backup>& Backup::Fields() {
  static const RecordFields<Backup> fields = {
      Field("backup_name", &Backup::BackupName),
      Field("size", &Backup::Size),
      Field("creation_date", &Backup::CreationDate),
  };
  return fields;
}

const RecordFields<Backups>& Backups::Fields() {
  static const RecordFields<Backups> fields = {
      Field("backups", &Backups::List),
  };
  return fields;
}

Outcome Backup::Create(bool statistics) {
  (void)MakeDirectories(BackupsDirectory());
  Exclude.clear();
  if (!statistics) Exclude.push_back("statistics");
  const std::string base = ArchiveBaseName();
  {
    auto lock = ArchiveLock();
    BackupName = NextArchiveName(base);
    LogINFO("Starting backup creating: " + BackupName);
    ArchiveWriter writer;
    DataWalk walk(writer, *this);
    // The folders of the stores that archives carry, and nothing else of
    // the data directory (the accounts, the certificates, the archives).
    bool walked = writer.ok();
    for (const StoreDescription& store : Stores()) {
      if (walked && store.archived) walked = walk.Walk(std::string(store.folder) + "/");
    }
    Result<std::string> bytes = Error{"the archive could not be written"};
    if (walked && writer.Add(kArchiveFilesList, walk.list(), 0644, 0)) {
      bytes = writer.Finish();
    } else if (!writer.error().empty()) {
      bytes = Error{writer.error()};
    }
    // The archive reaches the folder whole or not at all: a truncated one
    // would be listed, uploaded and counted by the rotation as good.
    Result<void> written = bytes ? WriteFileAtomically(BackupsDirectory() + BackupName, *bytes, kModeSecret)
                                 : Result<void>(bytes.error());
    if (!written) {
      LogERROR("Error backup creation: " + BackupName + " ERROR: " + written.error().message);
      // The archive could not be written: the server's failure, answered as
      // every change that could not be saved is.
      return Outcome::CouldNotSave("Could not save the backup " + BackupName + ": " + written.error().message);
    }
  }
  LogINFO("Backup successfully created: " + BackupName);
  if (BConfig.Get().BackupToFTP) {
    if (Outcome sent = SendToFtp(); !sent.IsDone()) {
      LogERROR("FTP upload error: " + BackupName + " ERROR: " + sent.message());
      return Outcome::Refused("FTP upload error: " + BackupName + " ERROR: " + sent.message());
    }
  }
  return Outcome::Done();
}

Outcome Backup::Delete() {
  // A deletion names its archive in the path, not in a form.
  if (!IsPlainArchiveName(BackupName)) return Outcome::Refused("Invalid backup name");
  auto lock = ArchiveLock();
  const std::string path = BackupsDirectory() + BackupName;
  if (!FileExists(path)) return Outcome::Refused("There is no backup with this name");
  std::error_code error;
  if (!fs::remove(path, error) || error) {
    std::string why = error ? error.message() : "no such file";
    LogERROR("Failed to delete backup: " + why);
    return Outcome::Refused("Failed to delete backup: " + why);
  }
  LogINFO("Backup deleted: " + BackupName);
  Uploads uploads = ReadUploads();
  if (uploads.erase(BackupName) > 0) {
    // The archive is gone either way; a stale entry names no file and is
    // dropped by the next upload's write.
    if (auto written = WriteUploads(uploads); !written) {
      LogERROR("Backup uploads list not written: " + written.error().message);
    }
  }
  return Outcome::Done();
}

Outcome Backup::Upload(const Result<UploadedArchive>& file) {
  if (!file) return Outcome::Refused("File not transferred: " + file.error().message, "file");
  std::string name = file->filename.substr(file->filename.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.substr(dot) != ".zip") {
    return Outcome::Refused("Invalid file type. Only zip files are allowed.", "file");
  }
  if (!IsPlainArchiveName(name)) return Outcome::Refused("Invalid backup name", "file");
  // Only a backup is kept: a file that is no ZIP archive, or one that holds
  // no backup, would be listed as one and fail at the restore.
  if (!IsBackupArchive(ArchiveReader(file->data))) return Outcome::Refused("Invalid file", "file");
  (void)MakeDirectories(BackupsDirectory());
  auto lock = ArchiveLock();
  // Replacing an archive is deleting it, a right of its own.
  if (FileExists(BackupsDirectory() + name)) return Outcome::Refused("A backup with this name exists", "file");
  if (auto written = WriteFileAtomically(BackupsDirectory() + name, file->data, kModeSecret); !written) {
    return Outcome::Refused("Unable to save file: " + written.error().message, "file");
  }
  if (!NameStamp(name)) {
    // Its name carries no time: the moment of the upload orders it, and
    // the record is what makes it one of the panel's archives.
    Uploads uploads = ReadUploads();
    std::erase_if(uploads, [](const auto& entry) { return !FileExists(BackupsDirectory() + entry.first); });
    uploads[name] = archive_clock.now();
    if (auto recorded = WriteUploads(uploads); !recorded) {
      std::error_code ignored;
      fs::remove(BackupsDirectory() + name, ignored);
      return Outcome::Refused("Unable to save file: " + recorded.error().message, "file");
    }
  }
  BackupName = name;
  LogINFO("Backup uploaded: " + name);
  return Outcome::Done();
}

Outcome Backup::SendToFtp() const {
  return UploadToFtp(BConfig.Get(), BackupsDirectory() + BackupName, BackupName);
}

void Backups::GetLocalList() {
  List.clear();
  (void)MakeDirectories(BackupsDirectory());
  std::error_code error;
  fs::directory_iterator it(BackupsDirectory(), error);
  if (error) {
    LogERROR("Backup folder read error: " + error.message());
    return;
  }
  const Uploads uploads = ReadUploads();
  std::vector<std::pair<std::string, Backup>> found;  // the time the name stands for, the archive
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::optional<std::string> stamp = NameStamp(name);
    if (auto uploaded = uploads.find(name); !stamp && uploaded != uploads.end()) stamp = LocalStamp(uploaded->second);
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    if (!stamp) {
      if (name.ends_with(".zip")) ReportForeignArchive(name);
      continue;
    }
    std::error_code status;
    auto size = fs::file_size(it->path(), status);
    if (status) continue;
    auto modified = fs::last_write_time(it->path(), status);
    if (status) continue;
    Backup backup;
    backup.BackupName = name;
    backup.Size = ArchiveSizeMiB(size);
    backup.CreationDate = Rfc3339(modified);
    found.emplace_back(std::move(*stamp), std::move(backup));
  }
  if (error) {
    LogERROR("Failed to read backup directory: " + error.message());
    return;
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.BackupName) > std::tie(b.first, b.second.BackupName);
  });
  for (auto& [stamp, backup] : found) List.push_back(std::move(backup));
}

}  // namespace corvatel
