#include "web/metrics_listener.h"

#include <string>

#include "base/address.h"
#include "config/log.h"
#include "corvatel/logging/metrics.h"

namespace corvatel::web {

namespace {

// Headers a proxy adds when it forwards a request: a proxy on this host
// could otherwise hand the metrics to anyone who reaches it.
bool WasForwarded(const Request& request) {
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (request.headers.contains(std::string(name))) return true;
  }
  return false;
}

}  // namespace

void ServeMetrics(Context& context) {
  if (context.request().path != kMetricsPath) {
    context.String(404, "404 page not found");
  } else if (WasForwarded(context.request())) {
    context.String(403, "403 forbidden");
  } else {
    context.String(200, GenerateInfluxMetrics());
  }
  context.Abort();
}

// The metrics are answered by global middleware, ahead of any route
// lookup, so that no path is redirected for a trailing slash.
Router MetricsRouter() {
  Router router;
  router.Use(ServeMetrics);
  return router;
}

bool CoversMetricsAddress(std::string_view web_ip) {
  auto address = IpAddress::Parse(web_ip);
  if (!address) return false;
  // "::" takes IPv4 as well: the listener's IPv6 socket is not IPv6-only.
  for (std::string_view covering : {std::string_view("0.0.0.0"), std::string_view("::"), kMetricsAddress}) {
    if (*address == *IpAddress::Parse(covering)) return true;
  }
  return false;
}

RouterChoice ConsoleWithMetrics(const Router& console, const Router& metrics) {
  return [&console, &metrics](const Request& request) -> const Router& {
    return request.local_address == kMetricsAddress && request.path == kMetricsPath ? metrics : console;
  };
}

MetricsListener::MetricsListener(int port) : port_(port), router_(MetricsRouter()), server_(router_) {}

void MetricsListener::Run() {
  LogINFO("Start metrics server on " + std::string(kMetricsAddress) + ":" + std::to_string(port_));
  static_cast<void>(server_.Listen(std::string(kMetricsAddress), port_));
}

}  // namespace corvatel::web
