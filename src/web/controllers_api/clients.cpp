// The client endpoints: list, suggestion, add, read, edit and delete; the
// client's read-outs (WireGuard configuration text and QR code, IKEv2 and
// OpenVPN profiles, a one-time link, the live peer, mark rules and traffic
// classes); its WireGuard keys and OpenVPN certificate; its daily traffic;
// and the list of every client online.
//
// A client named in the path is looked up only under a valid client name
// and read from its own file, so no path parameter reaches the file system
// unchecked. Answers carry the client's API view, never its keys, except on
// the key routes, which exist to show and change them.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/validators.h"
#include "corvatel/networks/client_list_page.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/client_keys.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/server_address.h"
#include "corvatel/otl/otl.h"
#include "corvatel/traffic/traffic_statistics.h"
#include "corvatel/wireguard/online_sessions.h"
#include "web/api_routes.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

constexpr const char* kNameUnchangeable = "Client name cannot be changed";

// One row of the list of clients online, whatever their protocol.
struct ClientOnlineEntry {
  std::string Name;
  std::string Network;
  std::string Protocol;  // "WireGuard", "OpenVPN" or "IKEv2"
  std::string IP;        // inside the VPN
  std::string Endpoint;  // the client's public address
  std::string LatestHandshake;
  std::string Uptime;
  std::string TransferRX;
  std::string TransferTX;

  static const RecordFields<ClientOnlineEntry>& Fields() {
    static const RecordFields<ClientOnlineEntry> fields = {
        Field("name", &ClientOnlineEntry::Name),
        Field("network", &ClientOnlineEntry::Network),
        Field("protocol", &ClientOnlineEntry::Protocol),
        Field("ip", &ClientOnlineEntry::IP),
        Field("endpoint", &ClientOnlineEntry::Endpoint),
        Field("latest_handshake", &ClientOnlineEntry::LatestHandshake, kOmitEmpty),
        Field("uptime", &ClientOnlineEntry::Uptime, kOmitEmpty),
        Field("transfer_rx", &ClientOnlineEntry::TransferRX, kOmitEmpty),
        Field("transfer_tx", &ClientOnlineEntry::TransferTX, kOmitEmpty),
    };
    return fields;
  }
};

Json ViewOf(const Client& client) { return JsonCodec<ClientAPIView>::Encode(client.APIView()); }

Json KeysOf(const ClientWireGuard& keys) { return JsonCodec<ClientWireGuard>::Encode(keys); }

// The client named `name` as the store holds it, so that a read of one
// answers what the list shows (its file may have been damaged since the
// store read it); nullopt for a name outside the client-name rule.
std::optional<Client> StoredClient(const std::string& name) {
  if (!ClientName::FromText(name).IsValid()) return std::nullopt;
  return SNetworks.GetClient(name);
}


// Answers the read-out `readOut` of the client named by the path.
template <class ReadOut>
void AnswerReadOut(Context& c, ReadOut readOut) {
  if (std::optional<Client> client = PathClientOrNotFound(c)) RespondOK(c, readOut(*client));
}

constexpr int64_t kMaxPageLength = 1000;
constexpr size_t kMaxSearchLength = 200;

// The order parameter: column keys separated by ",", each optionally
// followed by ":asc" or ":desc"; at most one entry per column.
Outcome ReadListOrder(const std::string& text, std::vector<ClientListOrder>& order) {
  const Outcome refused = Outcome::Refused(
      kInvalidQueryParameter, "order",
      "Must be column names (name, username, network_name, ipv4, wireguard, openvpn, ikev2, status, bandwidth) "
      "separated by commas, each optionally followed by :asc or :desc");
  if (text.empty()) return Outcome::Done();
  for (std::string_view entry : SplitString(text, ',')) {
    ClientListOrder one;
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view direction = entry.substr(colon + 1);
      if (direction != "asc" && direction != "desc") return refused;
      one.descending = direction == "desc";
      entry = entry.substr(0, colon);
    }
    std::optional<ClientListColumn> column = ClientListColumnOf(entry);
    if (!column || order.size() == kClientListColumns) return refused;
    one.column = *column;
    order.push_back(one);
  }
  return Outcome::Done();
}

