// The staging folder of a restore, DataDir + "backups/_restore/": the
// restored top-level folders are built under "new/", checked, and only then
// swapped with the live ones (which wait under "old/" until every swap has
// succeeded). A failure at any step changes nothing in the data directory:
// swaps already made are undone. The folder is removed on every way out.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace corvatel {

class RestoreStaging {
 public:
  // Empties and creates the staging folder.
  RestoreStaging();
  RestoreStaging(const RestoreStaging&) = delete;
  RestoreStaging& operator=(const RestoreStaging&) = delete;
  ~RestoreStaging();

  bool ok() const { return ok_; }
  // DataDir + "backups/_restore/new/": the tree being built.
  std::string NewRoot() const;

  // Writes one file under the new tree (its folders made); `mode` is kept
  // to the owner's read and write bits and the others' read bits.
  Result<void> Put(const std::string& relative, const std::string& content, mode_t mode);

  // Replaces each top-level folder `names` of the data directory with its
  // new form (a name the new tree lacks is removed, as the archive holds
  // nothing of it). All or nothing: on an error every swap made is undone.
  Result<void> SwapIn(const std::vector<std::string>& names);

 private:
  std::string OldRoot() const;
  bool ok_ = false;
};

}  // namespace corvatel
