// The server address a client's profile names (the `Endpoint` of a
// WireGuard profile, the `remote` of an OpenVPN one).
//
// Reads the host's addresses and the network's rules at every call; keeps
// nothing. Safe to call from any task.
#pragma once

#include <string>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// The refusal of a profile while no server address is known.
inline constexpr char kNoServerAddress[] =
    "The host has no public IPv4 address and the network names no VPN domain: the profile would name no server";

// The network's VPN domain, the system's, else the network's public
// address. While the host has none (its uplink waits for a lease, or has
// IPv6 only), the address the host's rules and servers hold for the
// network: its forwards' destination, its source NAT's (through a system
// upstream), its OpenVPN server's `local`; another link's address is never
// taken. "" when none is known.
std::string ProfileServerHost(const Network& nw);

// Refused with kNoServerAddress when the client's network serves WireGuard
// and ProfileServerHost has nothing to name.
Outcome WireGuardProfileServerKnown(const Client& client);

}  // namespace corvatel
