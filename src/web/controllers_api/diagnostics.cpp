// The diagnostics log views and the snapshot of the VPN daemons and the
// host. Read-only; failures inside show as texts or empty lists.
#include <cstdint>
#include <string>

#include "base/address.h"
#include "corvatel/diagnostics/diagnostics_info.h"
#include "corvatel/diagnostics/log_views.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Without a readable `lines` query the view shows its default count (0
// asks for it): a count typed wrong still shows the log.
void DiagnosticsLogs(Context& c) {
  const int64_t lines = ParseDecimal(c.request().QueryValue("lines")).value_or(0);
  const auto entries = GetJournalLogs(c.Param("source"), lines);
  RespondOK(c, entries.empty() ? Json::array() : JsonCodec<std::vector<DiagnosticsLogEntry>>::Encode(entries));
}

void DiagnosticsInfoAPI(Context& c) { RespondOK(c, JsonCodec<DiagnosticsInfo>::Encode(GetDiagnosticsInfo())); }

}  // namespace

std::vector<ApiRoute> DiagnosticsApiRoutes() {
  // clang-format off
  return {
      Guarded("GET", "/diagnostics/logs/:source", "diagnostics:read", DiagnosticsLogs,    "diagnosticsLogs"),
      Guarded("GET", "/diagnostics/info",         "diagnostics:read", DiagnosticsInfoAPI, "diagnosticsInfo"),
  };
  // clang-format on
}

}  // namespace corvatel::web
