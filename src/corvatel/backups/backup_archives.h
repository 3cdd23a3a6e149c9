// Backup archives of the panel's own state: ZIP files (Deflate) of the data
// directory with a "files_list.txt" naming every entry, kept in
// DataDir + "backups/" with mode 0600 (they hold the keys and passwords of the
// VPN services).
//
// An archive is built whole in memory and then written atomically, so a
// failure at any step leaves no archive behind: a truncated archive is never
// listed, uploaded or counted by the rotation.
//
// The panel's archives are the files named in its own form,
// "<base>_YYYY-MM-DD_HH-MM-SS.zip", and the uploads the upload route took,
// which it records with the moment of their upload in "backups/uploads".
// Any other file in the folder is not the panel's: it is neither listed nor
// removed by the rotation. Archives are ordered by the time their name
// carries (an upload under another name by the moment of its upload), never
// by a file's modification time, which a copy or a clock set back would move.
//
// Locking: ArchiveLock() serialises every change of the backups folder and
// every restore, so a creation, a rotation and a restore never work on the
// same file at once. A creation names its archive under the lock, and one
// that would take the name of an existing archive waits for the next second.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "corvatel/startup/loader.h"

namespace corvatel {

// DataDir + "backups/".
std::string BackupsDirectory();

// What a restore runs once it has swapped stores in, given their folders'
// names.
using RestoredStoresLoad = std::function<Outcome(const std::vector<std::string>& stores)>;

// The live records of the replaced stores read from their new files
// (store_list.h), applying nothing, then a reload started
// (ReloadWhileChangesLocked), which applies them: the reload's answer. A
// restore runs it before it lets a settings edit copy a live record again.
Outcome LoadRestoredStores(const std::vector<std::string>& stores);

// The lock every change of the backups folder and every restore holds.
std::unique_lock<std::mutex> ArchiveLock();

// A name that equals its own last path element and holds no "..".
bool IsPlainArchiveName(std::string_view name);

// The clock that dates new archives and uploads, and the wait until a given
// second: the system clock and a real sleep unless a test puts its own in.
struct ArchiveClock {
  std::function<std::time_t()> now;
  std::function<void(std::time_t second)> wait_until;
};

// Puts `clock` in place; answers the clock it replaced.
ArchiveClock SetArchiveClock(ArchiveClock clock);

// The multipart form file of an upload.
struct UploadedArchive {
  std::string filename;
  std::string data;
};

// Whether the caller holds a permission string ("network:write", "*").
using CallerRights = std::function<bool(const std::string& permission)>;

struct Backup {
  std::string BackupName;  // file name in the backups folder
  std::vector<std::string> Exclude;  // the exclusions of the archive being made
  double Size = 0;          // MiB, cut down to 4 decimals
  std::string CreationDate;  // modification time, RFC 3339 with fractions and zone

  static const RecordFields<Backup>& Fields();

  // Makes a new archive (with the per-client statistics when `statistics`)
  // and, when the settings ask for it, stores it on the FTP server. BackupName
  // holds its name once done; a failed FTP upload is refused as "FTP upload
  // error: ..." and leaves the archive in place; an archive that could not
  // be written (a full disk) is could not save ("Could not save the backup
  // NAME: why"), and no archive was kept.
  Outcome Create(bool statistics);
  // Removes the archive BackupName: done or refused.
  Outcome Delete();
  // Saves an uploaded ".zip" file under its base name; an archive of that
  // name is never replaced (removing one is a right of its own). The content
  // is checked by a restore, not here. An upload under a name not of the
  // panel's form is recorded with the moment of its upload, which orders it.
  // Done or refused.
  Outcome Upload(const Result<UploadedArchive>& file);
  // Stores the archive on the FTP server of the live settings and compares
  // the remote size with the local one (UploadToFtp).
  Outcome SendToFtp() const;
  // Puts the state the archive holds back into the data directory
  // (backup_restore.cpp) and takes it into the process through `reload`,
  // whose answer is only logged; `reload` is called with the change lock
  // held and no settings edit running (settings_edits.h). Every store
  // the archive changes needs the caller's write right of its area (`holds`
  // answers for a permission string; users, groups, API tokens and
  // certificates need "*"): forbidden otherwise, naming the areas. Done, or
  // refused (forbidden) with nothing restored.
  Outcome Restore(const CallerRights& holds, const RestoredStoresLoad& reload = LoadRestoredStores);
};

struct Backups {
  std::vector<Backup> List;

  static const RecordFields<Backups>& Fields();

  // The panel's archives in the backups folder, newest first by the time
  // their name carries; other files are left out.
  void GetLocalList();
};

// The archive's size in MiB as listed: bytes / 1048576, cut down to 4
// decimals.
double ArchiveSizeMiB(uintmax_t bytes);

// "<base>_YYYY-MM-DD_HH-MM-SS.zip" for the local time `when`.
std::string ArchiveName(const std::string& base, std::time_t when);

}  // namespace corvatel
