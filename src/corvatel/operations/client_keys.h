// A client's WireGuard key pair replaced: a new pair made by `wg`, or one
// the user sends. The pair goes to the client's entry in the store, its file
// and then the client's live peer: the old key stops being a peer and the
// new one becomes one; every other peer and the link itself stay as they
// are, so no other client's tunnel notices.
//
// Like the client's other changes, a change of the pair needs the status
// "OK" (refused with "The system should be in OK state" while a network's
// apply runs) and holds the change lock (network_operations.h) from the
// read of the client to the live peers: an edit of the same client running
// meanwhile neither loses the pair nor is lost, and no apply writes the
// peers it read before over the new pair. Once the status is OK, the live
// peers are the stored pairs.
#pragma once

#include "base/outcome.h"
#include "corvatel/networks/clients.h"

namespace corvatel {

inline constexpr const char* kClientNotFound = "Client not found";

// How a change of the pair ended, with the pair it left stored.
struct StoredClientKeys {
  Outcome outcome;
  ClientWireGuard keys;  // as stored; empty unless done
};

// `client` as its file holds it. Without `wg` no pair is made, and the
// working keys stay.
StoredClientKeys RegenerateClientKeys(Client client);

// `keys` must be two well-formed keys of one pair.
StoredClientKeys ReplaceClientKeys(const Client& client, const ClientWireGuard& keys);

}  // namespace corvatel
