// A test's own settings folders: Config's data folder at "data/" and its log
// folder at "log/" of a fresh temporary directory, for the life of this
// object. Declared before what reads Config, it outlives it: the settings
// are restored and the folders removed only after the rest of the fixture.
#pragma once

#include <filesystem>
#include <string>

#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace corvatel::testing {

class TestFolders {
 public:
  TestFolders() {
    settings_.SetDataDir(dir_ / "data");
    settings_.SetLogDir(dir_ / "log");
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // For a tear-down that must re-read a store under the restored settings
  // before the fixture goes.
  void RestoreSettings() { settings_.Restore(); }

 private:
  TempDir dir_;
  ScopedSettings settings_;
};

}  // namespace corvatel::testing
