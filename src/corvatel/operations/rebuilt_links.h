// What a WireGuard reload hands back to the areas above it when it had to
// build a network's link anew (SetRebuiltLinksMender, wireguard_settings.h):
// the device it replaced took the routes of the network's policy tables and
// its shaping root and classes with it.
//
// Runs inside the reload, under HostStateMutex (recursive), as the reload's
// own steps.
#pragma once

#include <vector>

#include "base/result.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// Each network's WireGuard policy routing set up again, then the root and
// classes of every network's WireGuard link in one `tc` run: Ok or the
// first failed step (each logged).
Result<void> MendRebuiltWireGuardLinks(const std::vector<Network>& rebuilt);

}  // namespace corvatel
