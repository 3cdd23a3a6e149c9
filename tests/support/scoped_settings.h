// The process-wide settings `Config`, changed for one test and put back
// afterwards. Config outlives every test in the binary, so a test that points
// it at its own folders must leave it as it found it, also when an assertion
// ends the test early.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace corvatel::testing {

class ScopedSettings {
 public:
  ScopedSettings() : saved_(Config) {}
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  ~ScopedSettings() { Restore(); }

  // The code joins file names straight onto these settings, as Read() leaves
  // them ending in "/".
  void SetDataDir(const std::filesystem::path& dir) { Config.DataDir = dir.string() + "/"; }
  void SetLogDir(const std::filesystem::path& dir) { Config.LogDir = dir.string() + "/"; }

  // A sandboxed host test's panel: its data in `dir`/data, its log in `dir`
  // at INFO, and the console port the sandbox keeps free.
  void UseSandboxPanel(const std::filesystem::path& dir) {
    SetDataDir(dir / "data");
    SetLogDir(dir);
    Config.LogLevel = "INFO";
    Config.WebPort = "8098";
  }

  // For a tear-down that must re-read a store under the restored settings
  // before the fixture goes; the destructor restores the same values again.
  void Restore() { Config = saved_; }

 private:
  Configuracion saved_;
};

}  // namespace corvatel::testing
