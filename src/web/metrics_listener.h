// The metrics text for the traffic-logging agent, served at
// http://127.0.0.1:WebPort/metrics (any method, no credentials) with none of
// the console's chain: no request log, compression, audit or maintenance
// gate.
//
// The console's plain listener takes the same port number. When its address
// covers 127.0.0.1 (0.0.0.0, 127.0.0.1 or ::), a second socket on
// 127.0.0.1:WebPort could not be bound beside it, so none is opened: the
// console's own listener hands a request for "/metrics" that reached it on
// 127.0.0.1 to the metrics router, and everything else on that socket stays
// the console's. With any other console address, a listener of its own
// serves 127.0.0.1:WebPort. Either way the agent reads the same URL, and
// nothing else that the console serves changes.
#pragma once

#include <string_view>

#include "web/http/server.h"
#include "web/router.h"

namespace corvatel::web {

inline constexpr std::string_view kMetricsAddress = "127.0.0.1";
inline constexpr std::string_view kMetricsPath = "/metrics";

// Answers "/metrics" with the metrics text (text/plain) and every other
// path with the plain 404 answer, whatever the method. A request that came
// through a proxy (it carries X-Forwarded-For, X-Real-IP or Forwarded) is
// answered 403: the text names networks and clients, and the local agent
// reads it directly.
void ServeMetrics(Context& context);

// A router that serves ServeMetrics alone.
Router MetricsRouter();

// Whether a listener bound to `web_ip` also takes 127.0.0.1 on its port.
bool CoversMetricsAddress(std::string_view web_ip);

// The console listener's choice when it covers the metrics address:
// `metrics` for a request for kMetricsPath that reached kMetricsAddress,
// `console` for all else. Both routers must outlive the listener.
RouterChoice ConsoleWithMetrics(const Router& console, const Router& metrics);

// The metrics listener of its own, on 127.0.0.1 and `port`.
class MetricsListener {
 public:
  explicit MetricsListener(int port);

  // startMetricsServer: logs "Start metrics server on 127.0.0.1:PORT" and
  // serves until Stop(). A listener that cannot listen, or fails later,
  // returns without a word; the console runs on without it.
  void Run();

  // From any thread, before or during Run().
  void Stop() { server_.Stop(); }

 private:
  int port_;
  Router router_;
  HttpServer server_;
};

}  // namespace corvatel::web
