// Per-client bandwidth limits, enforced with HTB through `tc`.
//
// Owns the numbering of the traffic marks for the whole system (a client's
// mark, 1 to 16383, plus one of four direction offsets), the process-wide
// shaping holder `TC` with the devices of the default routes, the choice of
// the devices a client's traffic is shaped on, and every `tc` command that
// changes the host: one HTB root "1:" per shaped device, and per limited
// client and direction one class "1:" + mark in hexadecimal with an `fw`
// filter whose handle is the same mark in decimal.
//
// Locking: the two device names are guarded by the holder's own mutex and
// copied out under it; networks are copied out of the store under its read
// lock; the `tc` commands run on those copies under HostStateMutex, as one
// `tc -batch` run per operation. Nothing is returned to callers: failures are
// logged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvatel/clients.h"
#include "corvatel/networks.h"

namespace corvatel {

// The direction offsets added to a client's mark. The mangle rules of the
// network chains set these packet marks, the tc filters match them and the
// traffic counters count through them.
inline constexpr int64_t kUploadIPv4MarkOffset = 0x0000;
inline constexpr int64_t kUploadIPv6MarkOffset = 0x4000;
inline constexpr int64_t kDownloadIPv4MarkOffset = 0x8000;
inline constexpr int64_t kDownloadIPv6MarkOffset = 0xc000;
// 0xc000 + 16383 = 0xffff, the largest minor number of an HTB class id.
inline constexpr int64_t kMaxClientMark = 16383;

// offset + the client's mark, as decimal text; a mark text that is no
// decimal number counts as 0.
std::string MangleMark(int64_t offset, std::string_view mangle);

// The class id of a direction's class: "1:" followed by offset + the
// client's mark in lower-case hexadecimal, as `tc` prints it (mark 5,
// download IPv6: "1:c005").
std::string TcClassId(int64_t offset, std::string_view mangle);

// Whether `mangle` is a client mark that may have classes: digits alone, a
// value from 1 to kMaxClientMark. Other marks get none, since their class
// ids would be other clients' (20000 + 0 is 3616 + 0x4000).
bool IsClientMark(std::string_view mangle);

// One planned class and filter of a client.
struct tcRule {
  std::string dev;
  int64_t offset = 0;
  std::string rate;    // Mbit/s, decimal text, used as written
  std::string mangle;  // the client's mark
};

// The devices a client's traffic passes, from its network.
struct ClientInterfaces {
  std::string wgIf;                // the WireGuard interface, when enabled
  std::string ovpnIf;              // the OpenVPN device, when enabled with a port
  std::vector<std::string> gwIfs;  // the gateway devices
  bool ikev2 = false;              // IKEv2 enabled
  std::string upstreamIf;          // the WireGuard upstream's interface
};

// The devices a client's upload classes go on: the WireGuard upstream's
// interface when the network leaves through one, else every gateway device.
std::vector<std::string> UploadDevices(const ClientInterfaces& ifs);
// The devices its download classes go on, in the order they are made: the
// WireGuard interface, the OpenVPN device, and with IKEv2 every gateway
// device (IKEv2 has no device of its own).
std::vector<std::string> DownloadDevices(const ClientInterfaces& ifs);

// One line of `tc -batch` input (the tc arguments of one command).
struct TcCommand {
  std::string line;
  // A removal of something that may already be gone: its failure is never
  // logged.
  bool quiet = false;
};

// The commands of one rule: the class, then its filter.
std::vector<TcCommand> addRule(const tcRule& r);
// The class's new rate.
std::vector<TcCommand> changeRule(const tcRule& r);
// The filter, then the class.
std::vector<TcCommand> deleteRule(const tcRule& r);

// Runs the commands as one `tc -batch` run under HostStateMutex; each
// command's failure is logged as a command of its own would be (DEBUG,
// unless quiet or about something that exists already or is gone). A
// missing `tc` is logged "Package not found: tc" and nothing runs.
void tcExec(const std::vector<TcCommand>& commands);

// Whether a rule's values may reach a `tc` line: a device name, a rate from
// 1 to 10000 and a mark from 1 to kMaxClientMark. Empty when they may, else
// why not.
std::string CheckTcRule(const tcRule& r);

// The devices of `nw` a client of it is shaped on, with `gwIfs` as the
// gateway devices.
ClientInterfaces NetworkInterfaces(const Network& nw, const std::vector<std::string>& gwIfs);

// The classes of `client` on the devices `ifs`, in plan order: upload (0,
// 0x4000) on the upstream interface or else on each gateway device, then
// download (0x8000, 0xc000) on the WireGuard interface, the OpenVPN device
// and, with IKEv2, each gateway device. Nothing when the network has none of
// WireGuard, OpenVPN and IKEv2 on.
std::vector<tcRule> buildRules(const Client& client, const ClientInterfaces& ifs);

class TrafficControl {
 public:
  TrafficControl() = default;
  TrafficControl(const TrafficControl&) = delete;
  TrafficControl& operator=(const TrafficControl&) = delete;

  // Refreshes IPv4Interface and IPv6Interface from the default routes. A
  // missing `ip` leaves both unchanged.
  void GetIpInterfaces();

  // The HTB root of one device; nothing for an empty name.
  void CommitAddInterface(const std::string& ifName);
  // Deletes the root of one device, and with it every class and filter on
  // it; nothing for an empty name.
  void CommitDeleteInterface(const std::string& ifName);
  // The root of every shaped device: the gateway devices, then per network
  // its WireGuard interface, its OpenVPN device and (once per walk) its
  // WireGuard upstream's interface.
  void AddAllInterface();
  void DeleteAllInterface();

  // The class and filter of every rule buildRules plans for the client.
  void CommitAddSpeedLimit(const Client& client);
  void CommitChangeSpeedLimit(const Client& client);
  void CommitDeleteSpeedLimit(const Client& client);
  // CommitAddSpeedLimit for every client whose status is not "disable",
  // moving the status text along client by client; one `tc` run in all.
  void AddAllSpeedLimit();

  // The devices of the client's network; all empty when the store has no
  // network of the client's `network_name`.
  ClientInterfaces collectClientInterfaces(const Client& client) const;
  std::vector<tcRule> buildRules(const Client& client) const;

  // IPv4Interface, then IPv6Interface when set and different.
  std::vector<std::string> GatewayDevices() const;
  std::string IPv4Interface() const;
  std::string IPv6Interface() const;

  // The devices AddAllInterface gives a root, in that order: the gateway
  // devices, then per network (in store order) its WireGuard interface, its
  // OpenVPN device and its WireGuard upstream's interface, the last once per
  // walk. A WireGuard interface may be empty and a device may repeat.
  std::vector<std::string> ShapedDevices() const;

 private:
  mutable std::mutex mu_;
  std::string ipv4_interface_;  // guarded by mu_
  std::string ipv6_interface_;  // guarded by mu_
};

extern TrafficControl TC;

}  // namespace corvatel
