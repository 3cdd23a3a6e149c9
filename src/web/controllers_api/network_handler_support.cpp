#include "web/controllers_api/network_handler_support.h"

#include <map>
#include <vector>

#include "base/validators.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/accounts/permissions.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// The form field a problem is about: the last member of its path
// ("routes[1].destination" gives "destination").
std::string ProblemField(const std::string& path) {
  std::string field = path.substr(path.rfind('.') + 1);
  return field.substr(0, field.find('['));
}

// Answers the first problem in the words of the network operations.
bool RefuseUnsafeTexts(Context& c, const Network& nw) {
  std::vector<TextProblem> problems = CheckNetworkTexts(nw);
  if (problems.empty()) return false;
  const TextProblem& first = problems.front();
  RefuseField(c, first.field + " " + first.reason, ProblemField(first.field));
  return true;
}

}  // namespace

std::optional<Network> PathNetworkOrNotFound(Context& c) {
  const std::string name = c.Param("name");
  std::optional<Network> stored = IsLetterNum(name) ? SNetworks.GetNetwork(name) : std::nullopt;
  if (!stored) RespondError(c, 404, kNetworkNotFound);
  return stored;
}

bool ShowsPrivateKeys(const Context& c) {
  const AuthResult* caller = GetAuth(c);
  return caller != nullptr && caller->Authenticated && HasPermission("network:write", caller->User);
}

Json NetworkAnswer(Network nw, bool showPrivateKey, bool withProtocols) {
  nw.ClientCount = static_cast<int64_t>(nw.Clients.size());
  if (withProtocols) {
    nw.FillProtocols();
  } else {
    nw.Protocols.reset();
  }
  if (!showPrivateKey && nw.WireGuard) nw.WireGuard->PrivateKey.clear();
  return JsonCodec<Network>::Encode(nw);
}

std::optional<NetworkChange> ChangeStoredNetwork(Context& c, const std::string& name,
                                                 const std::function<bool(Network&)>& change) {
  std::unique_lock<std::mutex> changes = LockVpnChanges();
  std::optional<Network> stored = SNetworks.ChangeNetworks([&](std::map<std::string, Network>& networks) {
    std::optional<Network> changed;
    auto it = networks.find(name);
    if (it == networks.end()) {
      RespondError(c, 404, kNetworkNotFound);
      return changed;
    }
    changed = it->second;
    if (!change(*changed) || RefuseUnsafeTexts(c, *changed)) return std::optional<Network>();
    it->second = *changed;
    return changed;
  });
  if (!stored) return std::nullopt;
  stored->Write();
  return NetworkChange{std::move(changes), std::move(*stored)};
}

}  // namespace corvatel::web
