// How the HTTP tests damage a store's record file, and what they read back
// to show that the damage was kept and the host left as it was: the
// kernel's rules, what stands at the file's path, the audit that ends a
// load.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/record_file.h"
#include "base/strings.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "support/shell.h"

namespace corvatel::testing {

// The kernel's IPv4 rules and policies (without counters) and the
// VPN-subnet set's members, sorted: a start puts rules that match disjoint
// traffic back in an order of its own.
inline std::vector<std::string> Netfilter() {
  std::vector<std::string> lines =
      SplitString(Shell("iptables-save | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//';"
                        " ipset list zov_vpn_nets | sed -n '/^Members:/,$p'"),
                  '\n');
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The path of `relative` under the panel's data folder.
inline std::string Data(const std::string& relative) { return std::string(kPanelDataDir) + relative; }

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

// What stands at `path` and at its folder: kind and content.
inline std::string EntryState(const std::filesystem::path& path) {
  std::string state;
  for (const std::filesystem::path& p : {path.parent_path(), path}) {
    state += p.string() + ": " + EntryKindAndContent(p) + "\n";
  }
  return state;
}

// The entries of the audit that ends a load (or of the last run that
// ended), as JSON text; "" after two minutes without one.
inline std::string LastAuditEntries(const std::string& token) {
  for (int i = 0; i < 2400; ++i) {
    const Json status = Get("/integrity/status", token).data();
    if (status["running"] == false && status.contains("last")) return status["last"]["entries"].dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no integrity run ended";
  return "";
}

// The panel stopped and started again; answers the entries of the audit
// that ends the load.
inline std::string RestartAndAudit(std::optional<RunningPanel>& panel, const std::string& token) {
  panel.reset();
  StartPanel(panel, token);
  return LastAuditEntries(token);
}

// The re-apply of the global filter, waited for.
inline void ReapplyFirewall(const std::string& token) {
  ASSERT_EQ(Put("/firewall/reload", token, Json::object()).status, 200);
  for (int i = 0; i < 400 && Get("/firewall/reload/status", token).data() != "idle"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// --- How a record file is damaged ---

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

// A store of one file loses its folder to a file; a store of one file per
// record has the record's file turned into a folder.
inline void FolderFileSwapped(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const fs::path folder = file.parent_path();
  if (folder.filename() == "users" || folder.filename() == "groups" || folder.filename() == "api_tokens") {
    fs::remove(file);
    fs::create_directory(file);
    return;
  }
  auto read = ReadWholeFile(file);
  const std::string record = read ? *read : "";
  fs::remove_all(folder);
  std::ofstream(folder) << record;
}

inline void FileIsFolder(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
}

// Damages the file of each of `stores` (a `file` under the data folder)
// and answers what then stands at each, in their order.
template <class Store>
std::vector<std::string> DamageEach(const std::vector<Store>& stores, const Damage& damage) {
  std::vector<std::string> damaged;
  for (const Store& store : stores) {
    const std::string path = Data(store.file);
    damage(path);
    damaged.push_back(EntryState(path));
  }
  return damaged;
}

}  // namespace corvatel::testing
