// Networks and peerings: list, read, suggest, create, edit and delete
// networks; a network's clients, free addresses and bandwidth; the live
// read-outs of its WireGuard link, traffic control and protocols; a new
// server key pair and the public key of a private key; its traffic per day
// and the months with traffic; the peerings between networks.
//
// Adding, editing and deleting are the network operations' own: the
// handlers bind the request over the suggestion or over a copy of the
// stored network and answer what the store holds afterwards. The WireGuard
// private key is answered only to callers who may change the network.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/network_changes.h"
#include "corvatel/operations/network_lookups.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/operations/network_traffic.h"
#include "corvatel/traffic/traffic_statistics.h"
#include "web/api_routes.h"
#include "web/controllers_api/api_handlers.h"
#include "web/controllers_api/network_handler_support.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

struct PrivateKeyRequest {
  std::string PrivateKey;

  static const RecordFields<PrivateKeyRequest>& Fields() {
    static const RecordFields<PrivateKeyRequest> fields = {Field("private_key", &PrivateKeyRequest::PrivateKey)};
    return fields;
  }
};

// Binds the body over `nw`, whole or not at all: a request that was not
// understood must not create or change a network. `client_count`,
// `protocols` and `upstream_ip` are derived for answers and never taken
// from a body.
Outcome BindNetworkBody(const Request& request, Network& nw) {
  const std::optional<ClientProtocols> protocols = nw.Protocols;
  const int64_t clientCount = nw.ClientCount;
  const std::string upstreamInUse = nw.UpstreamInUse;
  Outcome bound = BindRequestBody(request, nw);
  nw.Protocols = protocols;
  nw.ClientCount = clientCount;
  nw.UpstreamInUse = upstreamInUse;
  return bound;
}

void AnswerStoredNetwork(Context& c, const std::string& name) {
  std::optional<Network> stored = SNetworks.GetNetwork(name);
  if (!stored) return RespondError(c, 404, kNetworkNotFound);
  RespondOK(c, NetworkAnswer(std::move(*stored), ShowsPrivateKeys(c)));
}

void NetworkList(Context& c) {
  const bool showPrivateKeys = ShowsPrivateKeys(c);
  Json networks = Json::object();
  UpstreamChoices choices;
  for (auto& [name, nw] : SNetworks.GetNetworks()) {
    networks[name] = NetworkAnswer(std::move(nw), showPrivateKeys, /*withProtocols=*/true, &choices);
  }
  RespondOK(c, networks);
}

void NetworkSuggested(Context& c) {
  Network suggested;
  suggested.SuggestedData();
  RespondOK(c, JsonCodec<Network>::Encode(suggested));
}

void NetworkAdd(Context& c) {
  Network nw;
  nw.SuggestedData();
  if (AnsweredUnlessDone(c, BindNetworkBody(c.request(), nw))) return;
  if (AnsweredUnlessDone(c, RefuseNameShadowingRoute("/network/:name", nw.Name.Text(), "name"))) return;
  if (AnsweredUnlessDone(c, corvatel::NetworkAdd(nw))) return;
  AnswerStoredNetwork(c, nw.Name.Text());
}

void NetworkGet(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, NetworkAnswer(std::move(*stored), ShowsPrivateKeys(c)));
  }
}

void NetworkEdit(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  // Port forwards in the body are added to the stored ones (an entry of the
  // same key replaced) rather than standing for the whole map.
  Network edited = *stored;
  edited.PortForwards.clear();
  if (AnsweredUnlessDone(c, BindNetworkBody(c.request(), edited))) return;
  std::map<std::string, PortForwarding> forwards = stored->PortForwards;
  for (auto& [key, forward] : edited.PortForwards) forwards.insert_or_assign(key, std::move(forward));
  edited.PortForwards = std::move(forwards);
  // A network's name cannot change: the path names it.
  edited.Name = stored->Name;
  if (AnsweredUnlessDone(c, corvatel::NetworkEdit(edited))) return;
  AnswerStoredNetwork(c, stored->Name.Text());
}

void NetworkDelete(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  if (AnsweredUnlessDone(c, corvatel::NetworkDelete(stored->Name.Text()))) return;
  RespondOK(c, "success");
}

