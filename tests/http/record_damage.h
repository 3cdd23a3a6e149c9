// The ways a record file of the panel is found damaged on a host, and what
// the tests that damage one read back: the file (or what stands in its
// place) and the entries of the audit that ends a start.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "http/api_caller.h"

namespace corvatel::testing {

// What stands at `path` and at its folder: kind and content.
inline std::string EntryState(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::string state;
  for (const fs::path& p : {path.parent_path(), path}) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(p, error);
    state += p.string() + ": ";
    if (error) {
      state += error.message() + "\n";
    } else if (fs::is_symlink(status)) {
      state += "link to " + fs::read_symlink(p).string() + "\n";
    } else if (fs::is_directory(status)) {
      state += "folder\n";
    } else {
      auto content = ReadWholeFile(p);
      state += content ? "file " + *content + "\n" : "unreadable file\n";
    }
  }
  return state;
}

// The entries of the audit that ends a load (waited for up to 120 s), as
// JSON text.
inline std::string LastAuditEntries(const std::string& token) {
  for (int i = 0; i < 2400; ++i) {
    const Json status = Get("/integrity/status", token).data();
    if (status["running"] == false && status.contains("last")) return status["last"]["entries"].dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no integrity run ended";
  return "";
}

// --- How a record file is damaged (a namespace of their own: test files
// built as one unit keep damage functions of other shapes under the same
// names) ---

namespace record_damage {

using Damage = std::function<void(const std::filesystem::path& file)>;

inline void CutInHalf(const std::filesystem::path& file) {
  const std::string record = *ReadWholeFile(file);
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
}

inline void EmptyObject(const std::filesystem::path& file) { std::ofstream(file, std::ios::trunc) << "{}"; }

inline void ZeroBytes(const std::filesystem::path& file) { std::ofstream(file, std::ios::trunc).flush(); }

// The record's first key holds a value of another type.
inline void WrongType(const std::filesystem::path& file) {
  Json record = Json::parse(*ReadWholeFile(file));
  auto first = record.begin();
  *first = first->is_string() ? Json(5) : Json("x");
  std::ofstream(file, std::ios::trunc) << record.dump();
}

inline void DanglingLink(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/nonexistent/corvatel-record", file);
}

// An empty folder where the record's file belongs.
inline void FolderForFile(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
}

}  // namespace record_damage
}  // namespace corvatel::testing
