/*
 * Searches for another holder of a key pair in a fixed order: networks with their clients, then
 * clients with unreadable records, then upstreams. The first match becomes the text of a refusal.
 * The holder being checked is passed over by name within its own kind only, so a network and a
 * client of the same name still conflict.
 */
#include "corvatel/operations/wireguard_key_holders.h"

#include <optional>

#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

namespace {

// The first other holder of the key, as the refusal names it.
std::optional<std::string> OtherHolder(const std::string& publicKey, const std::string& privateKey,
                                       const WireGuardKeyHolder& self) {
  // The answer is an owned string, so nothing inside the store is referred to once WithNetworks
  // returns.
  std::optional<std::string> holder = SNetworks.WithNetworks([&](const auto& networks) -> std::optional<std::string> {
    for (const auto& [name, nw] : networks) {
      // An empty public key is compared with nobody; otherwise it would match any record whose own
      // key is empty.
      if (name != self.network && nw.WireGuard && !publicKey.empty() && nw.WireGuard->PublicKey == publicKey) {
        return "network " + name;
      }
      for (const auto& [clientName, client] : nw.Clients) {
        if (clientName != self.client && client.WireGuard && !publicKey.empty() &&
            client.WireGuard->PublicKey == publicKey) {
          return "client " + clientName;
        }
      }
    }
    return std::nullopt;
  });
  if (holder) return holder;
  // A client whose record cannot be read keeps its peer on the link.
  if (auto held = SNetworks.UnreadableHolderOfPublicKey(publicKey)) return *held + ", whose record cannot be read";
  // Without a private key there is nothing to compare upstreams by, so they are not searched.
  if (privateKey.empty()) return std::nullopt;
  for (const WgUpstream& upstream : SWgUpstreams.All()) {
    if (upstream.Name != self.upstream && upstream.PrivateKey == privateKey) return "upstream " + upstream.Name;
  }
  return std::nullopt;
}

}  // namespace

Outcome CheckWireGuardKeyHolder(const std::string& publicKey, const std::string& privateKey,
                                const WireGuardKeyHolder& self, const std::string& field) {
  if (std::optional<std::string> holder = OtherHolder(publicKey, privateKey, self)) {
    // A match on client "anna" reads "Public Key is already used by client anna".
    return Outcome::Refused("Public Key is already used by " + *holder, field);
  }
  return Outcome::Done();
}

}  // namespace corvatel
