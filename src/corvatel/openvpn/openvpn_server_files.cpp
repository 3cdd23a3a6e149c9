/*
 * Finds and deletes what a network's OpenVPN server leaves on disk. One public function builds
 * three paths from a name; the other reads names back from the same places. No state is kept
 * between calls.
 */
#include "corvatel/openvpn/openvpn_server_files.h"

#include <filesystem>
#include <system_error>

#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

struct ServerFiles {
  fs::path config;
  fs::path clientConfigs;
  fs::path passwords;
};

ServerFiles FilesOf(const std::string& networkName) {
  const fs::path dir = kOpenVpnConfDir;
  return {dir / (networkName + ".conf"), dir / "ccd" / networkName, dir / "passwords" / networkName};
}

Result<void> RemoveLogged(const fs::path& path) {
  std::error_code error;
  // Takes a single file and a whole folder alike, and sets no error for a path that does not
  // exist.
  fs::remove_all(path, error);
  if (!error) return Ok();
  const std::string message = "cannot remove " + path.string() + ": " + error.message();
  LogERROR("OpenVPN: " + message);
  return Error{message};
}

// The names in `dir` of its entries of the wanted kind that end in
// `suffix`, without it.
void AddNames(std::set<std::string>& names, const fs::path& dir, bool directories, const std::string& suffix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::error_code ignored;
    if (entry.is_directory(ignored) != directories) continue;
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(suffix)) continue;
    // The suffix check above keeps this subtraction from wrapping: "office.conf" gives 11 - 5 = 6
    // characters, "office".
    const std::string name = file.substr(0, file.size() - suffix.size());
    // RemoveNetworkServerFiles applies the same test, so it accepts a name found here.
    if (IsLetterNum(name)) names.insert(name);
  }
}

}  // namespace

Result<void> RemoveNetworkServerFiles(const std::string& networkName) {
  // The name becomes part of paths that are deleted recursively, so it is checked before they are
  // built.
  if (!IsLetterNum(networkName)) return Error{"OpenVPN server files: the network name is not valid"};
  const ServerFiles files = FilesOf(networkName);
  HostSteps steps;
  // Each removal is tried even when an earlier one failed.
  steps.Note(RemoveLogged(files.config));
  steps.Note(RemoveLogged(files.clientConfigs));
  steps.Note(RemoveLogged(files.passwords));
  return steps.Answer();
}

std::set<std::string> NetworksWithServerFiles() {
  const fs::path dir = kOpenVpnConfDir;
  std::set<std::string> names;
  AddNames(names, dir, /*directories=*/false, ".conf");
  AddNames(names, dir / "ccd", /*directories=*/true, "");
  AddNames(names, dir / "passwords", /*directories=*/false, "");
  return names;
}

}  // namespace corvatel
