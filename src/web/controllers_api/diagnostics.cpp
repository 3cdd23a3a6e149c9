// The diagnostics log views and the snapshot of the VPN daemons and the
// host. Read-only; failures inside show as texts or empty lists.
#include <charconv>
#include <cstdint>
#include <string>

#include "corvatel/diagnostics/diagnostics_info.h"
#include "corvatel/diagnostics/log_views.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

// The `lines` query read as a decimal; anything unreadable is 0, which the
// view reads as its default.
int64_t LinesQuery(Context& c) {
  const std::string text = c.request().QueryValue("lines");
  int64_t lines = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), lines);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return lines;
}

void DiagnosticsLogs(Context& c) {
  const auto entries = GetJournalLogs(c.Param("source"), LinesQuery(c));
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
