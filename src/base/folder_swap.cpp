#include "base/folder_swap.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"

namespace corvatel {

namespace fs = std::filesystem;

namespace {

constexpr char kJournal[] = "swap";

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

Result<void> Rename(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return Error{"Cannot move " + from + " to " + to + ": " + error.message()};
  return Ok();
}

// The three places of one name.
struct Places {
  std::string live, replacement, replaced;
  Places(const std::string& parent, const std::string& staging, const std::string& name)
      : live(parent + name), replacement(staging + "new/" + name), replaced(staging + "old/" + name) {}
};

// Moves the live folder aside and the new one into its place. Safe to run
// again from any point it was cut at: a replacement that is gone has been
// moved in already.
Result<void> RollForward(const Places& p, const std::function<void()>& afterRename = nullptr) {
  if (!Exists(p.replacement)) return Ok();
  if (Exists(p.live)) {
    if (Exists(p.replaced)) return Error{"Both " + p.live + " and " + p.replaced + " exist"};
    if (auto moved = Rename(p.live, p.replaced); !moved) return moved;
    if (afterRename) afterRename();
  }
  auto moved = Rename(p.replacement, p.live);
  if (moved && afterRename) afterRename();
  return moved;
}

// The reverse of RollForward, from any point it reached; nothing for a name
// it never moved.
Result<void> RollBack(const Places& p) {
  if (!Exists(p.replacement) && Exists(p.live)) {
    if (auto moved = Rename(p.live, p.replacement); !moved) return moved;
  }
  if (Exists(p.replaced) && !Exists(p.live)) return Rename(p.replaced, p.live);
  return Ok();
}

// Every folder of the staged tree reaches the disk before the journal that
// makes the tree the truth.
Result<void> SyncTree(const std::string& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) {
      if (auto synced = SyncDirectory(it->path()); !synced) return synced;
    }
  }
  if (error) return Error{"Cannot walk " + root + ": " + error.message()};
  return SyncDirectory(root);
}

Result<void> SyncMoves(const std::string& parent, const std::string& staging) {
  for (const std::string& dir : {parent, staging + "new", staging + "old"}) {
    if (auto synced = SyncDirectory(dir); !synced) return synced;
  }
  return Ok();
}

Result<void> RemoveJournal(const std::string& staging) {
  std::error_code error;
  fs::remove(staging + kJournal, error);
  if (error) return Error{"Cannot remove " + staging + kJournal + ": " + error.message()};
  return SyncDirectory(staging);
}

// A journal line names a folder of the parent and nothing else.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !HasControlCharacter(name);
}

}  // namespace

Result<void> SwapFolders(const std::string& parent, const std::string& staging, const std::vector<std::string>& names,
                         const std::function<void()>& afterRename) {
  std::string journal;
  for (const auto& name : names) {
    if (!IsPlainName(name)) return Error{"Not a folder name: " + name};
    if (auto made = MakeDirectories(staging + "new/" + name); !made) return made;
    journal += name + "\n";
  }
  if (auto made = MakeDirectories(staging + "old"); !made) return made;
  if (auto synced = SyncTree(staging + "new"); !synced) return synced;
  if (auto written = WriteFileAtomically(staging + kJournal, journal, kModeSecret); !written) {
    // A journal that reached the folder but perhaps not the disk must not
    // stand: nothing has moved, and nothing may be rolled forward.
    std::error_code error;
    fs::remove(staging + kJournal, error);
    return written;
  }

  for (size_t done = 0; done < names.size(); ++done) {
    if (auto moved = RollForward(Places(parent, staging, names[done]), afterRename); !moved) {
      for (size_t k = done + 1; k-- > 0;) {
        if (auto back = RollBack(Places(parent, staging, names[k])); !back) {
          return Error{moved.error().message + "; not undone: " + back.error().message};
        }
      }
      // The journal goes even when the undone renames may not have reached
      // the disk: with it, the next start would redo the swap that failed.
      auto synced = SyncMoves(parent, staging);
      auto removed = RemoveJournal(staging);
      if (!synced) return Error{moved.error().message + "; " + synced.error().message};
      if (!removed) return Error{moved.error().message + "; " + removed.error().message};
      return moved;
    }
  }
  // Every folder is in place: the swap has happened. Until the moves are
  // known to be on the disk the journal stays, so that a crash rolls the
  // swap forward again and the next start syncs it. A removal of the
  // journal that does not reach the disk only brings back a journal over a
  // complete swap, which moves nothing.
  if (SyncMoves(parent, staging)) (void)RemoveJournal(staging);
  return Ok();
}

Result<SwapRecovery> FinishFolderSwap(const std::string& parent, const std::string& staging) {
  if (!Exists(staging)) return SwapRecovery::kNone;
  SwapRecovery recovery = SwapRecovery::kDiscarded;
  if (Exists(staging + kJournal)) {
    auto journal = ReadWholeFile(staging + kJournal);
    if (!journal) return journal.error();
    for (const auto& name : SplitString(*journal, '\n')) {
      if (name.empty()) continue;
      if (!IsPlainName(name)) return Error{"Not a folder name in " + staging + kJournal + ": " + name};
      if (auto moved = RollForward(Places(parent, staging, name)); !moved) return moved.error();
    }
    if (auto synced = SyncMoves(parent, staging); !synced) return synced.error();
    if (auto removed = RemoveJournal(staging); !removed) return removed.error();
    recovery = SwapRecovery::kRolledForward;
  }
  std::error_code error;
  fs::remove_all(staging, error);
  if (error) return Error{"Cannot remove " + staging + ": " + error.message()};
  return recovery;
}

bool FolderSwapPending(const std::string& staging) { return Exists(staging + kJournal); }

}  // namespace corvatel
