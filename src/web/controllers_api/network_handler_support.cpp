/*
 * Turns the path's name into a stored network or an answered refusal, and a network copy into its
 * JSON answer, which starts with the private key and hides it unless told otherwise.
 */
#include "web/controllers_api/network_handler_support.h"

#include "base/validators.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/operations/network_changes.h"
#include "web/core/auth.h"
#include "web/core/envelope.h"

namespace corvatel::web {

std::optional<Network> PathNetworkOrNotFound(Context& c) {
  const std::string name = c.Param("name");
  std::optional<Network> stored = NetworkName::FromText(name).IsValid() ? SNetworks.GetNetwork(name) : std::nullopt;
  if (stored) return stored;
  // A network whose file could not be read is held, not missing.
  if (!AnsweredUnlessDone(c, SNetworks.UnlessUnreadableNetwork(name))) RespondError(c, 404, kNetworkNotFound);
  // Empty means the refusal is already written, so callers return without responding again.
  return std::nullopt;
}

bool ShowsPrivateKeys(const Context& c) {
  const AuthResult* caller = GetAuth(c);
  // With no auth result, or one not authenticated, the key stays hidden.
  return caller != nullptr && caller->Authenticated && HasPermission("network:write", caller->User);
}

Json NetworkAnswer(Network nw, bool showPrivateKey, bool withProtocols, UpstreamChoices* choices) {
  nw.ClientCount = static_cast<int64_t>(nw.Clients.size());
  if (withProtocols) {
    nw.FillProtocols();
  } else {
    nw.Protocols.reset();
  }
  if (!showPrivateKey && nw.WireGuard) nw.WireGuard->PrivateKey.clear();
  std::optional<UpstreamChoices> own;
  // `own` lives until the return, so a reading made here is still valid when `choices` is used
  // below.
  if (choices == nullptr) choices = &own.emplace();
  nw.UpstreamInUse = choices->UpstreamIP(nw.Upstream);
  return JsonCodec<Network>::Encode(nw);
}

}  // namespace corvatel::web
