// The prefixes the host already uses, which a network's subnet and an
// upstream's tunnel address must stay clear of: a subnet laid over the
// host's own (its uplink's, say) takes the host's gateway from it, and an
// upstream address inside a network's subnet takes that network's route.
//
// The host's prefixes are read from the kernel at every call (`ip`), so a
// check sees the host as it is: the fixed ranges no network can use
// (loopback, link-local, multicast), the addresses of every interface the
// panel does not own, every route of both families in the main table and
// in every other table but the panel's (through a device, a gateway or
// several hops; a default route excepted), and the upstream tunnels'
// addresses. The panel's own links (the networks' WireGuard links and
// OpenVPN devices, the upstream links, loopback labels) and routing tables
// carry the networks' own prefixes and are passed over, and so are the
// routes its IKEv2 daemon adds in its own table to the networks' clients.
//
// Reads the network and upstream stores under their read locks, one after
// the other; takes no other lock.
#pragma once

#include <map>
#include <string>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

// The network's IPv4 subnet and, with IPv6 on, its IPv6 prefix against the
// host's prefixes; `old` is the stored record of an edit (nullptr on an
// add): a prefix it keeps is not judged again. Refused naming the field
// ("address", "address_ipv6") and the holder.
Outcome CheckSubnetsAgainstHost(const Network& nw, const Network* old);

// The upstream's tunnel address against the subnets of every network of
// `networks`: refused naming "address" and the network.
Outcome CheckUpstreamAddress(const WgUpstream& record, const std::map<std::string, Network>& networks);

}  // namespace corvatel
