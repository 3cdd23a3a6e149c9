#include "corvatel/diagnostics/diagnostics_info.h"

#include <signal.h>

#include <chrono>
#include <map>

#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_servers.h"

namespace corvatel {

namespace {

// A command that does not end in this time holds its request no longer.
constexpr std::chrono::seconds kCommandTimeout{20};

// The combined output of `program args`, trimmed; `missing` when the
// program is not on the search path. The exit status is not looked at.
std::string CommandText(const std::string& program, const std::vector<std::string>& args,
                        const std::string& missing) {
  auto path = Host().Find(program);
  if (!path) return missing;
  return std::string(TrimSpace(Host().TranscriptOf(*path, args, kCommandTimeout)));
}

std::string runCmd(const std::string& program, const std::vector<std::string>& args) {
  return CommandText(program, args, program + " not found");
}

// The pid the file names when that process is alive; "" otherwise.
std::string LivePid(const std::string& pidFile) {
  auto content = ReadWholeFile(pidFile);
  if (!content) return "";
  const std::string pid(TrimSpace(*content));
  if (!IsDigits(pid) || pid.size() > 9 || std::stol(pid) <= 0) return "";
  return ::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 ? pid : "";
}

}  // namespace

const RecordFields<DiagProcessInfo>& DiagProcessInfo::Fields() {
  static const RecordFields<DiagProcessInfo> fields = {
      Field("network", &DiagProcessInfo::Network),
      Field("running", &DiagProcessInfo::Running),
      Field("pid", &DiagProcessInfo::PID),
      Field("port", &DiagProcessInfo::Port),
  };
  return fields;
}

const RecordFields<DiagnosticsInfo>& DiagnosticsInfo::Fields() {
  static const RecordFields<DiagnosticsInfo> fields = {
      Field("openvpn_processes", &DiagnosticsInfo::OpenVPNProcesses),
      Field("ipsec_status_all", &DiagnosticsInfo::IpsecStatusAll),
      Field("wg_show", &DiagnosticsInfo::WgShow),
      Field("disk_usage", &DiagnosticsInfo::DiskUsage),
      Field("memory", &DiagnosticsInfo::Memory),
      Field("uptime", &DiagnosticsInfo::Uptime),
      Field("interfaces", &DiagnosticsInfo::Interfaces),
  };
  return fields;
}

std::vector<DiagProcessInfo> GetOpenVPNProcesses() {
  std::vector<DiagProcessInfo> processes;
  SNetworks.WithNetworks([&](const std::map<std::string, Network>& networks) {
    for (const auto& [name, nw] : networks) {
      if (nw.OpenVPNOn()) processes.push_back({nw.Name.Text(), false, "", OpenVpnPort(nw)});
    }
  });
  // The pid files are read outside the store's lock.
  for (DiagProcessInfo& process : processes) {
    process.PID = LivePid(OpenVpnPidFile(process.Network));
    process.Running = !process.PID.empty();
  }
  return processes;
}

DiagnosticsInfo GetDiagnosticsInfo() {
  DiagnosticsInfo info;
  if (auto processes = GetOpenVPNProcesses(); !processes.empty()) info.OpenVPNProcesses = std::move(processes);
  info.IpsecStatusAll = CommandText("ipsec", {"statusall"}, "ipsec command not found");
  info.WgShow = CommandText("wg", {"show"}, "wg command not found");
  info.DiskUsage = runCmd("df", {"-h", "--output=target,size,used,avail,pcent", "/"});
  info.Memory = runCmd("free", {"-h"});
  info.Uptime = runCmd("uptime", {});
  info.Interfaces = runCmd("ip", {"-br", "addr"});
  return info;
}

}  // namespace corvatel
