// The diagnostics log views and the snapshot of the VPN daemons and the
// host. Read-only; failures inside show as texts or empty lists.
#include <cstdint>
#include <string>

#include "corvatel/diagnostics/diagnostics_info.h"
#include "corvatel/diagnostics/log_views.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// Without a `lines` query the view shows its default count (0 asks for it).
void DiagnosticsLogs(Context& c) {
  int64_t lines = 0;
  if (AnsweredUnlessDone(c, QueryWholeNumber(c.request(), "lines", lines))) return;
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
