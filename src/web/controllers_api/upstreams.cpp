// The egress choices of networks, as the network form offers them: the
// host's public addresses and the upstream tunnels.
#include <vector>

#include "corvatel/wireguard/egress.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Answered as null, not [], when the host has no choice to offer.
void UpstreamList(Context& c) {
  std::vector<Upstream> rows = GetAllUpstreams();
  RespondOK(c, rows.empty() ? Json(nullptr) : JsonCodec<std::vector<Upstream>>::Encode(rows));
}

}  // namespace

void RegisterUpstreamHandlers(ApiHandlerTable& table) { table["UpstreamList"] = UpstreamList; }

}  // namespace corvatel::web
