// The snapshot of the VPN daemons and the host for the diagnostics pages:
// the OpenVPN server process of each network, strongSwan's full status,
// WireGuard's status and the host's disk, memory, uptime and addresses.
//
// Read-only and built anew on each call. A missing program becomes the
// text "NAME not found" (strongSwan and WireGuard: their own texts), a
// failing one whatever it printed; nothing is reported as an error. The
// process list reads the network store under its read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_codec.h"

namespace corvatel {

struct DiagProcessInfo {
  std::string Network;
  bool Running = false;
  std::string PID;  // set only when running
  int64_t Port = 0;

  static const RecordFields<DiagProcessInfo>& Fields();
};

struct DiagnosticsInfo {
  // Absent (null) when no network has OpenVPN switched on.
  std::optional<std::vector<DiagProcessInfo>> OpenVPNProcesses;
  std::string IpsecStatusAll;
  std::string WgShow;
  std::string DiskUsage;
  std::string Memory;
  std::string Uptime;
  std::string Interfaces;

  static const RecordFields<DiagnosticsInfo>& Fields();
};

DiagnosticsInfo GetDiagnosticsInfo();

// One entry per network with OpenVPN switched on, running when its pid
// file names a live process.
std::vector<DiagProcessInfo> GetOpenVPNProcesses();

}  // namespace corvatel
