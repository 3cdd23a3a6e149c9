// The egress choices of VPN networks: the host's own public IPv4 addresses
// (system upstreams) and the upstream tunnels (WireGuard upstreams).
//
// Holds no state: every call reads the live interfaces and routes again. The
// upstream store is read under its own lock, after the host was read.
#pragma once

#include <vector>

#include "corvatel/host/public_addresses.h"

namespace corvatel {

// GetSystemUpstreams, then one row per upstream tunnel.
std::vector<Upstream> GetAllUpstreams();

}  // namespace corvatel
