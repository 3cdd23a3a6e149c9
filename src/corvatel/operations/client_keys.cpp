#include "corvatel/operations/client_keys.h"

#include <mutex>
#include <optional>

#include "corvatel/host/host_steps.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/operations/wireguard_key_holders.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

constexpr const char* kWireGuardNotEnabled = "WireGuard is not enabled for this client";

StoredClientKeys StoreClientKeys(const std::string& name, const ClientWireGuard& keys);

}  // namespace

StoredClientKeys RegenerateClientKeys(Client client) {
  if (!client.WireGuard) return {Outcome::Refused(kWireGuardNotEnabled), {}};
  client.GetKeys();
  if (client.WireGuard->PrivateKey.empty() || client.WireGuard->PublicKey.empty()) {
    return {Outcome::Failed("WireGuard keys could not be generated"), {}};
  }
  return StoreClientKeys(client.Name.Text(), *client.WireGuard);
}

StoredClientKeys ReplaceClientKeys(const Client& client, const ClientWireGuard& keys) {
  if (!client.WireGuard) return {Outcome::Refused(kWireGuardNotEnabled), {}};
  if (!WGValidKeyFormat(keys.PrivateKey)) {
    return {Outcome::Refused("Private Key format is invalid", "wg_private_key",
                             "Private Key format is invalid (must be 44-char base64)"),
            {}};
  }
  if (!WGValidKeyFormat(keys.PublicKey)) {
    return {Outcome::Refused("Public Key format is invalid", "wg_public_key",
                             "Public Key format is invalid (must be 44-char base64)"),
            {}};
  }
  if (!WGValidKeys(keys.PrivateKey, keys.PublicKey)) {
    return {Outcome::Refused("Public Key does not match Private Key", "wg_public_key"), {}};
  }
  return StoreClientKeys(client.Name.Text(), keys);
}

namespace {

// Only the client's own peer changes: the old key stops being a peer and
// the new one becomes one. Every other peer of the link, and the link
// itself with what hangs on it, stays as it is.
Result<void> SwapPeer(const Client& before, const Client& after) {
  std::optional<Network> nw = SNetworks.GetNetwork(after.NetworkName.Text());
  if (!nw) return Ok();
  HostSteps steps;
  if (before.WireGuard->PublicKey != after.WireGuard->PublicKey) steps.Note(WGConf.CommitRemovePeer(*nw, before));
  steps.Note(WGConf.CommitAddPeer(*nw, after));
  return steps.Answer();
}

// The change lock is held from the read to the live peers: a network's
// apply writes the peers it read when it began, so a pair stored beside a
// running apply was written over by the old one, and a pair applied after
// the lock went raced an apply that began since. The status "OK" says no
// apply runs.
StoredClientKeys StoreClientKeys(const std::string& name, const ClientWireGuard& keys) {
  auto change = LockVpnChangesIfOK();
  if (!change) return {NoVpnChangeTurn(), {}};
  Client client;
  client.Name = ClientName::FromText(name);
  if (!client.Read()) return {Outcome::NotFound(kClientNotFound), {}};
  if (!client.WireGuard) return {Outcome::Refused(kWireGuardNotEnabled), {}};
  // The console's key form names the field so.
  if (Outcome held =
          CheckWireGuardKeyHolder(keys.PublicKey, keys.PrivateKey, WireGuardKeyHolder::Client(name), "wg_public_key");
      !held.IsDone()) {
    return {held, {}};
  }
  const Client before = client;
  client.WireGuard = keys;
  // The client was read just now, under the lock: a store that will not
  // take it back is the server's failure, whatever it says.
  if (Outcome saved = SNetworks.SaveClient(client); !saved.IsDone()) {
    return {Outcome::Failed(saved.message()), {}};
  }
  if (Result<void> applied = SwapPeer(before, client); !applied) {
    return {Outcome::SavedNotApplied("the client keys", applied.error().message), {}};
  }
  return {Outcome::Done(), keys};
}

}  // namespace

}  // namespace corvatel
