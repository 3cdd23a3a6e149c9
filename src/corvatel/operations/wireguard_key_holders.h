// Who holds a WireGuard key pair: a network, a client or an upstream.
//
// A key pair belongs to one holder. Two peers of one key on a link are one
// peer to the kernel: removing the second holder would remove the peer the
// first still uses, and a client holding a network's or an upstream's pair
// could speak as that host.
#pragma once

#include <string>
#include <utility>

#include "base/outcome.h"

namespace corvatel {

// The holder a key is checked for, who may keep its own key; the other
// members stay empty.
struct WireGuardKeyHolder {
  std::string network;
  std::string client;
  std::string upstream;

  static WireGuardKeyHolder Network(std::string name) { return {std::move(name), "", ""}; }
  static WireGuardKeyHolder Client(std::string name) { return {"", std::move(name), ""}; }
  static WireGuardKeyHolder Upstream(std::string name) { return {"", "", std::move(name)}; }
};

// Done when no network, client or upstream other than `self` holds the
// pair of `publicKey` (networks and clients by their public key, upstreams
// by their private key, as an upstream stores its peer's public key beside
// its own private one); else a refusal about `field`.
Outcome CheckWireGuardKeyHolder(const std::string& publicKey, const std::string& privateKey,
                                const WireGuardKeyHolder& self, const std::string& field);

}  // namespace corvatel
