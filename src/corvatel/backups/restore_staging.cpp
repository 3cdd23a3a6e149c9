#include "corvatel/backups/restore_staging.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/record_file.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/backups/backup_archives.h"

namespace corvatel {

namespace fs = std::filesystem;

namespace {

std::string StagingRoot() { return BackupsDirectory() + "_restore/"; }

void RemoveTree(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) LogERROR("Failed to remove " + path + ": " + error.message());
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

RestoreStaging::RestoreStaging() {
  RemoveTree(StagingRoot());
  ok_ = MakeDirectories(NewRoot()).ok() && MakeDirectories(OldRoot()).ok();
}

RestoreStaging::~RestoreStaging() { RemoveTree(StagingRoot()); }

std::string RestoreStaging::NewRoot() const { return StagingRoot() + "new/"; }
std::string RestoreStaging::OldRoot() const { return StagingRoot() + "old/"; }

Result<void> RestoreStaging::Put(const std::string& relative, const std::string& content, mode_t mode) {
  // No execute bits and nothing writable by others, whatever the archive
  // recorded; a file without a recorded mode is kept private.
  mode_t kept = mode == 0 ? kModeSecret : (mode & 0644) | 0600;
  return WriteFileAtomically(NewRoot() + relative, content, kept);
}

Result<void> RestoreStaging::SwapIn(const std::vector<std::string>& names) {
  std::vector<std::string> swapped;
  auto undo = [&] {
    for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
      std::error_code error;
      fs::remove_all(Config.DataDir + *it, error);
      if (Exists(OldRoot() + *it)) fs::rename(OldRoot() + *it, Config.DataDir + *it, error);
      if (error) LogERROR("Failed to put back " + Config.DataDir + *it + ": " + error.message());
    }
  };
  for (const auto& name : names) {
    std::error_code error;
    if (Exists(Config.DataDir + name)) {
      fs::rename(Config.DataDir + name, OldRoot() + name, error);
      if (error) {
        undo();
        return Error{"Unable to delete old configuration: " + Config.DataDir + name + " ERROR: " + error.message()};
      }
    }
    swapped.push_back(name);
    if (Exists(NewRoot() + name)) fs::rename(NewRoot() + name, Config.DataDir + name, error);
    if (error) {
      undo();
      return Error{"Failed to create folder: " + Config.DataDir + name + " ERROR: " + error.message()};
    }
  }
  return Ok();
}

}  // namespace corvatel
