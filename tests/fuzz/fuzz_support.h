// What the fuzz targets share: a check that stops the run when a property
// breaks (a finding, like a crash), the input as text, and a throwaway data
// and log folder for the parsers that read and write the panel's files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "support/temp_dir.h"

// Aborts with the broken property: libFuzzer keeps the input as a crash, the
// replay of a kept finding fails its CTest entry.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)

namespace corvatel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The process's data and log folders pointed at one throwaway folder for
// the whole run (removed at exit), so that a parser that reads or writes the
// panel's files touches nothing of this host.
inline const testing::TempDir& UseThrowawayFolders() {
  static const testing::TempDir dir;
  static const bool pointed = [] {
    Config.SetDefaults();
    Config.DataDir = (dir.path() / "data").string() + "/";
    Config.LogDir = (dir.path() / "log").string() + "/";
    Config.LogLevel = "ERROR";
    std::filesystem::create_directories(dir.path() / "data");
    std::filesystem::create_directories(dir.path() / "log");
    return true;
  }();
  (void)pointed;
  return dir;
}

}  // namespace corvatel::fuzz