// The page the query parameters start, length, search and order ask for;
// nullopt when none is given, for the whole list as callers have always had it.
Outcome ReadListQuery(const Request& request, std::optional<ClientListQuery>& query) {
  const std::string search = request.QueryValue("search");
  const std::string order = request.QueryValue("order");
  const std::string startText = request.QueryValue("start");
  const std::string lengthText = request.QueryValue("length");
  if (search.empty() && order.empty() && startText.empty() && lengthText.empty()) return Outcome::Done();

  ClientListQuery read;
  int64_t start = 0;
  int64_t length = static_cast<int64_t>(read.length);
  if (Outcome o = QueryWholeNumber(request, "start", start); !o.IsDone()) return o;
  if (start < 0) return Outcome::Refused(kInvalidQueryParameter, "start", "Must be 0 or more");
  if (Outcome o = QueryWholeNumber(request, "length", length); !o.IsDone()) return o;
  if (length < 1 || length > kMaxPageLength) {
    return Outcome::Refused(kInvalidQueryParameter, "length", "Must be from 1 to 1000");
  }
  if (search.size() > kMaxSearchLength) {
    return Outcome::Refused(kInvalidQueryParameter, "search", "Must be at most 200 characters");
  }
  if (Outcome o = ReadListOrder(order, read.order); !o.IsDone()) return o;
  read.start = static_cast<size_t>(start);
  read.length = static_cast<size_t>(length);
  read.search = search;
  query = std::move(read);
  return Outcome::Done();
}

void ClientList(Context& c) {
  std::optional<ClientListQuery> query;
  if (AnsweredUnlessDone(c, ReadListQuery(c.request(), query))) return;
  std::vector<ClientAPIView> views;
  for (const Client& client : SNetworks.AllClients()) views.push_back(client.APIView());
  if (!query) {
    RespondOK(c, JsonCodec<std::vector<ClientAPIView>>::Encode(views));
    return;
  }
  const ClientListPage page = PageOfClients(views, *query);
  RespondOK(c, Json{{"total", page.total},
                    {"filtered", page.filtered},
                    {"clients", JsonCodec<std::vector<ClientAPIView>>::Encode(page.rows)}});
}

void ClientSuggested(Context& c) {
  Client suggested;
  suggested.SuggestedData();
  RespondOK(c, Json{{"name", suggested.Name.Text()},
                    {"username", suggested.Username},
                    {"password", suggested.Password}});
}

// A client made or changed from the part of a body that could be read is
// not the client the caller asked for: bodies bind whole or not at all.
// The name, user name and address the body leaves out are chosen by the
// add itself, under the lock that keeps them free.
void ClientAdd(Context& c) {
  Client client;
  client.SuggestedData();
  client.Name = ClientName();
  client.Username.clear();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), client))) return;
  if (AnsweredUnlessDone(c, RefuseNameShadowingRoute("/client/:name", client.Name.Text(), "name"))) return;
  if (AnsweredUnlessDone(c, corvatel::ClientAdd(client))) return;
  std::optional<Client> stored = StoredClient(client.Name.Text());
  if (!stored) return RespondError(c, 404, kClientNotFound);
  RespondOK(c, ViewOf(*stored));
}

// The path names the client that changes: a body naming another one would
// edit that one instead, behind the caller's back.
void ClientEdit(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  const ClientName name = client->Name;
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), *client))) return;
  if (client->Name != name) return RefuseField(c, kNameUnchangeable, "name");
  if (AnsweredUnlessDone(c, corvatel::ClientEdit(*client))) return;
  RespondOK(c, ViewOf(*client));
}

void ClientDelete(Context& c) {
  if (AnsweredUnlessDone(c, corvatel::ClientDelete(c.Param("name")))) return;
  RespondOK(c, "success");
}

void ClientGet(Context& c) {
  AnswerReadOut(c, [](const Client& client) { return ViewOf(client); });
}

// A WireGuard profile of the client, refused while it would name no server.
template <class ReadOut>
void AnswerWireGuardProfile(Context& c, ReadOut readOut) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client || AnsweredUnlessDone(c, WireGuardProfileServerKnown(*client))) return;
  RespondOK(c, readOut(*client));
}