// The client views are made on the copy of the network the look-up gave.
void NetworkClients(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  Json clients = Json::array();
  for (const auto& [name, client] : stored->Clients) {
    clients.push_back(JsonCodec<ClientAPIView>::Encode(client.APIView()));
  }
  RespondOK(c, clients);
}

// The query parameter limit keeps only the lowest addresses: the add page
// offers a few, and a /16 has tens of thousands free. Without it, all.
void NetworkAvailableIPs(Context& c) {
  int64_t limit = 0;
  if (AnsweredUnlessDone(c, QueryWholeNumber(c.request(), "limit", limit))) return;
  const bool limited = !c.request().QueryValue("limit").empty();
  if (limited && limit < 1) return RefuseField(c, kInvalidQueryParameter, "limit", "Must be 1 or more");
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  std::vector<std::string> free = stored->GetAvailableIPs();
  if (limited && free.size() > static_cast<size_t>(limit)) free.resize(static_cast<size_t>(limit));
  RespondOK(c, JsonCodec<std::vector<std::string>>::Encode(free));
}

void NetworkSetBandwidth(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  if (AnsweredUnlessDone(c, corvatel::SetBandwidthForAllClients(stored->Name.Text()))) return;
  RespondOK(c, NetworkAnswer(std::move(*stored), ShowsPrivateKeys(c), /*withProtocols=*/false));
}

void NetworkDump(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<std::map<std::string, std::string>>::Encode(stored->GetWgDump()));
  }
}

void NetworkTrafficControl(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) RespondOK(c, stored->GetTcClass());
}

void NetworkWireguardInfo(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<WireguardInfo>::Encode(stored->GetWireguardInfo()));
  }
}

void NetworkOpenvpnInfo(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<OpenvpnInfo>::Encode(stored->GetOpenvpnInfo()));
  }
}

void NetworkIkev2Info(Context& c) {
  if (std::optional<Network> stored = PathNetworkOrNotFound(c)) {
    RespondOK(c, JsonCodec<Ikev2Info>::Encode(stored->GetIkev2Info()));
  }
}

void NetworkWireguardRegenerateKeys(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  ChangedNetwork changed = RegenerateNetworkKeys(stored->Name.Text());
  if (AnsweredUnlessDone(c, changed.outcome)) return;
  RespondOK(c, NetworkAnswer(std::move(changed.network), ShowsPrivateKeys(c), /*withProtocols=*/false));
}

// Answers the same for any network name: nothing is looked up.
void NetworkWireguardDerivePublicKey(Context& c) {
  PrivateKeyRequest request;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), request))) return;
  if (!WGValidKeyFormat(request.PrivateKey)) {
    return RefuseField(c, "Invalid Private Key format", "wg_private_key",
                       "Invalid Private Key format (must be 44-char base64)");
  }
  const std::string publicKey = WGDerivePublicKey(request.PrivateKey);
  if (publicKey.empty()) return RespondError(c, 400, "Failed to derive public key");
  Json answer = Json::object();
  answer["public_key"] = publicKey;
  RespondOK(c, answer);
}

void NetworkTrafficStatistics(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  const std::optional<int64_t> year = ParseDecimal(c.Param("year"));
  if (!year) return RespondError(c, 400, "Wrong year setting");
  const std::optional<int64_t> month = ParseDecimal(c.Param("month"));
  if (!month) return RespondError(c, 400, "Wrong month setting");
  RespondOK(c, JsonCodec<std::vector<DayTraffic>>::Encode(NetworkTrafficByDate(*stored, *year, *month)));
}

void NetworkTrafficAvailable(Context& c) {
  std::optional<Network> stored = PathNetworkOrNotFound(c);
  if (!stored) return;
  RespondOK(c, JsonCodec<std::vector<TrafficAvailablePeriod>>::Encode(NetworkAvailablePeriods(*stored)));
}

// Every network has a member, those without WireGuard with "error" in both
// fields.
void NetworkOnline(Context& c) {
  Json online = Json::object();
  for (const auto& [name, nw] : SNetworks.GetNetworks()) {
    std::map<std::string, std::string> dump = nw.GetWgDump();
    Json link = Json::object();
    link["public_key"] = dump["public_key"];
    link["port"] = dump["port"];
    online[name] = Json::array();
    online[name].push_back(std::move(link));
  }
  RespondOK(c, online);
}

