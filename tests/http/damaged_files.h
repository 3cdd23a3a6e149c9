// How the HTTP tests damage a record or settings file, and how they tell
// that it was kept as it was: the kinds of damage a start must take for
// "unreadable", never for "absent" or "empty".
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "http/running_panel.h"

namespace corvatel::testing {

// The path of `relative` under the panel's data folder.
inline std::string Data(const std::string& relative) { return std::string(kPanelDataDir) + relative; }

using Damage = std::function<void(const std::filesystem::path& file)>;

inline void CutInHalf(const std::filesystem::path& file) {
  const std::string record = *ReadWholeFile(file);
  std::ofstream(file, std::ios::trunc) << record.substr(0, record.size() / 2);
}

inline void EmptyObject(const std::filesystem::path& file) { std::ofstream(file, std::ios::trunc) << "{}"; }

// The record's first key holds a value of another type, every other one
// is as it was.
inline void WrongType(const std::filesystem::path& file) {
  Json record = Json::parse(*ReadWholeFile(file));
  auto first = record.begin();
  *first = first->is_string() ? Json(5) : Json("x");
  std::ofstream(file, std::ios::trunc) << record.dump();
}

inline void ZeroBytes(const std::filesystem::path& file) { std::ofstream(file, std::ios::trunc).flush(); }

inline void DanglingLink(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/nonexistent/corvatel-record", file);
}

// A folder where the file belongs.
inline void FolderInItsPlace(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
}

// What stands at `path`: its kind and, for a file, its content.
inline std::string EntryKindAndContent(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return error.message();
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_directory(status)) return "folder";
  auto content = ReadWholeFile(path);
  return content ? "file " + *content : "unreadable file";
}

}  // namespace corvatel::testing
