// The egress choices of VPN networks: the host's own public IPv4 addresses
// (system upstreams) and the upstream tunnels (WireGuard upstreams).
//
// Holds no state: every call reads the live interfaces and routes again. The
// upstream store is read under its own lock, after the host was read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvatel/host/public_addresses.h"

namespace corvatel {

// GetSystemUpstreams, then one row per upstream tunnel.
std::vector<Upstream> GetAllUpstreams();

// The egress choices read once, and what they give a network's upstream (its
// `Upstream` text). Each look-up of one network alone reads the host's
// addresses and routes up to four times; the rebuild of every network's
// chains, the DNS access list and the audit ask for every network at once,
// and read the host once for all of them.
class UpstreamChoices {
 public:
  // Reads the host and the upstream store now.
  UpstreamChoices();

  // The address its traffic leaves from: the choice's own while the host
  // offers it, else the host's primary one (a network keeps its choice
  // while its address is missing, and returns to it when it is back).
  std::string UpstreamIP(const std::string& upstream);
  // The address clients reach the server on: behind a tunnel the host's
  // primary one (the tunnel only carries their traffic out), else the
  // upstream's.
  std::string PublicIP(const std::string& upstream);
  bool IsWgUpstream(const std::string& upstream) const;
  // The choice's interface (the tunnel's link for a WireGuard upstream).
  std::string Interface(const std::string& upstream) const;
  // Whether a choice of that name with an address is there: what a
  // network's add and edit accept as a new upstream.
  bool Offers(const std::string& upstream) const;

 private:
  // The choice named `upstream`; none for "" or a name no choice has.
  const Upstream* Entry(const std::string& upstream) const;
  // Read on first need: without a primary row it is looked for among the
  // host's links, away from the VPN networks' subnets.
  const std::string& PrimaryIP();

  std::vector<Upstream> rows_;
  std::optional<std::string> primary_;
};

}  // namespace corvatel