void ClientConfigText(Context& c) {
  AnswerWireGuardProfile(c, [](const Client& client) { return client.GetConfigText(); });
}

void ClientConfigQR(Context& c) {
  AnswerWireGuardProfile(c, [](const Client& client) { return client.GetConfigQR(); });
}

// Making a link is a change to who may connect as the client, hence
// client:write: a holder of it can already set the client's password and
// keys and reads the password in the edit's answer.
void ClientOtl(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  const NewOtl link = OLTs.CreateForClient(*client);
  if (AnsweredUnlessDone(c, link.outcome)) return;
  RespondOK(c, link.key);
}

void ClientDump(Context& c) {
  AnswerReadOut(c, [](const Client& client) {
    return JsonCodec<std::map<std::string, std::string>>::Encode(client.GetWgDump());
  });
}

void ClientFirewallMangleRules(Context& c) {
  AnswerReadOut(c, [](const Client& client) { return client.GetFirewallMangle(); });
}

void ClientTrafficControl(Context& c) {
  AnswerReadOut(c, [](const Client& client) { return client.GetTcClass(); });
}

void ClientIkev2Profile(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  Result<std::string> profile = client->GetIKEv2Profile();
  if (!profile) {
    (void)AnsweredUnlessDone(c, Outcome::Failed(profile.error().message));
    return;
  }
  RespondOK(c, *profile);
}

// The OpenVPN service names its files after clients: a name that cannot be
// a client's is answered as an unknown client before anything else.
void ClientOpenvpnProfile(Context& c) {
  if (!ClientName::FromText(c.Param("name")).IsValid()) return RespondError(c, 404, kClientNotFound);
  AnswerOpenvpnProfile(c);
}

void ClientOpenvpnRegenerate(Context& c) {
  if (AnsweredUnlessDone(c, ClientOpenVpnRegenerate(c.Param("name")))) return;
  RespondOK(c, "Certificate regenerated");
}

void ClientWireguardKeys(Context& c) {
  AnswerReadOut(c, [](const Client& client) {
    return KeysOf(client.WireGuard.value_or(ClientWireGuard{}));
  });
}

void ClientWireguardRegenerateKeys(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  const StoredClientKeys stored = RegenerateClientKeys(std::move(*client));
  if (AnsweredUnlessDone(c, stored.outcome)) return;
  RespondOK(c, KeysOf(stored.keys));
}

void ClientWireguardUpdateKeys(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  ClientWireGuard keys;
  if (AnsweredUnlessDone(c, BindRequestJSON(c.request(), keys))) return;
  const StoredClientKeys stored = ReplaceClientKeys(*client, keys);
  if (AnsweredUnlessDone(c, stored.outcome)) return;
  RespondOK(c, KeysOf(stored.keys));
}

void ClientTrafficStatistics(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  std::optional<int64_t> year = ParseDecimal(c.Param("year"));
  if (!year) return RespondError(c, 400, "Wrong year setting");
  std::optional<int64_t> month = ParseDecimal(c.Param("month"));
  if (!month) return RespondError(c, 400, "Wrong month setting");
  TrafficStatisticsPeriod period;
  period.Account = client->Name.Text();
  period.Year = *year;
  period.Month = *month;
  period.Dir = "clients";
  period.GetStatistics();
  RespondOK(c, JsonCodec<std::vector<TrafficStatistics>>::Encode(period.Statistics));
}

void ClientTrafficAvailable(Context& c) {
  AnswerReadOut(c, [](const Client& client) {
    return JsonCodec<std::vector<TrafficAvailablePeriod>>::Encode(GetAvailablePeriods(client.Name.Text()));
  });
}