void PeeringList(Context& c) { RespondOK(c, JsonCodec<std::vector<NetworkPeering>>::Encode(SPeerings.GetPeerings())); }

void PeeringAdd(Context& c) {
  NetworkPeering peering;
  // The peering's refusal has its own words; the field, if any, stays.
  if (Outcome bound = BindRequestBody(c.request(), peering); !bound.IsDone()) {
    if (bound.field().empty()) return RespondError(c, 400, "Invalid request");
    return RefuseField(c, "Invalid request", bound.field(), bound.hint());
  }
  if (AnsweredUnlessDone(c, SPeerings.Add(peering))) return;
  RespondOK(c, "Peering created");
}

// A peering that does not exist is a refusal of the operation (400), not a
// missing path record.
void PeeringDelete(Context& c) {
  if (AnsweredUnlessDone(c, SPeerings.Delete(c.Param("name")))) return;
  RespondOK(c, "Peering deleted");
}

}  // namespace

std::vector<ApiRoute> NetworkApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/network",                                   "network:read",   NetworkList,                     "networkList"),
      // A suggestion is the first step of creating a network, so it needs the
      // right to create one.
      Guarded("GET",    "/network/suggested",                         "network:write",  NetworkSuggested,                "networkSuggested"),
      Guarded("POST",   "/network",                                   "network:write",  NetworkAdd,                      "networkAdd"),
      Guarded("GET",    "/network/:name",                             "network:read",   NetworkGet,                      "networkGet"),
      Guarded("PUT",    "/network/:name",                             "network:write",  NetworkEdit,                     "networkEdit"),
      Guarded("DELETE", "/network/:name",                             "network:delete", NetworkDelete,                   "networkDelete"),
      Guarded("GET",    "/network/:name/client",                      "network:read",   NetworkClients,                  "networkClients"),
      Guarded("GET",    "/network/:name/available_ip",                "network:read",   NetworkAvailableIPs,             "networkAvailableIPs"),
      Guarded("PUT",    "/network/:name/set_bandwidth",               "network:write",  NetworkSetBandwidth,             "networkSetBandwidth"),
      Guarded("GET",    "/network/:name/dump",                        "network:read",   NetworkDump,                     "networkDump"),
      Guarded("GET",    "/network/:name/traffic_control",             "network:read",   NetworkTrafficControl,           "networkTrafficControl"),
      Guarded("GET",    "/network/:name/wireguard/info",              "network:read",   NetworkWireguardInfo,            "networkWireguardInfo"),
      Guarded("PUT",    "/network/:name/wireguard/regenerate_keys",   "network:write",  NetworkWireguardRegenerateKeys,  "networkWireguardRegenerateKeys"),
      Guarded("POST",   "/network/:name/wireguard/derive_public_key", "network:write",  NetworkWireguardDerivePublicKey, "networkWireguardDerivePublicKey"),
      Guarded("GET",    "/network/:name/openvpn/info",                "network:read",   NetworkOpenvpnInfo,              "networkOpenvpnInfo"),
      Guarded("GET",    "/network/:name/ikev2/info",                  "network:read",   NetworkIkev2Info,                "networkIkev2Info"),
      Guarded("GET",    "/network/:name/traffic/available",           "network:read",   NetworkTrafficAvailable,         "networkTrafficAvailable"),
      Guarded("GET",    "/network/:name/traffic/:year/:month",        "network:read",   NetworkTrafficStatistics,        "networkTrafficStatistics"),
      Guarded("GET",    "/network/online",                            "network:read",   NetworkOnline,                   "networkOnline"),
  };
  // clang-format on
}

std::vector<ApiRoute> PeeringApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/peering",       "peering:read",   PeeringList,   "peeringList"),
      Guarded("POST",   "/peering",       "peering:write",  SettingsEdit(PeeringAdd),    "peeringAdd"),
      Guarded("DELETE", "/peering/:name", "peering:delete", SettingsEdit(PeeringDelete), "peeringDelete"),
  };
  // clang-format on
}

}  // namespace corvatel::web
