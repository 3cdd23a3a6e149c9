/*
 * Copies the interfaces file aside, puts a copy back, and makes the host take up the file's
 * contents. A backup is a pair: the copied file and a folder beside it for the files it sources,
 * and RestoreBackup writes both back before it applies. An apply either runs ifreload to its end
 * or writes a bash script into a fresh folder and launches it detached, in which case success
 * means just that the script was started. RestoreBackup takes InterfacesFileMutex itself, while
 * BackupInterfacesFile expects its caller to hold it.
 */
#include "corvatel/host_networking/network_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host_networking/interfaces_file.h"

namespace corvatel {

namespace {

// $1: the interfaces file; $2...: the names of the configured interfaces
// (those of sourced files included). Standard output and error are the
// run's log. No step stops the script: a failure is printed and the next
// step runs.
constexpr const char* kApplyScript = R"SCRIPT(#!/bin/bash
interfaces="$1"
shift
configured=" $* "
echo "=== Network apply started at $(date)"

echo "--- Step 0: pre-create bridges and bonds"
current=""
while IFS= read -r line; do
  if [[ "$line" == "iface "* && ( "$line" == *" inet "* || "$line" == *" inet6 "* ) ]]; then
    current=$(awk '{print $2}' <<<"$line")
  fi
  [[ -z "$current" ]] && continue
  if [[ "$line" == *bridge-ports* || "$line" == *bridge_ports* ]] && ! ip link show "$current" >/dev/null 2>&1; then
    echo "Creating bridge: $current"
    ip link add name "$current" type bridge
  fi
  if [[ "$line" == *bond-slaves* || "$line" == *bond_slaves* ]] && ! ip link show "$current" >/dev/null 2>&1; then
    echo "Creating bond: $current"
    ip link add name "$current" type bond
  fi
done <"$interfaces"

echo "--- Step 1: ifdown --all --force"
ifdown --all --force
echo "exit code: $?"

echo "--- Step 2: ifup --all"
ifup --all
echo "exit code: $?"

echo "--- Step 3: ifup --allow=hotplug --all"
ifup --allow=hotplug --all
echo "exit code: $?"

echo "--- Step 3b: remove phantom interfaces"
is_configured() { [[ "$configured" == *" $1 "* ]]; }
# remove_phantom_masters SYSFS_ENTRY KIND: every link that has
# /sys/class/net/LINK/SYSFS_ENTRY and is not configured goes.
remove_phantom_masters() {
  for entry in /sys/class/net/*/$1; do
    [[ -e "$entry" ]] || continue
    name=$(basename "$(dirname "$(dirname "$entry")")")
    if ! is_configured "$name"; then
      echo "Removing phantom $2: $name"
      ip link set "$name" down
      ip link del "$name"
    fi
  done
}
remove_phantom_masters bridge/bridge_id bridge
for name in $(ip -br link show type vlan 2>/dev/null | awk '{print $1}' | cut -d@ -f1); do
  if ! is_configured "$name"; then
    echo "Removing phantom VLAN: $name"
    ip link del "$name"
  fi
done
remove_phantom_masters bonding/mode bond
for name in $(ip -br addr show | awk '{print $1}'); do
  if [[ "$name" == *:* ]] && ! is_configured "$name"; then
    echo "Removing phantom alias: $name"
    ip addr flush dev "$name"
  fi
done

echo "--- Step 3c: flush connection tracking and neighbours"
conntrack -F >/dev/null 2>&1
ip neigh flush all >/dev/null 2>&1
echo "conntrack and ARP cache flushed"

echo "--- Step 4: addresses"
ip addr show | grep -E '^[0-9]+:|inet '

echo "--- Step 5: default route"
echo "default route: $(ip route show default)"
if [[ -z "$(ip route show default)" ]]; then
  echo "WARNING: no default route"
  # Only the gateway option of an inet stanza can be an IPv4 next hop.
  gateway=$(awk '$1 == "iface" { family = $3 } $1 == "gateway" && family == "inet" { print $2; exit }' "$interfaces")
  gateway="${gateway%%/*}"
  if [[ "$gateway" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
    echo "gateway: $gateway"
    ip route add default via "$gateway"
    echo "exit code: $?"
    echo "default route: $(ip route show default)"
  else
    echo "ERROR: no gateway found in $interfaces"
  fi
fi
echo "--- Network apply finished at $(date)"
)SCRIPT";

// Two calls within one second give the same stamp, and so the same backup path. Eight digits, a
// hyphen and six digits are 15 characters, which fit the 32 bytes with their terminator.
std::string LocalTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// The sourced files of a backup stand beside it in a folder of their own,
// where no source pattern of the interfaces file reaches them, each named
// by its whole path with "%" and "/" escaped.
std::filesystem::path SourcedBackupFolder(const std::string& backup) { return backup + ".sourced"; }

// Turns a whole path into one file name that DecodePath can reverse. The percent sign has to be
// escaped too: a path with the literal text %2F becomes %252F and decodes to %2F again, not to a
// slash. For example /etc/a%b gives %2Fetc%2Fa%25b.
std::string EncodePath(std::string_view path) {
  std::string name;
  for (char c : path) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return name;
}

std::string DecodePath(std::string_view name) {
  std::string path;
  for (size_t i = 0; i < name.size(); ++i) {
    // Near the end substr returns fewer than three characters, which match neither escape, so a
    // cut-off one such as %2 is copied as it stands.
    if (name.substr(i, 3) == "%2F") {
      path += '/';
      i += 2;
    } else if (name.substr(i, 3) == "%25") {
      path += '%';
      i += 2;
    } else {
      path += name[i];
    }
  }
  return path;
}

// Puts the sourced files of `backup` back; a backup without any has none.
Result<void> RestoreSourcedFiles(const std::string& backup) {
  auto names = ListDirectory(SourcedBackupFolder(backup));
  // A folder that cannot be listed is taken as a backup without sourced files, hence success and
  // not an error.
  if (!names) return {};
  for (const std::string& name : *names) {
    auto content = ReadWholeFile(SourcedBackupFolder(backup) / name);
    if (!content) return content.error();
    auto written = WriteFileAtomically(DecodePath(name), *content, kModePublic);
    if (!written) return written.error();
  }
  return {};
}

// Reads errno at the time of the call, so nothing that may change it can stand between the failed
// system call and this one.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A new file in the run's folder, made by us: O_EXCL refuses anything that
// is already there, O_NOFOLLOW a link.
Result<int> CreateRunFile(int dir_fd, const char* name, mode_t mode) {
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error{Errno(name)};
  return fd;
}

struct ApplyRun {
  std::string folder;
  std::string script;
  std::string log;
};

// A fresh folder under the temporary directory, mode 0700, holding the
// script (0700) and an empty log (0600). Only the panel's user can enter the
// folder, so the log that the start opens again by its path is this one.
Result<ApplyRun> PrepareApplyRun() {
  // mkdtemp writes the generated name over the six X's, so this has to be a writable string;
  // afterwards it holds the real folder name.
  std::string folder = "/tmp/corvatel-net-apply.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return Error{Errno("mkdtemp")};
  // The files are created relative to this descriptor and not by path, so both land in the folder
  // just made.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Error{Errno(folder.c_str())};
  auto script_fd = CreateRunFile(dir_fd, "apply.sh", 0700);
  auto log_fd = script_fd ? CreateRunFile(dir_fd, "apply.log", 0600) : Result<int>(script_fd.error());
  ::close(dir_fd);
  if (!script_fd) return script_fd.error();
  if (!log_fd) {
    ::close(*script_fd);
    return log_fd.error();
  }
  ::close(*log_fd);
  const std::string_view text = kApplyScript;
  // A short write counts as a failure too: bash would run a truncated script up to the cut,
  // perhaps after the interfaces were taken down and before they came up again.
  const bool written = ::write(*script_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(*script_fd);
  if (!written) return Error{Errno("write")};
  return ApplyRun{folder, folder + "/apply.sh", folder + "/apply.log"};
}

// Starts `setsid --fork bash SCRIPT ...` detached, with the log as its
// output: setsid ends at once, and the script goes on in a session of its
// own, apart from the panel.
Result<int> LaunchDetached(const std::string& setsid, const ApplyRun& run, const std::vector<std::string>& names) {
  // This is the script's argument order: it takes the interfaces path as $1, shifts, and treats
  // the rest as the configured names.
  std::vector<std::string> args = {"--fork", "bash", run.script, NetPaths().interfaces.string()};
  args.insert(args.end(), names.begin(), names.end());
  return Host().StartDetached(setsid, args, run.log);
}

// The names that step 3b of the script spares: a bridge, bond or VLAN whose name is not in this
// list is deleted there. A name listed twice does no harm, as the script just searches for the
// word.
std::vector<std::string> ConfiguredNames() {
  std::vector<std::string> names;
  if (auto configured = ParseInterfacesFile()) {
    for (const NetIface& iface : *configured) names.push_back(iface.Name);
  }
  return names;
}

Result<std::string> ApplyWithIfreload(const std::string& ifreload) {
  LogINFO("networking: using ifreload -a (ifupdown2)");
  auto run = Host().RunToEnd(ifreload, {"-a"});
  // Logged before the result is judged, so that the output of a failed run is kept too; a command
  // that could not be run at all has none.
  const std::string output = run ? run->output : "";
  LogINFO("networking: ifreload output: " + output);
  if (!run || !run->Success()) {
    const std::string why = run ? run->Describe() : run.error().message;
    LogERROR("networking: ifreload failed: " + why);
    return Error{"ifreload failed: " + why + " \u2014 " + output};
  }
  return output;
}

// Returns as soon as the script is launched. What its steps print, failures included, goes to the
// log file named in the message, and no exit status comes back here.
Result<std::string> ApplyWithScript() {
  LogINFO("networking: using detached ifdown/ifup script (no ifupdown2)");
  auto run = PrepareApplyRun();
  if (!run) {
    LogERROR("networking: cannot write apply script: " + run.error().message);
    return Error{"cannot write apply script: " + run.error().message};
  }
  auto setsid = Host().runner().LookPath("setsid");
  auto pid = setsid ? LaunchDetached(*setsid, *run, ConfiguredNames()) : Result<int>(setsid.error());
  if (!pid) {
    LogERROR("networking: cannot start apply script: " + pid.error().message);
    return Error{"cannot start apply script: " + pid.error().message};
  }
  LogINFO("networking: apply script started (pid " + std::to_string(*pid) + "), log: " + run->log);
  return "apply script started (pid " + std::to_string(*pid) + ")";
}

}  // namespace

// Created at the first call, which C++ makes thread-safe for a local static. It is not recursive:
// a thread that holds it must not call RestoreBackup, which would lock it again.
std::mutex& InterfacesFileMutex() {
  static std::mutex mu;
  return mu;
}

// Without a copy of the interfaces file itself there is no backup. A sourced file that cannot be
// read is left out, while a copy that cannot be written fails the call.
Result<std::string> BackupInterfacesFile() {
  const std::string path = NetPaths().interfaces.string() + ".bak." + LocalTimeStamp();
  auto content = ReadWholeFile(NetPaths().interfaces);
  if (!content) return content.error();
  auto written = WriteFileAtomically(path, *content, kModePublic);
  if (!written) return written.error();
  if (auto config = ReadInterfacesConfig()) {
    for (const InterfacesFile& each : config->files) {
      const std::string& file = each.path;
      if (file.empty()) continue;
      auto sourced = ReadWholeFile(file);
      if (!sourced) continue;
      // The encoded name keeps files of equal base name apart, and tells RestoreSourcedFiles where
      // the copy belongs.
      written = WriteFileAtomically(SourcedBackupFolder(path) / EncodePath(file), *sourced, kModePublic);
      if (!written) return written.error();
    }
  }
  LogINFO("Network config backup: " + path);
  return path;
}

// Netplan is not considered here; ApplyNetworkChanges refuses such a host before it gets this far.
Result<std::string> ApplyNetworkConfig() {
  if (auto ifreload = Host().Find("ifreload")) return ApplyWithIfreload(*ifreload);
  return ApplyWithScript();
}

Result<void> RestoreBackup(const std::string& backup) {
  LogWARN("networking: restoring backup: " + backup);
  {
    // Covers both writes, so that no other holder of the lock edits between the main file and the
    // sourced ones. It is released before the apply, which can take a while.
    std::lock_guard lock(InterfacesFileMutex());
    auto content = ReadWholeFile(backup);
    if (!content) {
      LogERROR("networking: cannot read backup: " + content.error().message);
      return content.error();
    }
    auto written = WriteFileAtomically(NetPaths().interfaces, *content, kModePublic);
    if (written) written = RestoreSourcedFiles(backup);
    if (!written) {
      LogERROR("networking: cannot write interfaces file: " + written.error().message);
      return written.error();
    }
  }
  LogWARN("networking: backup restored, applying config");
  auto applied = ApplyNetworkConfig();
  if (!applied) {
    LogERROR("networking: apply after restore failed: " + applied.error().message);
    return applied.error();
  }
  LogINFO("networking: apply after restore succeeded");
  return {};
}

}  // namespace corvatel
