// The staging folder of a restore, DataDir + "backups/_restore/": the
// restored top-level folders are built under "new/", checked, and only then
// swapped with the live ones as one journaled change (base/folder_swap.h):
// a crash at any point of the swap leaves, once the next start has run
// FinishInterruptedRestore, either every old folder or every restored one.
// A failure before the swap changes nothing in the data directory. The
// folder is removed on every way out, but never while a journal stands in
// it: its folders are then the only copy of a store.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvatel {

class RestoreStaging {
 public:
  // Empties and creates the staging folder; not ok when a swap cut short
  // still waits in it, or the folder cannot be made.
  RestoreStaging();
  RestoreStaging(const RestoreStaging&) = delete;
  RestoreStaging& operator=(const RestoreStaging&) = delete;
  ~RestoreStaging();

  bool ok() const { return ok_; }
  // Why not ok.
  const std::string& error() const { return error_; }
  // DataDir + "backups/_restore/new/": the tree being built.
  std::string NewRoot() const;

  // Writes one file under the new tree (its folders made); `mode` is kept
  // to the owner's read and write bits and the others' read bits.
  Result<void> Put(const std::string& relative, const std::string& content, mode_t mode);

  // Replaces each top-level folder `names` of the data directory with its
  // new form (a name the new tree lacks becomes an empty folder), journaled.
  // `afterRename` runs after each rename (the crash tests stop there).
  Result<void> SwapIn(const std::vector<std::string>& names, const std::function<void()>& afterRename = nullptr);

 private:
  bool ok_ = false;
  std::string error_;
};

// At start, before any store is read: completes a restore whose swap a
// crash cut short, or throws away one cut short before its swap began. Logs
// what it did; a swap it cannot complete is logged at ERROR and stays for the
// next start (the audit reports it meanwhile).
void FinishInterruptedRestore();

// DataDir + "backups/_restore/".
std::string RestoreStagingRoot();

}  // namespace corvatel
