// The traffic-control diagnostics: the HTB classes with their counters of
// every shaped device, of the devices of the network named in the path, and
// the classes of the client named in the path.
//
// A network or client named in the path is looked up only under a valid
// name, so no path parameter reaches the file system unchecked. Device
// answers are null when no device qualifies (each device's classes an
// array); the client answer is always an array.
#include <optional>
#include <string>
#include <vector>

#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/shaping/traffic_class_stats.h"
#include "web/controllers_api/api_handlers.h"
#include "web/controllers_api/network_handler_support.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

Json DevicesAnswer(const std::vector<TcInterfaceInfo>& interfaces) {
  if (interfaces.empty()) return Json(nullptr);
  return JsonCodec<std::vector<TcInterfaceInfo>>::Encode(interfaces);
}

void DiagnosticsTcAll(Context& c) { RespondOK(c, DevicesAnswer(GetAllTcInterfaces())); }

void DiagnosticsTcNetwork(Context& c) {
  std::optional<Network> nw = PathNetworkOrNotFound(c);
  if (!nw) return;
  RespondOK(c, DevicesAnswer(GetTcNetworkStats(*nw)));
}

void DiagnosticsTcClient(Context& c) {
  std::optional<Client> client = PathClientOrNotFound(c);
  if (!client) return;
  RespondOK(c, JsonCodec<std::vector<TcClientStats>>::Encode(GetTcClientStats(*client)));
}

}  // namespace

std::vector<ApiRoute> TrafficControlDiagnosticsApiRoutes() {
  // clang-format off
  return {
      Guarded("GET", "/diagnostics/tc",               "diagnostics:read", DiagnosticsTcAll,     "diagnosticsTcAll"),
      Guarded("GET", "/diagnostics/tc/network/:name", "diagnostics:read", DiagnosticsTcNetwork, "diagnosticsTcNetwork"),
      Guarded("GET", "/diagnostics/tc/client/:name",  "diagnostics:read", DiagnosticsTcClient,  "diagnosticsTcClient"),
  };
  // clang-format on
}

}  // namespace corvatel::web
