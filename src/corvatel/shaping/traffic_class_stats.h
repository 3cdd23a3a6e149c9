// Read-only views of the shaping state that traffic_control.h puts into the
// kernel: the HTB classes of one device with their counters, of every shaped
// device, of one network's devices, and the classes of one client found
// through its traffic marks.
//
// Which devices are shaped, the class ids and the direction offsets are
// traffic_control.h's; this file only reads `tc class show` back. Nothing
// here changes the host or reports a failure: a device that cannot be read
// contributes no classes. Locking: the gateway devices are copied from `TC`
// under its mutex and networks out of the store under its read lock; `tc`
// runs on those copies with no lock held, so any number of reads may run
// beside every other operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// One class of one device. Rates are in bytes per second.
struct TcClassInfo {
  std::string Dev;     // the device that was read
  std::string Handle;  // the class id as tc prints it, e.g. "1:8005"
  std::string Parent;  // "root" for a class at the top of the tree
  int64_t Rate = 0;
  int64_t Ceil = 0;
  int64_t Bytes = 0;
  int64_t Packets = 0;
  int64_t Drops = 0;
  int64_t Overlimits = 0;
  int64_t Backlog = 0;  // bytes queued
  int64_t Qlen = 0;     // packets queued

  static const RecordFields<TcClassInfo>& Fields();
};

// One device with its classes; `Classes` is written as [] when empty.
struct TcInterfaceInfo {
  std::string Dev;
  std::vector<TcClassInfo> Classes;

  static const RecordFields<TcInterfaceInfo>& Fields();
};

// One class of one client.
struct TcClientStats {
  std::string Direction;  // "upload" or "download"
  std::string Protocol;   // "ipv4" or "ipv6"
  std::string Dev;
  std::string Handle;
  int64_t Rate = 0;
  int64_t Ceil = 0;
  int64_t Bytes = 0;
  int64_t Packets = 0;
  int64_t Drops = 0;
  int64_t Overlimits = 0;
  int64_t Backlog = 0;

  static const RecordFields<TcClientStats>& Fields();
};

// A rate as tc prints it ("10Mbit", "1.5Kbit", "800bps") in bytes per
// second, truncated toward zero; a text without a leading number is 0, an
// unknown or missing unit counts as bits.
int64_t parseTcRateUnit(std::string_view s);

// The classes of the plain-text `tc -s class show` listing `out` of `dev`,
// in the order listed. Fields that do not parse read as 0.
std::vector<TcClassInfo> parseTcClassText(const std::string& dev, std::string_view out);

// The classes of the listing `out` of `dev` in whichever form tc printed
// it: a JSON list of classes, or else the plain text.
std::vector<TcClassInfo> parseTcClassListing(const std::string& dev, std::string_view out);

// The classes of `dev` as `tc -j -s class show dev DEV` prints them; empty
// for an empty name, a missing `tc` (not logged: the console polls this), a
// failed run or no output.
std::vector<TcClassInfo> GetTcClassesJSON(const std::string& dev);

// Every shaped device once, never an empty name, each with its classes: the
// gateway devices, then per network its WireGuard interface, OpenVPN device
// and WireGuard upstream interface.
std::vector<TcInterfaceInfo> GetAllTcInterfaces();

// The devices of `nw` once each, never an empty name, with their classes:
// its WireGuard upstream's interface or else the gateway devices, then its
// WireGuard interface, then its OpenVPN device.
std::vector<TcInterfaceInfo> GetTcNetworkStats(const Network& nw);

// The classes of `client` found on the devices of its network, in the rows
// upload IPv4, upload IPv6, download IPv4, download IPv6. Empty for a
// client without a valid mark (IsClientMark). The bandwidth values are not
// consulted: a direction without a limit simply finds no class.
std::vector<TcClientStats> GetTcClientStats(const Client& client);

}  // namespace corvatel
