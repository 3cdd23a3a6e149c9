// One judgement of a network or an upstream against the host it is to run
// on, for every door a record comes through: the API's add and edit, a
// restore (before anything is swapped in), and the start's load, which also
// takes in what the older layout's conversion made. New input that fails
// is refused; a stored network that fails is loaded as stored, reported,
// and its part on the host left off (networks_off_host.h).
//
// A network's subnets must stay clear of the host's own prefixes
// (host_subnets.h), and the links it derives from its ports ("wg" + port,
// "ovpn" + port) must not be devices of the host's own. An upstream's tunnel
// address must lie outside every network's subnet, and its link name must
// not be a host device's.
//
// Reads the host through `ip` at every call, and the network and upstream
// stores under their read locks; takes no other lock.
#pragma once

#include <map>
#include <string>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

// `nw` against the host; `old` is the stored record of an edit (nullptr
// otherwise): a subnet it keeps is not judged again. The subnets are judged
// first. Refused naming the field ("address", "address_ipv6",
// "wireguard.listen_port", "openvpn.port") and the holder.
Outcome JudgeNetworkOnHost(const Network& nw, const Network* old);

// Whether a refusal of JudgeNetworkOnHost is of a subnet the host holds: a
// stored network so refused is left off the host whole, since its link,
// server and routes would all take the host's neighbours from it. (A
// derived name a host device holds keeps only that one device's server
// off.)
bool IsHostSubnetRefusal(const Outcome& judged);

// `record` against the host and the networks of `networks`: its tunnel
// address inside a network's subnet (refused naming "address" and the
// network), its link name held by a host device (refused naming
// "interface_name"). `old` is the stored record of an edit (nullptr
// otherwise): what it keeps is not judged again.
Outcome JudgeUpstreamOnHost(const WgUpstream& record, const WgUpstream* old,
                            const std::map<std::string, Network>& networks);

}  // namespace corvatel
