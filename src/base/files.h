// File queries and the short-lived key files handed to the WireGuard tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvatel {

// False only when the path certainly does not exist; any other failure of the
// query (no search permission on a parent, say) counts as existing, so that a
// store never overwrites a file it merely cannot see.
bool FileExists(const std::filesystem::path& path);

// The names of the entries of `dir` (no "." or ".."), in no fixed order; an
// error when the folder is missing or cannot be listed. Stores that keep one
// file per record find their records this way.
Result<std::vector<std::string>> ListDirectory(const std::filesystem::path& dir);

// A key written to a file of its own in the temporary directory, readable by
// the service's own account only from the moment it exists. The file is
// removed when this object goes away, so a key never outlives the command
// that needed it.
class TempKeyFile {
 public:
  explicit TempKeyFile(std::string path) : path_(std::move(path)) {}
  TempKeyFile(const TempKeyFile&) = delete;
  TempKeyFile& operator=(const TempKeyFile&) = delete;
  TempKeyFile(TempKeyFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempKeyFile& operator=(TempKeyFile&&) = delete;
  ~TempKeyFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates "<tmp>/wg-key-<random number>" with mode 0600 and writes `key`.
Result<TempKeyFile> writeTempKey(std::string_view key);

}  // namespace corvatel
