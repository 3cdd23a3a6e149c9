// The server address a client's profile names (the `Endpoint` of a
// WireGuard profile, the `remote` of an OpenVPN one):
// NetworkSettings::ProfileServerHost (declared in networks.h, where the
// OpenVPN profile below this area reaches it) and the refusal while it
// knows none.
//
// Reads the host's addresses and the network's rules at every call; keeps
// nothing. Safe to call from any task.
#pragma once

#include <string>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// Refused with kNoServerAddress when the client's network serves WireGuard
// and its ProfileServerHost has nothing to name.
Outcome WireGuardProfileServerKnown(const Client& client);

}  // namespace corvatel
