// Per-client bandwidth limits, enforced with HTB through `tc`.
//
// Owns the process-wide shaping holder `TC` with the devices of the default routes, the choice of
// the devices a client's traffic is shaped on, and every `tc` command that
// changes the host: one HTB root "1:" per shaped device, and per limited
// client and direction one class "1:" + mark in hexadecimal with an `fw`
// filter whose handle is the same mark in decimal.
//
// Locking: the two device names are guarded by the holder's own mutex and
// copied out under it; networks are copied out of the store under its read
// lock; the `tc` commands run on those copies under HostStateMutex, as one
// `tc -batch` run per operation. Every change answers Ok or its first
// failed command (logged as well); a failure to add what exists already or
// to remove what is gone is no failure.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "corvatel/networks/client_marks.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// One planned class and filter of a client.
struct tcRule {
  std::string dev;
  int64_t offset = 0;
  std::string rate;    // Mbit/s, decimal text, used as written
  TrafficMark mangle;  // the client's mark
};

// The devices a client's traffic passes, from its network.
struct ClientInterfaces {
  std::string wgIf{};                // the WireGuard interface, when enabled
  std::string ovpnIf{};              // the OpenVPN device, when enabled with a port and not the host's
  std::vector<std::string> gwIfs{};  // the gateway devices
  bool ikev2 = false;                // IKEv2 enabled
  std::string upstreamIf{};          // the WireGuard upstream's interface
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
// missing `tc` is logged "Package not found: tc" and nothing runs. Ok, or
// the first command whose failure was worth a line.
Result<void> tcExec(const std::vector<TcCommand>& commands);

// Whether a rule's values may reach a `tc` line: a device name, a rate from
// 1 to 10000 and a mark from 1 to kMaxClientMark. Empty when they may, else
// why not.
std::string CheckTcRule(const tcRule& r);

// The devices of `nw` a client of it is shaped on, with `gwIfs` as the
// gateway devices. A device of the host's under the network's link name
// (a bridge or veth "wg" + port) is not one of them.
ClientInterfaces NetworkInterfaces(const NetworkSettings& nw, const std::vector<std::string>& gwIfs);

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
  Result<void> CommitAddInterface(const std::string& ifName);
  // Deletes the root of one device, and with it every class and filter on
  // it; nothing for an empty name.
  Result<void> CommitDeleteInterface(const std::string& ifName);
  // The root of every shaped device: the gateway devices, then per network
  // its WireGuard interface, its OpenVPN device and (once per walk) its
  // WireGuard upstream's interface.
  Result<void> AddAllInterface();
  Result<void> DeleteAllInterface();

  // The class and filter of every rule buildRules plans for the client.
  Result<void> CommitAddSpeedLimit(const Client& client);
  Result<void> CommitChangeSpeedLimit(const Client& client);
  Result<void> CommitDeleteSpeedLimit(const Client& client);
  // The classes of `before` removed, then those of `after` added and set to
  // its rates (nothing added for a disabled client), all in one `tc` run.
  Result<void> CommitReplaceSpeedLimit(const Client& before, const Client& after);
  // The same for many clients (pairs of before and after), in one run.
  Result<void> CommitReplaceSpeedLimits(const std::vector<std::pair<Client, Client>>& changes);
  // CommitAddSpeedLimit for every client of `clients` that is not disabled,
  // in one run.
  Result<void> CommitAddSpeedLimits(const std::vector<Client>& clients);
  // The root of every network's WireGuard link and the classes its clients
  // have on it, in one run: what a rebuild of the links took away.
  Result<void> AddWireGuardShaping();
  // CommitAddSpeedLimit for every client whose status is not "disable",
  // moving the status text along client by client; one `tc` run in all.
  Result<void> AddAllSpeedLimit();

  // The classes of the marks `marks` (clients whose record cannot be read)
  // on the shaped devices, as the host holds them, at their rates in whole
  // Mbit/s: what making the devices and roots again would take, for
  // PutBackClasses to add again after the clients that have records.
  std::vector<tcRule> HeldClassesOf(const std::set<int64_t>& marks) const;
  // The class and filter of each of `rules`, in one run.
  Result<void> PutBackClasses(const std::vector<tcRule>& rules);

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
  // kPanelsOwn leaves out a network's device name that a device of the
  // host's holds (a bridge under "wg" + port, a card under "ovpn" + port):
  // its root qdisc is its owner's. That look costs an `ip` per network
  // link, so only the start's roots ask for it.
  enum class Holders { kAny, kPanelsOwn };
  std::vector<std::string> ShapedDevices(Holders holders = Holders::kAny) const;

 private:
  mutable std::mutex mu_;
  std::string ipv4_interface_;  // guarded by mu_
  std::string ipv6_interface_;  // guarded by mu_
};

extern TrafficControl TC;

}  // namespace corvatel
