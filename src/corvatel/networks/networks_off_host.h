// The stored networks that the host itself now holds a part of (a subnet of
// one of its interfaces or routes, taken while the panel was down): such a
// network is loaded as stored and reported, and stays off the host, as one
// whose link name a host device holds. Its link, addresses, routes, peers,
// server and shaping roots would take the host's own neighbours from it.
//
// Filled by the load from the one judgement of a network against the host;
// an edit that passes that judgement, or the network's delete, takes the
// network back. Guarded by a lock of its own; takes no other lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  // The network goes back onto the host (an edit passed, or it is deleted).
  void Release(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> networks_;  // guarded by mu_
};

extern NetworksOffHost SNetworksOffHost;

}  // namespace corvatel
