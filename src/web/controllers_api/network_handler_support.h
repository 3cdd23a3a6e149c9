// What the network handlers share: the look-up of the network a path names,
// the network answer, and the change of a stored network that the handlers
// make themselves (port forwards, routes, firewall rules, keys).
//
// Locking: a look-up copies the network out under the store's read lock. A
// change holds the change lock of network_operations.h from the look-up
// until the host is in line, so that it never interleaves with an add,
// edit, delete or client change of the same network, and it changes the
// record under the store's write lock; files are written and host programs
// run on a copy, outside the store's lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/record_codec.h"
#include "corvatel/networks/networks.h"
#include "web/context.h"

namespace corvatel::web {

inline constexpr const char* kNetworkNotFound = "Network not found";

// The stored network the path's `name` names, or a 404 "Network not found"
// answer. A name that breaks the network-name rule is never looked up.
std::optional<Network> PathNetworkOrNotFound(Context& c);

// Whether the caller may see a network's WireGuard private key: only those
// who may change the network see it.
bool ShowsPrivateKeys(const Context& c);

// A network as the API answers it: the record with `client_count` filled,
// `protocols` filled or left out, and the private key blanked unless shown.
Json NetworkAnswer(Network nw, bool showPrivateKey, bool withProtocols = true);

// Changes the stored network `name`. `change` works on a copy of the record
// under the store's write lock; it returns false after answering a refusal
// itself. A changed record whose texts would not be safe on a command line or
// in a daemon's file is refused (400, the field named) and nothing is
// stored. Otherwise the copy replaces the stored network and its files are
// written.
struct NetworkChange {
  std::unique_lock<std::mutex> changes;  // held until the caller has applied
  Network network;                       // as stored after the change
};
std::optional<NetworkChange> ChangeStoredNetwork(Context& c, const std::string& name,
                                                 const std::function<bool(Network&)>& change);

}  // namespace corvatel::web
