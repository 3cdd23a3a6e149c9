/*
 * Gathers two reports from the host. The package check runs dpkg-query for one table row after
 * another and tallies the answers; the facts come from system calls and from text under /etc and
 * /proc, cut down to single values by the file-local helpers. A source that gives nothing turns
 * into an empty string, a zero or a default-built struct, which callers test for instead of
 * handling errors. The constant tables are the only data shared between calls.
 */
#include "corvatel/host/host_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

// Row order decides both the report order and the order of names in the combined install command.
// The vector is filled during start-up, so static initialisers in other source files must not read
// it.
const std::vector<packageDef> requiredPackages = {
    {"wireguard", "WireGuard kernel module", "VPN Protocols", true},
    {"wireguard-tools", "WireGuard CLI tools (wg)", "VPN Protocols", true},
    {"openvpn", "OpenVPN daemon", "VPN Protocols", true},
    {"easy-rsa", "PKI management for OpenVPN", "VPN Protocols", true},
    {"strongswan", "IKEv2/IPsec daemon (ipsec)", "VPN Protocols", true},
    {"strongswan-pki", "IKEv2 certificate tools (pki)", "VPN Protocols", true},
    {"iproute2", "Network management (ip, tc, sysctl)", "Network & Firewall", true},
    {"iptables", "IPv4/IPv6 firewall (iptables, ip6tables)", "Network & Firewall", true},
    {"ipset", "IP set management for firewall", "Network & Firewall", true},
    {"bind9", "DNS server (named)", "DNS", true},
    {"bind9-utils", "DNS utilities (rndc)", "DNS", true},
    {"rsyslog", "System logging (iptables log)", "Monitoring", true},
    {"telegraf", "Metrics collection (InfluxDB)", "Monitoring", true},
    {"openssl", "SSL/TLS certificate tools", "Security", true},
    {"procps", "Process tools (pgrep)", "System Utilities", true},
    {"uuid-runtime", "UUID generation (uuidgen)", "System Utilities", true},
    {"bash", "Shell for system commands", "System Utilities", true},
    {"grep", "Text search utility", "System Utilities", true},
    {"gawk", "Text processing utility (awk)", "System Utilities", true},
    {"ifupdown2", "Network interface management (Debian)", "Network Configuration", false},
    {"netplan.io", "Network configuration (Ubuntu)", "Network Configuration", false},
};

namespace {

// The trailing blank matters: package names are appended directly.
constexpr std::string_view kInstallCommand = "apt-get install -y ";
constexpr std::string_view kInstalledStatus = "install ok installed";

std::string Text(std::string_view view) { return std::string(view); }

// The whole-number kB value of a meminfo line's text after the colon
// (" 2097152 kB"); 0 when it does not read as one.
uint64_t MeminfoKilobytes(std::string_view value) {
  value = TrimSpace(value);
  // Strips the unit from the right, so "2097152 kB" becomes "2097152".
  while (!value.empty() && (value.back() == 'k' || value.back() == 'B' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  uint64_t kb = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
  // The digits must fill the whole text: "12 34" stops at the blank and gives 0, not 12.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return kb;
}

std::string FirstLineOf(const std::filesystem::path& path) {
  auto content = ReadWholeFile(path);
  if (!content) return "";
  // Without a newline find gives npos, and substr then takes the whole content.
  return std::string(TrimSpace(std::string_view(*content).substr(0, content->find('\n'))));
}

// The zone's name: from TZ when it names one, else the Debian zone file,
// else the zoneinfo file that /etc/localtime links to.
std::string TimezoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    // POSIX allows a leading colon, so ":Europe/Berlin" gives "Europe/Berlin". An absolute path is
    // no zone name and falls through to the files below.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty() && !name.starts_with('/')) return std::string(name);
  }
  if (std::string name = FirstLineOf("/etc/timezone"); !name.empty()) return name;
  std::error_code ec;
  std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  size_t zoneinfo = target.find("zoneinfo/");
  if (ec || zoneinfo == std::string::npos) return "";
  // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
  // "Europe/Berlin".
  return target.substr(zoneinfo + 9);
}

// PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)"), else the
// kernel's system name.
std::string OperatingSystemName(const utsname* uts) {
  if (auto content = ReadWholeFile("/etc/os-release")) {
    for (const std::string& line : SplitString(*content, '\n')) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string_view value = TrimSpace(std::string_view(line).substr(12));
      // The length test keeps a lone quote, which is both front and back, from being taken for a
      // pair; substr would then get a wrapped length.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return std::string(value);
    }
  }
  return uts != nullptr ? uts->sysname : "";
}

