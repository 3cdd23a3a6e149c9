#include "web/start_web.h"

#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/address.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/log.h"
#include "web/api_routes.h"
#include "web/client_address.h"
#include "web/console_routes.h"
#include "web/controllers_web/pages.h"
#include "web/core/sessions.h"
#include "web/http/server.h"
#include "web/metrics_listener.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/static_routes.h"
#include "web/templates.h"

namespace corvatel {

namespace {

using web::Router;

// Takes SIGINT and SIGTERM (blocked in every thread by main()) on a thread
// of its own and runs `on_stop` for the first one. The wait wakes now and
// then to see whether it is still wanted, so that ending StartWeb for
// another reason does not hang on it.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop)
      : thread_([on_stop = std::move(on_stop)](std::stop_token wanted) {
          sigset_t stop_signals;
          sigemptyset(&stop_signals);
          sigaddset(&stop_signals, SIGINT);
          sigaddset(&stop_signals, SIGTERM);
          const timespec poll{0, 200'000'000};
          while (!wanted.stop_requested()) {
            if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) {
              on_stop();
              return;
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

// Every route of the console listener, in the order the tables must be
// registered: static files (the About page among them), console pages,
// then the REST API.
void RegisterRoutes(const Router& router) {
  web::RegisterStaticRoutes(router);
  router.GET("/about_us", web::aboutUs);
  web::registerWebRoutes(router);
  web::registerApiRoutes(router);
}

// A WebIP that is no address (a zone suffix counts as none) is replaced in
// memory; the settings file keeps it.
void CheckWebIP() {
  if (IpAddress::Parse(Config.WebIP)) return;
  LogERROR("Wrong WEB console IP: " + Config.WebIP);
  LogINFO("WEB console IP set 0.0.0.0");
  Config.WebIP = "0.0.0.0";
}

// 0 when WebPort is no port a listener can take.
int WebPortNumber() {
  auto port = ParseDecimal(Config.WebPort);
  return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 0;
}

std::string ListenAddressText(const std::string& host, const std::string& port) {
  return (isIPv6Address(host) ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

bool StartWeb() {
  if (auto parsed = web::ParseTemplates(); !parsed) {
    LogERROR("Failed to parse templates: " + parsed.error().message);
    return false;
  }
  // Sessions live in memory only: a fresh table, and its two sweepers,
  // which stop when StartWeb returns.
  TaskGroup session_tasks;
  web::StartConsoleSessions(session_tasks);

  Router router;
  router.Use(web::RequestLogger);
  router.Use(web::Recovery);
  web::TrustedProxies proxies = web::TrustedProxies::Parse(Config.TrustedProxies);
  router.Use(web::Gzip);
  router.Use(web::AuditLog);
  router.Use(web::MaintenanceGate);
  RegisterRoutes(router);

  // Certificate mode (LetsEncrypSSL "yes") comes with its own issue; until
  // then every setting serves plain HTTP on WebIP and WebPort.
  LogINFO("Start WEB console on port " + Config.WebPort);
  CheckWebIP();
  const int port = WebPortNumber();

  Router metrics_router = web::MetricsRouter();
  std::optional<web::MetricsListener> metrics_listener;
  std::jthread metrics_task;
  std::optional<web::HttpServer> console;
  if (web::CoversMetricsAddress(Config.WebIP)) {
    LogINFO("Start metrics server on " + std::string(web::kMetricsAddress) + ":" + std::to_string(port));
    console.emplace(web::ConsoleWithMetrics(router, metrics_router), proxies);
  } else {
    metrics_listener.emplace(port);
    metrics_task = std::jthread([&metrics_listener] { metrics_listener->Run(); });
    console.emplace(router, proxies);
  }

  StopSignals stop_signals([&] {
    console->Stop();
    if (metrics_listener) metrics_listener->Stop();
  });
  Result<void> served = console->Listen(Config.WebIP, port);
  if (metrics_listener) metrics_listener->Stop();
  if (!served.ok()) {
    LogERROR("Cannot start WEB console on " + ListenAddressText(Config.WebIP, Config.WebPort) + ": " +
             served.error().message);
    return false;
  }
  return true;
}

}  // namespace corvatel
