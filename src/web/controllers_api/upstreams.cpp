// The egress choices of networks, as the network form offers them: the
// host's public addresses and the upstream tunnels; and the WireGuard
// upstreams themselves: list, read, add, edit, delete, connect, disconnect,
// a key pair for the form and the import of a configuration text.
//
// An upstream holds this host's private key and the pre-shared key: both
// are answered only to callers who may change upstreams.
#include <optional>
#include <string>
#include <vector>

#include "corvatel/accounts/permissions.h"
#include "corvatel/operations/upstream_operations.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/wireguard/upstreams.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/auth.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

struct ImportRequest {
  std::string Config;

  static const RecordFields<ImportRequest>& Fields() {
    static const RecordFields<ImportRequest> fields = {Field("config", &ImportRequest::Config)};
    return fields;
  }
};

bool ShowsUpstreamKeys(const Context& c) {
  const AuthResult* caller = GetAuth(c);
  return caller != nullptr && caller->Authenticated && HasPermission("upstream:write", caller->User);
}

template <class R>
Json UpstreamAnswer(R record, bool showKeys) {
  if (!showKeys) {
    record.PrivateKey.clear();
    record.PresharedKey.clear();
  }
  return JsonCodec<R>::Encode(record);
}

// Answered as null, not [], when the host has no choice to offer.
void UpstreamList(Context& c) {
  std::vector<Upstream> rows = GetAllUpstreams();
  RespondOK(c, rows.empty() ? Json(nullptr) : JsonCodec<std::vector<Upstream>>::Encode(rows));
}

// Null when there is no upstream.
void WgUpstreamList(Context& c) {
  const bool showKeys = ShowsUpstreamKeys(c);
  std::vector<WgUpstreamStatus> rows = WgUpstreamGetAllStatuses();
  if (rows.empty()) return RespondOK(c, Json(nullptr));
  Json answer = Json::array();
  for (WgUpstreamStatus& row : rows) answer.push_back(UpstreamAnswer(std::move(row), showKeys));
  RespondOK(c, answer);
}

// Serves both the upstream and its status path.
void WgUpstreamGet(Context& c) {
  std::optional<WgUpstream> stored = SWgUpstreams.Get(c.Param("name"));
  if (!stored) return RespondError(c, 404, kUpstreamNotFound);
  RespondOK(c, UpstreamAnswer(WgUpstreamGetStatus(*stored), ShowsUpstreamKeys(c)));
}

void AnswerStoredUpstream(Context& c, const std::string& name) {
  std::optional<WgUpstream> stored = SWgUpstreams.Get(name);
  if (!stored) return RespondError(c, 404, kUpstreamNotFound);
  RespondOK(c, JsonCodec<WgUpstream>::Encode(*stored));
}

// The link name is the store's: whatever a body says is dropped.
Outcome BindUpstreamBody(const Request& request, WgUpstream& record) {
  Outcome bound = BindRequestJSON(request, record);
  record.InterfaceName.clear();
  return bound;
}

void WgUpstreamAdd(Context& c) {
  WgUpstream record;
  if (AnsweredUnlessDone(c, BindUpstreamBody(c.request(), record))) return;
  if (AnsweredUnlessDone(c, corvatel::UpstreamAdd(record))) return;
  AnswerStoredUpstream(c, record.Name);
}

void WgUpstreamEdit(Context& c) {
  WgUpstream record;
  if (AnsweredUnlessDone(c, BindUpstreamBody(c.request(), record))) return;
  const std::string name = c.Param("name");
  if (AnsweredUnlessDone(c, corvatel::UpstreamEdit(name, record))) return;
  AnswerStoredUpstream(c, name);
}

void WgUpstreamDelete(Context& c) {
  if (AnsweredUnlessDone(c, corvatel::WgUpstreamDelete(c.Param("name")))) return;
  RespondOKNoData(c);
}

// Their refusals carry no field: the path names the upstream, no form does.
void AnswerSwitch(Context& c, const Outcome& outcome) {
  if (outcome.kind() == Outcome::Kind::kRefused) return RespondError(c, 400, outcome.message());
  if (AnsweredUnlessDone(c, outcome)) return;
  RespondOKNoData(c);
}

void WgUpstreamConnect(Context& c) { AnswerSwitch(c, WgUpstreamConnectByName(c.Param("name"))); }

void WgUpstreamDisconnect(Context& c) { AnswerSwitch(c, WgUpstreamDisconnectByName(c.Param("name"))); }

void WgUpstreamGenKeys(Context& c) {
  const WGKeyPair pair = corvatel::WgUpstreamGenKeys();
  if (pair.private_key.empty()) return RespondError(c, 500, "Failed to generate keys (wg not found)");
  Json answer = Json::object();
  answer["private_key"] = pair.private_key;
  answer["public_key"] = pair.public_key;
  RespondOK(c, answer);
}

void WgUpstreamImportConf(Context& c) {
  ImportRequest request;
  if (Outcome bound = BindRequestJSON(c.request(), request); !bound.field().empty()) {
    if (AnsweredUnlessDone(c, bound)) return;
  }
  if (request.Config.empty()) return RespondError(c, 400, "Config text is required");
  RespondOK(c, JsonCodec<WgUpstream>::Encode(ParseWgConf(request.Config)));
}

}  // namespace

std::vector<ApiRoute> UpstreamApiRoutes() {
  // clang-format off
  return {
      // The egress choices of a network: whoever may read networks may read
      // them.
      Guarded("GET",    "/upstream",                     "network:read",    UpstreamList,         "upstreamList"),
      Guarded("GET",    "/upstream/wg",                  "upstream:read",   WgUpstreamList,       "wgUpstreamList"),
      Guarded("POST",   "/upstream/wg",                  "upstream:write",  SettingsEdit(WgUpstreamAdd),        "wgUpstreamAdd"),
      // Hands out a fresh key pair, which only serves creating an upstream.
      Guarded("GET",    "/upstream/wg_genkeys",          "upstream:write",  WgUpstreamGenKeys,    "wgUpstreamGenKeys"),
      Guarded("POST",   "/upstream/wg_import",           "upstream:write",  SettingsEdit(WgUpstreamImportConf), "wgUpstreamImport"),
      Guarded("GET",    "/upstream/wg/:name",            "upstream:read",   WgUpstreamGet,        "wgUpstreamGet"),
      Guarded("PUT",    "/upstream/wg/:name",            "upstream:write",  SettingsEdit(WgUpstreamEdit),       "wgUpstreamEdit"),
      Guarded("DELETE", "/upstream/wg/:name",            "upstream:delete", SettingsEdit(WgUpstreamDelete),     "wgUpstreamDelete"),
      Guarded("PUT",    "/upstream/wg/:name/connect",    "upstream:write",  SettingsEdit(WgUpstreamConnect),    "wgUpstreamConnect"),
      Guarded("PUT",    "/upstream/wg/:name/disconnect", "upstream:write",  SettingsEdit(WgUpstreamDisconnect), "wgUpstreamDisconnect"),
      Guarded("GET",    "/upstream/wg/:name/status",     "upstream:read",   WgUpstreamGet,        "wgUpstreamStatus"),
  };
  // clang-format on
}

}  // namespace corvatel::web
