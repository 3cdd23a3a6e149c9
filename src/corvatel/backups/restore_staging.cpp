/*
 * Builds the restored folders in a scratch tree and leaves the exchange with the live ones to the
 * folder swap helpers. One object spans one restore: the constructor clears the tree, Put fills
 * it, SwapIn exchanges it and the destructor clears it again. The path is the same for every
 * object, so two must not be alive at once: the second would delete the first one's tree.
 */
#include "corvatel/backups/restore_staging.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/folder_swap.h"
#include "base/record_file.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/backups/backup_archives.h"

namespace corvatel {

namespace fs = std::filesystem;

std::string RestoreStagingRoot() { return BackupsDirectory() + "_restore/"; }

RestoreStaging::RestoreStaging() {
  // Has to precede the removal below, which would delete the folders a pending swap still needs.
  if (FolderSwapPending(RestoreStagingRoot())) {
    error_ = "A restore cut short waits to be completed at the next start: " + RestoreStagingRoot();
    return;
  }
  std::error_code error;
  // A folder that does not exist is no error here.
  fs::remove_all(RestoreStagingRoot(), error);
  if (error) {
    error_ = "Failed to remove " + RestoreStagingRoot() + ": " + error.message();
    return;
  }
  if (auto made = MakeDirectories(NewRoot()); !made) {
    error_ = "Failed to create folder: " + NewRoot() + " ERROR: " + made.error().message;
    return;
  }
  ok_ = true;
}

RestoreStaging::~RestoreStaging() {
  // When not ok, the folder may belong to an earlier swap, so it is left alone.
  if (!ok_ || FolderSwapPending(RestoreStagingRoot())) return;
  std::error_code error;
  fs::remove_all(RestoreStagingRoot(), error);
  if (error) LogERROR("Failed to remove " + RestoreStagingRoot() + ": " + error.message());
}

std::string RestoreStaging::NewRoot() const { return RestoreStagingRoot() + "new/"; }

Result<void> RestoreStaging::Put(const std::string& relative, const std::string& content, mode_t mode) {
  // No execute bits and nothing writable by others, whatever the archive
  // recorded; a file without a recorded mode is kept private.
  mode_t kept = mode == 0 ? kModeSecret : (mode & 0644) | 0600;
  // An archived 0755 is written as 0644, and 0440 as 0640.
  return WriteFileAtomically(NewRoot() + relative, content, kept);
}

Result<void> RestoreStaging::SwapIn(const std::vector<std::string>& names, const std::function<void()>& afterRename) {
  return SwapFolders(Config.DataDir, RestoreStagingRoot(), names, afterRename);
}

void FinishInterruptedRestore() {
  // Needs the same two roots as SwapIn to find what that swap left.
  auto finished = FinishFolderSwap(Config.DataDir, RestoreStagingRoot());
  if (!finished) {
    LogERROR("Restore cut short and not completed: " + finished.error().message);
    return;
  }
  switch (*finished) {
    case SwapRecovery::kNone:
      break;
    case SwapRecovery::kDiscarded:
      LogWARN("Restore cut short before its swap: nothing was restored");
      break;
    case SwapRecovery::kRolledForward:
      LogWARN("Restore cut short during its swap: completed, every restored folder is in place");
      break;
  }
}

}  // namespace corvatel
