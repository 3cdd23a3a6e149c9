// The OpenVPN endpoints: the installed tools and the status summary, the
// service record with its certificate authority (each part made and removed
// through its own route), the settings every OpenVPN network inherits, the
// online sessions with the route that ends one, the clients of OpenVPN
// networks with their certificate state, and a client's inline profile.
//
// The service record is answered without its two private keys. A body that
// cannot be bound is refused before the operation runs.
#include <string>

#include "base/record_name.h"
#include "base/validators.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

void AnswerConf(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, JsonCodec<OpenVpnConf>::Encode(OpenVPNConf.Get().Public()));
}

void AnswerSettings(Context& c, const Outcome& outcome) {
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, JsonCodec<OpenVpnSettings>::Encode(OpenVPNSettings.Get()));
}

// Answers `operation` called with a copy of the live record that has the
// body bound over it.
template <class Operation>
void AnswerWithBoundConf(Context& c, Operation operation) {
  OpenVpnConf copy = OpenVPNConf.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), copy))) return;
  AnswerConf(c, operation(copy));
}

// A list answer: null when empty.
template <class T>
Json ListOrNull(const std::vector<T>& rows) {
  return rows.empty() ? Json() : JsonCodec<std::vector<T>>::Encode(rows);
}

void OpenvpnInfo(Context& c) {
  OpenVpnService service;
  service.Checking();
  RespondOK(c, JsonCodec<OpenVpnService>::Encode(service));
}

void OpenvpnStatus(Context& c) { RespondOK(c, JsonCodec<OpenVpnStatus>::Encode(GetOpenVpnStatus())); }

void OpenvpnConfig(Context& c) { AnswerConf(c, Outcome::Done()); }

void OpenvpnEdit(Context& c) {
  AnswerWithBoundConf(c, [](const OpenVpnConf& copy) { return OpenVPNConf.Edit(copy); });
}

void OpenvpnGenerateCa(Context& c) {
  AnswerWithBoundConf(c, [](const OpenVpnConf& copy) { return OpenVPNConf.GenCA(copy); });
}

void OpenvpnDeleteCa(Context& c) { AnswerConf(c, OpenVPNConf.DeleteCA()); }

void OpenvpnGenerateServer(Context& c) {
  AnswerWithBoundConf(c, [](const OpenVpnConf& copy) { return OpenVPNConf.GenServerCert(copy); });
}

void OpenvpnDeleteServer(Context& c) { AnswerConf(c, OpenVPNConf.DeleteServerCert()); }

void OpenvpnGenerateDh(Context& c) { AnswerConf(c, OpenVPNConf.GenDH()); }

void OpenvpnGenerateTa(Context& c) { AnswerConf(c, OpenVPNConf.GenTaKey()); }

void OpenvpnSettingsRead(Context& c) { AnswerSettings(c, Outcome::Done()); }

void OpenvpnSettingsEdit(Context& c) {
  OpenVpnSettings copy = OpenVPNSettings.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), copy))) return;
  AnswerSettings(c, OpenVPNSettings.Edit(copy));
}

void OpenvpnSettingsDefault(Context& c) { AnswerSettings(c, OpenVPNSettings.CommitSetDefault()); }

void OpenvpnOnline(Context& c) { RespondOK(c, ListOrNull(GetOnlinePeers())); }

// A client that is not online, or on no OpenVPN network, has no session to
// end: that is done as well. A server that could not be asked, or refused,
// is a failure of the host.
// A name no client can have is refused, as it is for IKEv2, rather than
// answered as a session ended.
void OpenvpnOnlineDelete(Context& c) {
  Result<ClientName> name = ClientName::Parse(c.Param("name"));
  if (!name) {
    AnsweredUnlessDone(c, Outcome::Refused(name.error().message, "name"));
    return;
  }
  if (AnsweredUnlessDone(c, KillClient(name->Text()))) return;
  RespondOK(c, "success");
}

void OpenvpnClients(Context& c) { RespondOK(c, ListOrNull(GetAllClients())); }

void ClientOpenvpnCertStatus(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  RespondOK(c, Json{{"name", client->Name.Text()}, {"cert_status", OpenVPNConf.GetClientCertStatus(client->Name)}});
}

}  // namespace

void AnswerOpenvpnProfile(Context& c) {
  const auto [profile, outcome] = GetClientProfile(ClientName::FromText(c.Param("name")));
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOK(c, Json{{"profile", profile}});
}

std::vector<ApiRoute> OpenvpnApiRoutes() {
  // clang-format off
  return {
      Guarded("GET",    "/client/:name/openvpn/cert_status", "client:read",    ClientOpenvpnCertStatus, kUndocumented),
      Guarded("GET",    "/openvpn/info",                     "openvpn:read",   OpenvpnInfo,             "openvpnInfo"),
      Guarded("GET",    "/openvpn/status",                   "openvpn:read",   OpenvpnStatus,           "openvpnStatus"),
      Guarded("GET",    "/openvpn/config",                   "openvpn:read",   OpenvpnConfig,           "openvpnConfig"),
      Guarded("PUT",    "/openvpn",                          "openvpn:write",  SettingsEdit(OpenvpnEdit),             "openvpnEdit"),
      Guarded("PUT",    "/openvpn/generate_ca",              "openvpn:write",  SettingsEdit(OpenvpnGenerateCa),       "openvpnGenerateCa"),
      Guarded("DELETE", "/openvpn/delete_ca",                "openvpn:delete", SettingsEdit(OpenvpnDeleteCa),         "openvpnDeleteCa"),
      Guarded("PUT",    "/openvpn/generate_server",          "openvpn:write",  SettingsEdit(OpenvpnGenerateServer),   "openvpnGenerateServer"),
      Guarded("DELETE", "/openvpn/delete_server",            "openvpn:delete", SettingsEdit(OpenvpnDeleteServer),     "openvpnDeleteServer"),
      Guarded("PUT",    "/openvpn/generate_dh",              "openvpn:write",  SettingsEdit(OpenvpnGenerateDh),       "openvpnGenerateDh"),
      Guarded("PUT",    "/openvpn/generate_ta",              "openvpn:write",  SettingsEdit(OpenvpnGenerateTa),       "openvpnGenerateTa"),
      Guarded("GET",    "/openvpn/settings",                 "openvpn:read",   OpenvpnSettingsRead,     "openvpnSettings"),
      Guarded("PUT",    "/openvpn/settings",                 "openvpn:write",  SettingsEdit(OpenvpnSettingsEdit),     "openvpnSettingsEdit"),
      Guarded("PUT",    "/openvpn/settings/default",         "openvpn:write",  SettingsEdit(OpenvpnSettingsDefault),  "openvpnSettingsDefault"),
      Guarded("GET",    "/openvpn/online",                   "openvpn:read",   OpenvpnOnline,           "openvpnOnline"),
      Guarded("DELETE", "/openvpn/online/:name",             "openvpn:delete", OpenvpnOnlineDelete,     "openvpnOnlineDelete"),
      Guarded("GET",    "/openvpn/client_profile/:name",     "openvpn:read",   AnswerOpenvpnProfile,    "openvpnClientProfile"),
      Guarded("GET",    "/openvpn/clients",                  "openvpn:read",   OpenvpnClients,          "openvpnClients"),
  };
  // clang-format on
}

}  // namespace corvatel::web
