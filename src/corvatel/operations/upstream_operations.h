// Adding and editing an upstream tunnel with the one check its own store
// cannot make: the tunnel's key pair belongs to no network or client.
#pragma once

#include <string>

#include "base/outcome.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

// WgUpstreamAdd and WgUpstreamEdit, refused first (field `private_key`)
// when another holder has the pair of the record's private key.
Outcome UpstreamAdd(const WgUpstream& record);
Outcome UpstreamEdit(const std::string& name, const WgUpstream& record);

}  // namespace corvatel
