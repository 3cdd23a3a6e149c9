// Two read-only reports about the host: the package check, which tells
// which of the Debian packages the panel relies on are installed (with the
// apt-get command that installs what is missing), and the host facts: name,
// time zone, operating system, processor, memory and load.
//
// Neither report fails: a missing dpkg-query reports every package as not
// installed, and a source that cannot be read leaves its fields empty. Both
// run on their caller's thread and share nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/record_codec.h"

namespace corvatel {

// One row of the fixed package table.
struct packageDef {
  std::string_view name;  // the Debian package
  std::string_view description;
  std::string_view category;
  bool required = true;  // false: only some hosts need it
};

// The packages checked, in the order they are reported.
extern const std::vector<packageDef> requiredPackages;

struct PackageInfo {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Version;  // empty when not installed
  bool Installed = false;
  bool Required = false;
  std::string InstallCmd;  // "apt-get install -y NAME", for every row

  static const RecordFields<PackageInfo>& Fields();
};

struct EnvironmentCheck {
  std::vector<PackageInfo> Packages;  // in table order
  bool AllInstalled = false;          // no required package is missing
  int64_t InstalledCount = 0;
  int64_t TotalCount = 0;
  int64_t MissingCount = 0;  // optional packages included
  // Installs the missing required packages, in table order; empty when
  // none is missing.
  std::string InstallAllCmd;

  static const RecordFields<EnvironmentCheck>& Fields();
};

struct InstalledPackage {
  std::string version;  // empty when not installed
  bool installed = false;
};

// Asks dpkg-query about one package.
InstalledPackage checkPackageInstalled(const std::string& name, ProcessRunner& runner);

// The check of every table row, through the host's process runner.
EnvironmentCheck GetEnvironmentCheck();
EnvironmentCheck GetEnvironmentCheck(ProcessRunner& runner);

// The host facts; every field is text, empty when its source cannot be read.
struct SysInfo {
  std::string Hostname;
  std::string Timezone;  // the zone's name, e.g. "Europe/Berlin"
  std::string OSName;
  std::string OSArchitecture;
  std::string CPUModel;
  std::string CPUThreads;
  std::string CPUUsedLoad1;  // as the kernel prints them
  std::string CPUUsedLoad5;
  std::string CPUUsedLoad15;
  std::string MemoryTotal;  // whole MiB
  std::string MemoryUsed;   // total - free: buffers and caches count as used
  std::string MemoryFree;
  std::string MemoryUsedPercent;  // whole percent

  static const RecordFields<SysInfo>& Fields();

  // Fills every field from the host.
  void GetSysInfo();
  // The memory fields from a meminfo file. A file that cannot be read, or
  // that gives no usable MemTotal, leaves all four empty.
  void memory(const std::filesystem::path& meminfo = "/proc/meminfo");
  // The three loads from a loadavg file; the fields it lacks stay empty.
  void cpu(const std::filesystem::path& loadavg = "/proc/loadavg");
};

}  // namespace corvatel
