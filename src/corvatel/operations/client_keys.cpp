#include "corvatel/operations/client_keys.h"

#include <mutex>

#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

constexpr const char* kWireGuardNotEnabled = "WireGuard is not enabled for this client";

ClientKeysResult StoreClientKeys(const std::string& name, const ClientWireGuard& keys);

}  // namespace

ClientKeysResult RegenerateClientKeys(Client client) {
  if (!client.WireGuard) return {ChangeOutcome::Refused(kWireGuardNotEnabled), {}};
  client.GetKeys();
  if (client.WireGuard->PrivateKey.empty() || client.WireGuard->PublicKey.empty()) {
    return {ChangeOutcome::Failed("WireGuard keys could not be generated"), {}};
  }
  return StoreClientKeys(client.Name, *client.WireGuard);
}

ClientKeysResult ReplaceClientKeys(const Client& client, const ClientWireGuard& keys) {
  if (!client.WireGuard) return {ChangeOutcome::Refused(kWireGuardNotEnabled), {}};
  if (!WGValidKeyFormat(keys.PrivateKey)) {
    return {ChangeOutcome::RefusedField("Private Key format is invalid", "wg_private_key",
                                        "Private Key format is invalid (must be 44-char base64)"),
            {}};
  }
  if (!WGValidKeyFormat(keys.PublicKey)) {
    return {ChangeOutcome::RefusedField("Public Key format is invalid", "wg_public_key",
                                        "Public Key format is invalid (must be 44-char base64)"),
            {}};
  }
  if (!WGValidKeys(keys.PrivateKey, keys.PublicKey)) {
    return {ChangeOutcome::RefusedField("Public Key does not match Private Key", "wg_public_key"), {}};
  }
  return StoreClientKeys(client.Name, keys);
}

namespace {

ClientKeysResult StoreClientKeys(const std::string& name, const ClientWireGuard& keys) {
  {
    std::unique_lock change = LockVpnChanges();
    Client client;
    client.Name = name;
    if (!client.Read()) return {ChangeOutcome::NotFound(kClientNotFound), {}};
    if (!client.WireGuard) return {ChangeOutcome::Refused(kWireGuardNotEnabled), {}};
    client.WireGuard = keys;
    if (std::string saved = SNetworks.SaveClient(client); saved != "success") {
      return {ChangeOutcome::Failed(saved), {}};
    }
  }
  WGConf.Reload();
  return {ChangeOutcome::Done(), keys};
}

}  // namespace

}  // namespace corvatel
