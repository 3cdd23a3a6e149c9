// The host's own listeners for the census of ports (ports.h): every
// listening socket of the host but the panel's own, which the census
// already names by the record they serve or which serve no port a record
// can take: the panel's process (its console), its OpenVPN servers, its
// WireGuard links and upstream links (kernel sockets or wireguard-go's),
// and the daemons whose configuration the panel writes (charon for IKEv2,
// named for DNS).
//
// Reads the kernel's tables, the processes' descriptors and the network
// and upstream stores (under their read locks) at every call.
#pragma once

#include <vector>

#include "corvatel/networks/ports.h"

namespace corvatel {

// What SetCensusHostListeners (networks.h) hands the census.
std::vector<HostListener> HostListenersOfCensus();

}  // namespace corvatel
