/*
 * Moves the ifupdown configuration between disk and the records that the parser and renderer work
 * on, and tells whether netplan is in charge instead. Reading loads the main file, rejects it on
 * an overlong line, and hands the parser a callback that turns each source line into file texts.
 * Writing renders from the same config, the main file first and then the sourced files that
 * changed. All paths come from one process-wide setting, so they must be set before the first read
 * or write.
 */
#include "corvatel/host_networking/interfaces_file.h"

#include <glob.h>

#include <algorithm>

#include <re2/re2.h>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"
#include "corvatel/host_networking/interfaces_writer.h"

namespace corvatel {

namespace {

HostNetworkPaths& MutablePaths() {
  static HostNetworkPaths paths;
  return paths;
}

constexpr size_t kMaxLineBytes = 65535;

// Measures physical lines, before any backslash joining. A carriage return before the line feed is
// not counted, so 65,535 bytes plus "\r\n" still pass.
bool HasLongLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t length = end - start;
    // The length test comes first because on an empty first line `end` is 0 and `end - 1` would
    // fall outside the text.
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length > kMaxLineBytes) return true;
    start = end + 1;
  }
  return false;
}

// A path of a source line: relative ones are taken from the folder of the
// file the line stands in, as ifupdown takes them.
std::string SourcePath(std::string_view argument, const std::string& from) {
  std::filesystem::path path{std::string(argument)};
  if (path.is_absolute()) return path.string();
  std::filesystem::path base = from.empty() ? NetPaths().interfaces : std::filesystem::path(from);
  return (base.parent_path() / path).string();
}

// ifupdown sources only the files of a directory whose names are letters,
// digits, "_" and "-": editor and package backups stay out.
std::vector<std::string> DirectoryFiles(const std::string& pattern) {
  // FullMatch needs the whole name to fit, so "eth0" is taken while "eth0.bak" is left out for its
  // dot.
  static const RE2 sourced_name("[a-zA-Z0-9_-]+");
  std::vector<std::string> paths;
  for (const std::string& dir : MatchingFiles(pattern)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) || !RE2::FullMatch(entry.path().filename().string(), sourced_name)) continue;
      paths.push_back(entry.path().string());
    }
  }
  // Directory iteration has no defined order; sorting the full paths makes the reading order
  // repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::pair<std::string, std::string>> ExpandFromDisk(std::string_view keyword, std::string_view argument,
                                                                const std::string& from) {
  // An empty argument would resolve to the folder of the interfaces file itself, and
  // source-directory would then read the main file in again.
  if (argument.empty()) return {};
  const std::string pattern = SourcePath(argument, from);
  std::vector<std::string> paths = keyword == "source" ? MatchingFiles(pattern) : DirectoryFiles(pattern);
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& path : paths) {
    auto text = ReadWholeFile(path);
    if (text && !HasLongLine(*text)) files.emplace_back(path, std::move(*text));
  }
  return files;
}

}  // namespace

const HostNetworkPaths& NetPaths() { return MutablePaths(); }

void SetHostNetworkPaths(const HostNetworkPaths& paths) { MutablePaths() = paths; }

Result<InterfacesConfig> ReadInterfacesConfig() {
  const std::string path = NetPaths().interfaces.string();
  auto text = ReadWholeFile(path);
  if (!text) return Error{"cannot read " + path + ": " + text.error().message};
  if (HasLongLine(*text)) return Error{"cannot read " + path + ": a line is longer than 65535 bytes"};
  return ParseInterfacesText(*text, path, ExpandFromDisk);
}

Result<std::vector<NetIface>> ParseInterfacesFile() {
  auto config = ReadInterfacesConfig();
  if (!config) return config.error();
  return std::move(config->interfaces);
}

Result<void> WriteInterfacesConfig(const InterfacesConfig& config) {
  auto written = WriteFileAtomically(NetPaths().interfaces, RenderInterfacesFile(config, ""), kModePublic);
  if (!written) return written;
  // An interface may name a file that was not among those read, so both lists are gathered;
  // sorting first lets `unique` drop the repeats, and each file is rendered once.
  std::vector<std::string> files;
  for (const InterfacesFile& file : config.files) files.push_back(file.path);
  for (const NetIface& iface : config.interfaces) files.push_back(iface.SourceFile);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const std::string& file : files) {
    // The empty path stands for the main file, already written above.
    if (file.empty()) continue;
    RenderedFile rendered = RenderInterfacesFileText(config, file);
    if (!rendered.touched) continue;
    written = WriteFileAtomically(file, rendered.text, kModePublic);
    if (!written) return written;
  }
  return {};
}

std::vector<std::string> MatchingFiles(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // glob orders by the locale's collation; this sort makes it plain byte order on every host.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool IsUbuntu() {
  auto text = ReadWholeFile(NetPaths().os_release);
  // The word counts anywhere in the file, so a derivative with "ID_LIKE=ubuntu" matches too; an
  // unreadable file gives false.
  return text && Contains(AsciiLower(*text), "ubuntu");
}

bool UseNetplan() {
  if (!IsUbuntu() || !Host().Find("netplan")) return false;
  const std::string dir = NetPaths().netplan_dir.string();
  return !MatchingFiles(dir + "/*.yaml").empty() || !MatchingFiles(dir + "/*.yml").empty();
}

}  // namespace corvatel
