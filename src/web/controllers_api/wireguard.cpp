// The WireGuard service: its packages and summary, the service switch, the
// values networks inherit (MTU, keep-alive, the profiles' AllowedIPs), the
// online sessions and the clients of WireGuard networks.
//
// The two edits bind the body over a copy of the live record, so keys the
// body lacks keep their live values. Either edit rebuilds every WireGuard
// link before it answers.
#include <string>
#include <vector>

#include "corvatel/wireguard/online_sessions.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

void WireguardInfo(Context& c) {
  WireguardService packages;
  packages.CheckingInstalledPackages();
  RespondOK(c, JsonCodec<WireguardService>::Encode(packages));
}

void WireguardStatus(Context& c) { RespondOK(c, JsonCodec<WireGuardStatus>::Encode(GetWireguardModuleStatus())); }

void WireguardConfig(Context& c) { RespondOK(c, JsonCodec<WireGuardConf>::Encode(WGConf.Get())); }

// The body over a copy of the live record, the edit, then the live record
// as it now stands.
template <class R>
void EditLive(Context& c, auto& live) {
  R candidate = live.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  if (AnsweredUnlessDone(c, live.Edit(candidate))) return;
  RespondOK(c, JsonCodec<R>::Encode(live.Get()));
}

void WireguardEdit(Context& c) { EditLive<WireGuardConf>(c, WGConf); }

void WireguardSettings(Context& c) { RespondOK(c, JsonCodec<WireGuardSettings>::Encode(WGSettings.Get())); }

void WireguardSettingsEdit(Context& c) { EditLive<WireGuardSettings>(c, WGSettings); }

void WireguardSettingsDefault(Context& c) {
  if (AnsweredUnlessDone(c, WGSettings.RestoreDefaults())) return;
  RespondOK(c, JsonCodec<WireGuardSettings>::Encode(WGSettings.Get()));
}

void WireguardOnline(Context& c) {
  PeersOnlineWireguard online;
  online.GetOnlinePeersWireguard();
  RespondOK(c, JsonCodec<std::vector<PeerOnlineWireguard>>::Encode(online.PeersOnlineWireguard));
}

// Answered as null, not [], when no WireGuard network has a client.
void WireguardClients(Context& c) {
  std::vector<WireGuardClientInfo> rows = GetAllWireGuardClients();
  RespondOK(c, rows.empty() ? Json(nullptr) : JsonCodec<std::vector<WireGuardClientInfo>>::Encode(rows));
}

}  // namespace

std::vector<ApiRoute> WireguardApiRoutes() {
  // clang-format off
  return {
      Guarded("GET", "/wireguard/info",             "wireguard:read",  WireguardInfo,            "wireguardInfo"),
      Guarded("GET", "/wireguard/status",           "wireguard:read",  WireguardStatus,          "wireguardStatus"),
      Guarded("GET", "/wireguard/config",           "wireguard:read",  WireguardConfig,          "wireguardConfig"),
      Guarded("PUT", "/wireguard",                  "wireguard:write", SettingsEdit(WireguardEdit),            "wireguardEdit"),
      Guarded("GET", "/wireguard/settings",         "wireguard:read",  WireguardSettings,        "wireguardSettings"),
      Guarded("PUT", "/wireguard/settings",         "wireguard:write", SettingsEdit(WireguardSettingsEdit),    "wireguardSettingsEdit"),
      Guarded("PUT", "/wireguard/settings/default", "wireguard:write", SettingsEdit(WireguardSettingsDefault), "wireguardSettingsDefault"),
      Guarded("GET", "/wireguard/online",           "wireguard:read",  WireguardOnline,          "wireguardOnline"),
      Guarded("GET", "/wireguard/clients",          "wireguard:read",  WireguardClients,         "wireguardClients"),
  };
  // clang-format on
}

}  // namespace corvatel::web
