// The stored networks that the host itself now holds a part of (a subnet of
// one of its interfaces or routes, taken while the panel was down, or while
// it ran): such a network is loaded as stored and reported, and stays off
// the host, as one whose link name a host device holds. Its link,
// addresses, routes, peers, server and shaping roots would take the host's
// own neighbours from it.
//
// Filled by the load from the one judgement of a network against the host,
// and by the audit's repair of a network the host took while the panel ran;
// an edit that passes that judgement, or the network's delete, takes the
// network back. Guarded by a lock of its own; takes no other lock.
//
// The one gate of every path that writes host objects for a network (its
// chains with their source NAT and forwards, the VPN-subnet set, the
// isolation and peering accepts, policy and upstream routing, shaping,
// peers, servers, IKEv2 pools, the audit's repairs) is OnHost below: a
// network left off gets none of them, and keeps its records, clients and
// changes. Removals pass: what they remove is not there.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

class NetworksOffHost {
 public:
  NetworksOffHost() = default;
  NetworksOffHost(const NetworksOffHost&) = delete;
  NetworksOffHost& operator=(const NetworksOffHost&) = delete;

  // Why the network `name` is left off the host, or nullopt.
  std::optional<std::string> Why(const std::string& name) const;
  // Every network left off, with why.
  std::map<std::string, std::string> All() const;
  // The load's judgement: the networks left off, with why.
  void Replace(std::map<std::string, std::string> networks);
  // The network is left off the host from now on, for `why`.
  void Leave(const std::string& name, const std::string& why);
  // The network goes back onto the host (an edit passed, or it is deleted).
  void Release(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> networks_;  // guarded by mu_
};

extern NetworksOffHost SNetworksOffHost;

// Whether the host objects of the network `name` may be written.
bool OnHost(const std::string& name);
// Ok for a network on the host; for one left off, the error a change that
// would write its host objects answers: "Network NAME is left off the
// host: WHY".
Result<void> UnlessOffHost(const std::string& name);
// The networks of `networks` that are on the host.
std::map<std::string, Network> OnHostOnly(std::map<std::string, Network> networks);
std::vector<NetworkSettings> OnHostOnly(std::vector<NetworkSettings> networks);

}  // namespace corvatel
