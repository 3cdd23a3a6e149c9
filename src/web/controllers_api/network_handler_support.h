// What the network handlers share: the look-up of the network a path names
// and the network answer. A look-up is a copy of the stored network; the
// changes themselves are the operations' (network_operations.h,
// network_changes.h).
#pragma once

#include <optional>

#include "base/record_codec.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/egress.h"
#include "web/context.h"

namespace corvatel::web {

// The stored network the path's `name` names; else the conflict naming its
// file when the store found that unreadable, or a 404 "Network not found"
// answer. A name that breaks the network-name rule is never looked up.
std::optional<Network> PathNetworkOrNotFound(Context& c);

// Whether the caller may see a network's WireGuard private key: only those
// who may change the network see it.
bool ShowsPrivateKeys(const Context& c);

// A network as the API answers it: the record with `client_count` filled,
// `protocols` filled or left out, the private key blanked unless shown, and
// `upstream_ip`, the address its traffic leaves from now (its upstream's,
// or the host's primary one while the host misses that), from `choices`
// when given (one reading of the host for many networks).
Json NetworkAnswer(Network nw, bool showPrivateKey, bool withProtocols = true, UpstreamChoices* choices = nullptr);

}  // namespace corvatel::web
