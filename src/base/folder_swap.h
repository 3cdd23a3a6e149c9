// Replaces several folders of one parent as one change: after a crash at any
// point, FinishFolderSwap leaves either every old folder or every new one,
// never a mix and never a folder missing.
//
// The folders are renamed, not copied, so the staging folder must lie on the
// same file system as the parent. Its layout:
//   new/<name>  the replacement of <parent>/<name>, built whole beforehand
//   old/<name>  where the replaced folder waits until the swap has ended
//   swap        the journal: the names, one a line. It is written and synced
//               before the first rename and removed after the last; while it
//               stands, the swap is decided and is only ever rolled forward.
//
// Nothing here locks: the caller keeps every writer of the parent's folders
// away until the swap has ended (and runs FinishFolderSwap before any of them
// starts).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvatel {

// Swaps <parent>/<name> with <staging>/new/<name> for each name; a name the
// new tree lacks is replaced by an empty folder. Both folder paths end in
// "/". On a failure before the journal (a folder sync among them) nothing
// has moved; on a failure after it the renames made are undone and the
// journal removed, and an undo that fails too leaves the journal for
// FinishFolderSwap (an error either way). Once every rename is made the swap
// has happened; when its folders cannot be synced then, the journal stays
// for FinishFolderSwap, and FolderSwapPending holds until it has run.
// The caller removes the staging folder afterwards. `afterRename` runs after
// each rename of the swap (the crash tests end the process there).
Result<void> SwapFolders(const std::string& parent, const std::string& staging, const std::vector<std::string>& names,
                         const std::function<void()>& afterRename = nullptr);

enum class SwapRecovery {
  kNone,           // no staging folder: nothing was cut short
  kDiscarded,      // a staging folder without a journal: nothing had moved
  kRolledForward,  // a journal: every new folder is in place now
};

// Completes the swap a crash cut short (or throws away a staging folder that
// never reached its journal), then removes the staging folder. An error
// leaves the journal in place, so the next call tries again.
Result<SwapRecovery> FinishFolderSwap(const std::string& parent, const std::string& staging);

// Whether a swap's journal stands under `staging` (a swap cut short that
// FinishFolderSwap could not complete, or one running now).
bool FolderSwapPending(const std::string& staging);

}  // namespace corvatel