std::string CpuModel() {
  auto content = ReadWholeFile("/proc/cpuinfo");
  if (!content) return "";
  for (const std::string& line : SplitString(*content, '\n')) {
    size_t colon = line.find(':');
    // The kernel pads the key with a tab before the colon, hence the trim. The block repeats for
    // each processor, and the first match answers for them all.
    if (colon == std::string::npos || TrimSpace(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return "";
}

}  // namespace

// The table is built on the first call and lives until exit, so the returned reference can be
// kept. The same holds for the two Fields() below.
const RecordFields<PackageInfo>& PackageInfo::Fields() {
  static const RecordFields<PackageInfo> fields = {
      Field("name", &PackageInfo::Name),
      Field("description", &PackageInfo::Description),
      Field("category", &PackageInfo::Category),
      Field("version", &PackageInfo::Version),
      Field("installed", &PackageInfo::Installed),
      Field("required", &PackageInfo::Required),
      Field("install_cmd", &PackageInfo::InstallCmd),
  };
  return fields;
}

const RecordFields<EnvironmentCheck>& EnvironmentCheck::Fields() {
  static const RecordFields<EnvironmentCheck> fields = {
      Field("packages", &EnvironmentCheck::Packages),
      Field("all_installed", &EnvironmentCheck::AllInstalled),
      Field("installed_count", &EnvironmentCheck::InstalledCount),
      Field("total_count", &EnvironmentCheck::TotalCount),
      Field("missing_count", &EnvironmentCheck::MissingCount),
      Field("install_all_cmd", &EnvironmentCheck::InstallAllCmd),
  };
  return fields;
}

const RecordFields<SysInfo>& SysInfo::Fields() {
  static const RecordFields<SysInfo> fields = {
      Field("hostname", &SysInfo::Hostname),
      Field("timezone", &SysInfo::Timezone),
      Field("os_name", &SysInfo::OSName),
      Field("os_architecture", &SysInfo::OSArchitecture),
      Field("cpu_model", &SysInfo::CPUModel),
      Field("cpu_threads", &SysInfo::CPUThreads),
      Field("cpu_used_load1", &SysInfo::CPUUsedLoad1),
      Field("cpu_used_load5", &SysInfo::CPUUsedLoad5),
      Field("cpu_used_load15", &SysInfo::CPUUsedLoad15),
      Field("memory_total", &SysInfo::MemoryTotal),
      Field("memory_used", &SysInfo::MemoryUsed),
      Field("memory_free", &SysInfo::MemoryFree),
      Field("memory_used_percent", &SysInfo::MemoryUsedPercent),
  };
  return fields;
}

InstalledPackage checkPackageInstalled(const std::string& name, ProcessRunner& runner) {
  Result<std::string> dpkg_query = runner.LookPath("dpkg-query");
  if (!dpkg_query) return {};
  ProcessOptions options;
  // Keeps standard error out of the text parsed below.
  options.combine_output = false;
  options.timeout = std::chrono::seconds(30);
  // No shell is involved, so ${Status} and ${Version} reach dpkg-query literally, which fills them
  // in itself.
  Result<ProcessResult> run = runner.Run(*dpkg_query, {"-W", "-f=${Status} ${Version}", name}, options);
  if (!run || !run->Success()) return {};
  std::string_view output = TrimSpace(run->output);
  // A successful exit is not enough: a package removed with its configuration left behind is still
  // listed, as "deinstall ok config-files".
  if (!output.starts_with(kInstalledStatus)) return {};
  std::vector<std::string> pieces = SplitString(output, ' ');
  // Trimming leaves three words when the version is blank; the package still counts as installed,
  // with a placeholder version.
  if (pieces.size() < 4) return {"installed", true};
  // The version is everything after the third blank.
  size_t version_start = pieces[0].size() + pieces[1].size() + pieces[2].size() + 3;
  // For "install ok installed 1.2-3" the offset is 7 + 2 + 9 + 3 = 21, where "1.2-3" begins.
  return {std::string(output.substr(version_start)), true};
}

EnvironmentCheck GetEnvironmentCheck() { return GetEnvironmentCheck(Host().runner()); }

// Queries run one after another on the calling thread, so their times add up.
EnvironmentCheck GetEnvironmentCheck(ProcessRunner& runner) {
  EnvironmentCheck check;
  std::string missing_required;
  for (const packageDef& row : requiredPackages) {
    InstalledPackage found = checkPackageInstalled(Text(row.name), runner);
    // Filled by position: the values must follow the member order of PackageInfo, and two swapped
    // strings would still compile.
    check.Packages.push_back({Text(row.name), Text(row.description), Text(row.category), found.version,
                              found.installed, row.required, Text(kInstallCommand) + Text(row.name)});
    if (found.installed) {
      ++check.InstalledCount;
    } else if (row.required) {
      missing_required += (missing_required.empty() ? "" : " ") + Text(row.name);
    }
  }
  check.TotalCount = static_cast<int64_t>(requiredPackages.size());
  // Optional rows count here but not in AllInstalled: with just ifupdown2 and netplan.io absent,
  // MissingCount is 2, AllInstalled is true and InstallAllCmd stays empty.
  check.MissingCount = check.TotalCount - check.InstalledCount;
  check.AllInstalled = missing_required.empty();
  if (!missing_required.empty()) check.InstallAllCmd = Text(kInstallCommand) + missing_required;
  return check;
}

void SysInfo::GetSysInfo() {
  char host[256] = {};
  // A truncated name may come back unterminated; the zeroed last byte, withheld from the call,
  // ends it.
  if (::gethostname(host, sizeof host - 1) == 0) Hostname = host;
  Timezone = TimezoneName();
  utsname uts{};
  bool have_uts = ::uname(&uts) == 0;
  OSName = OperatingSystemName(have_uts ? &uts : nullptr);
  if (have_uts) OSArchitecture = uts.machine;
  CPUModel = CpuModel();
  // Zero means the count is unknown, and the field is left alone.
  if (unsigned threads = std::thread::hardware_concurrency(); threads > 0) CPUThreads = std::to_string(threads);
  memory();
  cpu();
}

void SysInfo::memory(const std::filesystem::path& meminfo) {
  auto content = ReadWholeFile(meminfo);
  if (!content) return;
  uint64_t total = 0;
  uint64_t free = 0;
  for (const std::string& line : SplitString(*content, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    if (key == "MemTotal") total = MeminfoKilobytes(value);
    if (key == "MemFree") free = MeminfoKilobytes(value);
  }
  // Without a total there is nothing to take a share of.
  if (total == 0 || free > total) return;
  // Each figure is rounded down by itself, so used and free may sum to less than the total: 3072
  // kB with 1536 free gives 3, 1 and 1 MiB, at 50 percent.
  MemoryTotal = std::to_string(total / 1024);
  MemoryFree = std::to_string(free / 1024);
  MemoryUsed = std::to_string((total - free) / 1024);
  MemoryUsedPercent = std::to_string((total - free) * 100 / total);
}

void SysInfo::cpu(const std::filesystem::path& loadavg) {
  auto content = ReadWholeFile(loadavg);
  if (!content) return;
  // Qualified because the member SysInfo::Fields() would otherwise hide the splitting function.
  std::vector<std::string_view> fields = corvatel::Fields(*content);
  std::string* loads[] = {&CPUUsedLoad1, &CPUUsedLoad5, &CPUUsedLoad15};
  for (size_t i = 0; i < 3 && i < fields.size(); ++i) *loads[i] = std::string(fields[i]);
}

}  // namespace corvatel