// WireGuard rows, then OpenVPN rows, then IKEv2 rows, each in the reader's
// order.
void ClientsOnline(Context& c) {
  PeersOnlineWireguard wireguard;
  wireguard.GetOnlinePeersWireguard();
  PeersOnlineIKEv2 ikev2;
  ikev2.GetOnlinePeersIkev2();
  std::vector<ClientOnlineEntry> rows;
  for (const PeerOnlineWireguard& peer : wireguard.PeersOnlineWireguard) {
    rows.push_back({peer.Name, peer.WgName, "WireGuard", peer.IPv4, peer.Endpoint,
                    peer.LatestHandshake, "", peer.TransferRX, peer.TransferTX});
  }
  for (const OpenVpnOnlinePeer& peer : GetOnlinePeers()) {
    rows.push_back({peer.Name, peer.Network, "OpenVPN", peer.VirtualIP, peer.RealIP, "", peer.ConnectedSince,
                    peer.BytesRx, peer.BytesTx});
  }
  for (const PeerOnlineIKEv2& peer : ikev2.PeersOnlineIKEv2) {
    rows.push_back({peer.Name, peer.WgName, "IKEv2", peer.IPv4, peer.Endpoint, "", peer.Uptime,
                    "", ""});
  }
  RespondOK(c, JsonCodec<std::vector<ClientOnlineEntry>>::Encode(rows));
}

}  // namespace

std::optional<Client> PathClientOrNotFound(Context& c) {
  std::optional<Client> client = StoredClient(c.Param("name"));
  if (client) return client;
  // A client whose file could not be read is held, not missing.
  if (!AnsweredUnlessDone(c, SNetworks.UnlessUnreadableClient(c.Param("name")))) {
    RespondError(c, 404, kClientNotFound);
  }
  return std::nullopt;
}

std::vector<ApiRoute> ClientApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/client",                                 "client:read",   ClientList,                    "clientList"),
      // A suggestion is the first step of creating a client, so it needs the
      // right to create one.
      Guarded("GET",    "/client/suggested",                       "client:write",  ClientSuggested,               "clientSuggested"),
      Guarded("POST",   "/client",                                 "client:write",  ClientAdd,                     "clientAdd"),
      Guarded("GET",    "/client/:name",                           "client:read",   ClientGet,                     "clientGet"),
      Guarded("PUT",    "/client/:name",                           "client:write",  ClientEdit,                    "clientEdit"),
      Guarded("DELETE", "/client/:name",                           "client:delete", ClientDelete,                  "clientDelete"),
      Guarded("GET",    "/client/:name/config/text",               "client:read",   ClientConfigText,              "clientConfigText"),
      Guarded("GET",    "/client/:name/wireguard/profile",         "client:read",   ClientConfigText,              "clientWireguardProfile"),
      Guarded("GET",    "/client/:name/config/qr",                 "client:read",   ClientConfigQR,                "clientConfigQR"),
      Guarded("POST",   "/client/:name/otl",                       "client:write",  ClientOtl,                     "clientOtl"),
      Guarded("GET",    "/client/:name/dump",                      "client:read",   ClientDump,                    "clientDump"),
      Guarded("GET",    "/client/:name/firewall/mangle",           "client:read",   ClientFirewallMangleRules,     "clientFirewallMangle"),
      Guarded("GET",    "/client/:name/traffic_control",           "client:read",   ClientTrafficControl,          "clientTrafficControl"),
      Guarded("GET",    "/client/:name/ikev2/profile",             "client:read",   ClientIkev2Profile,            "clientIkev2Profile"),
      Guarded("GET",    "/client/:name/openvpn/profile",           "client:read",   ClientOpenvpnProfile,          "clientOpenvpnProfile"),
      Guarded("GET",    "/client/:name/wireguard/keys",            "client:read",   ClientWireguardKeys,           "clientWireguardKeys"),
      Guarded("PUT",    "/client/:name/wireguard/regenerate_keys", "client:write",  ClientWireguardRegenerateKeys, "clientWireguardRegenerateKeys"),
      Guarded("PUT",    "/client/:name/wireguard/keys",            "client:write",  ClientWireguardUpdateKeys,     "clientWireguardUpdateKeys"),
      Guarded("PUT",    "/client/:name/openvpn/regenerate",        "client:write",  ClientOpenvpnRegenerate,       "clientOpenvpnRegenerate"),
      Guarded("GET",    "/client/:name/traffic/:year/:month",      "client:read",   ClientTrafficStatistics,       "clientTrafficStatistics"),
      Guarded("GET",    "/client/:name/traffic/available",         "client:read",   ClientTrafficAvailable,        "clientTrafficAvailable"),
      Guarded("GET",    "/client/online",                          "client:read",   ClientsOnline,                 "clientsOnline"),
  };
  // clang-format on
}

}  // namespace corvatel::web
