// The kernel WireGuard links of the networks and their peers.
//
// Every network whose WireGuard section is on gets one link named by the
// section's `interface_name` ("wg" + listen port), carrying the network's
// WireGuard gateway address, listening on the network's port with the
// network's private key, and holding one peer per client. The link
// operations are methods of the service switch `WGConf` (declared with
// LiveWireGuardConf in wireguard_settings.h, defined in wireguard.cpp): they
// consult the switch and the fallback MTU and keep-alive of `WGSettings`.
//
// The kernel links are the whole state: nothing is kept in memory or on
// disk. Links whose names begin with "wgup" belong to the upstream tunnels
// and are never touched here.
//
// Host programs run through Host(), outside the network store's lock, on
// copies. Link, address and peer changes hold HostStateMutex, so a rebuild
// never interleaves with another change of the same link. The network's
// private key reaches `wg` only through a 0600 temporary file; no key is
// placed in an argument vector or a log line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

// One row of the WireGuard client list.
struct WireGuardClientInfo {
  std::string Name;
  std::string Username;
  std::string Network;
  std::string Status;
  std::string KeyStatus;  // "active" with a WireGuard public key, else "none"

  static const RecordFields<WireGuardClientInfo>& Fields();
};

// The summary of the WireGuard service.
struct WireGuardStatus {
  std::string Wireguard;       // installed version of "wireguard"
  std::string WireguardTools;  // installed version of "wireguard-tools"
  bool Enabled = false;        // the service switch
  int64_t NetworkCount = 0;    // networks with WireGuard on
  int64_t ClientCount = 0;     // clients of those networks
  int64_t OnlineCount = 0;     // online WireGuard sessions

  static const RecordFields<WireGuardStatus>& Fields();
};

// The link MTU: the section's own when above 0, else the settings'. 0 means
// no MTU is set.
int64_t EffectiveWireGuardMTU(const NetworkWireGuard& section, const WireGuardSettings& settings);

// The peer keep-alive: the section's own when above 0, else the settings'.
// 0 means no keep-alive is set.
int64_t EffectiveWireGuardKeepAlive(const NetworkWireGuard& section,
                                    const WireGuardSettings& settings);

// "IPV4/32", followed by ",IPV6/128" when the network has IPv6 on and the
// client has an IPv6 address.
std::string PeerAllowedIPs(const Network& nw, const Client& client);

// Every peer of the network's link in one `wg addconf` run, from a 0600
// temporary file: what CommitAddPeer does client by client, for a link that
// was just built and has no peers yet (a disabled client gets none).
// Nothing when the service or the network's WireGuard is off. A peer whose
// key or addresses could not stand in the file goes alone, as CommitAddPeer
// puts it. A network whose link is left off the host (its stored name is
// not its port's, or another network holds the link) gets none: the link
// under that name is not its own. Ok, or how many peers were left out.
Result<void> CommitLinkPeers(const Network& nw);

// The UDP port the link `link` listens on, as `wg` shows it (0 for a link
// that came up without one); nullopt when `wg` cannot tell (no such link).
std::optional<int64_t> LinkListenPort(const std::string& link);

// Why the network's link does not listen on its port: empty when it does
// (or `wg` cannot read the link); else what holds the network's port
// instead ("UDP port 51820 is held by Host program NAME (udp 51820)"), or
// that nothing does, and the port the link has.
std::string ListenPortProblem(const NetworkWireGuard& section);

// Gives the network's link its port again (it came up while another
// program held the port): nothing for a link left off the host, or while
// the port is still held.
Result<void> RestoreListenPort(const Network& nw);

// Removes every WireGuard link on the host (made by the panel or not) whose
// name does not begin with "wgup", but those of `keep`. Silent when `wg` or
// `ip` is missing.
void cleanupAllWireguardInterfaces(const std::set<std::string>& keep = {});

// What a rebuild keeps while a record cannot be read (wireguard_kept_peers.cpp):
// the links that no network of `networks` names (with `keepLinks`: a
// network record cannot be read), and per link the peers
// whose key no client of `networks` has, with their addresses and
// keep-alive as `wg` lists them. Nothing when `wg` is missing.
struct KeptPeer {
  std::string PublicKey;
  std::string AllowedIPs;  // comma-separated, as `wg set` takes them
  std::string KeepAlive;   // seconds, or empty
};
struct KeptWireGuardState {
  std::set<std::string> links;
  std::map<std::string, std::vector<KeptPeer>> peers;  // by link
};
KeptWireGuardState UnownedWireGuardState(const std::map<std::string, Network>& networks, bool keepLinks);
// Sets the kept peers on the link again after its rebuild (logged).
Result<void> RestoreKeptPeers(const std::string& link, const std::vector<KeptPeer>& peers);

// One row per client of every network with WireGuard on, sorted by client
// name in byte order.
std::vector<WireGuardClientInfo> GetAllWireGuardClients();

// Package versions, the switch, the counts and the online sessions.
WireGuardStatus GetWireguardModuleStatus();

}  // namespace corvatel
