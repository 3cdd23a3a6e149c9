// A fresh folder under the temporary directory, removed with its content.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvatel::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the six X's in place, so the pattern has to sit in a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvatel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // A copy's destructor would remove a folder still in use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // With the error code, a failed removal is ignored, not thrown.
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvatel::testing
