#include "web/start_web.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/address.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/operations/network_operations.h"
#include "web/api_routes.h"
#include "web/certificate_mode.h"
#include "web/client_address.h"
#include "web/console_routes.h"
#include "web/controllers_web/pages.h"
#include "web/core/sessions.h"
#include "web/http/descriptor_limit.h"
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
// of its own and runs `on_stop` for the first one. A stop first turns away
// the VPN changes still waiting for their turn (answered 503 like the
// requests the listener refuses), so that the listener's grace goes to the
// one that runs. The wait wakes now and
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

// Why the console does not run: in the log, and on standard error for
// whoever started the panel by hand and watches its terminal, not the log.
void ReportFailedStart(const std::string& reason) {
  LogERROR(reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
}

// Serves `server` on every address and `port` until it stops; false, and a
// report, when it could not listen or failed later.
bool ServeAllAddresses(web::HttpServer& server, int port, const std::function<void()>& listening = {}) {
  Result<void> served = server.Listen("::", port, listening);
  if (served.ok()) return true;
  ReportFailedStart("Cannot start WEB console on [::]:" + std::to_string(port) + ": " + served.error().message);
  return false;
}

// Certificate mode: the console over HTTPS on 443 with the manager's
// certificates, port 80 for challenges and redirects, the metrics on a
// listener of their own (WebIP is not used), and the manager's task. Runs
// until both console listeners have stopped.
bool ServeCertificateMode(const Router& router, const web::TrustedProxies& proxies, int metrics_port,
                          const std::function<void()>& listening) {
  std::shared_ptr<acme::CertificateManager> manager = web::MakeCertificateManager();
  TaskGroup certificate_task;
  certificate_task.Start([manager](std::stop_token stop) { manager->Run(stop); });

  web::MetricsListener metrics_listener(metrics_port);
  std::jthread metrics_task([&metrics_listener] { metrics_listener.Run(); });
  Router challenge_router = web::ChallengeRouter(*manager);
  web::HttpServer https(
      router, proxies, [manager](std::string_view server_name) { return manager->CertificateFor(server_name); },
      [manager](std::string_view server_name) { return manager->ChallengeCertificateFor(server_name); });
  web::HttpServer challenges(challenge_router, proxies);
  StopSignals stop_signals([&] {
    StopVpnChanges();
    https.Stop();
    challenges.Stop();
    metrics_listener.Stop();
  });
  bool challenges_served = true;
  std::jthread challenge_task(
      [&] { challenges_served = ServeAllAddresses(challenges, web::kChallengePort); });
  const bool https_served = ServeAllAddresses(https, web::kHttpsPort, listening);
  // Port 80 only leads to the console; it ends with it. Without port 80
  // the console runs on, from the cache, until its certificate is due.
  challenges.Stop();
  challenge_task.join();
  metrics_listener.Stop();
  return https_served && challenges_served;
}

}  // namespace

bool StartWeb(const std::function<void()>& listening) {
  web::RaiseOpenFileLimit();
  if (auto parsed = web::ParseTemplates(); !parsed) {
    ReportFailedStart("Failed to parse templates: " + parsed.error().message);
    return false;
  }
  // Sessions live in memory only: a fresh table, and its two sweepers,
  // which stop when StartWeb returns.
  TaskGroup session_tasks;
  web::StartConsoleSessions(session_tasks);

  const bool certificate_mode = Config.LetsEncrypSSL == "yes";
  Router router;
  router.Use(web::SecurityHeaders(certificate_mode));
  router.Use(web::RequestLogger);
  router.Use(web::Recovery);
  web::TrustedProxies proxies = web::TrustedProxies::Parse(Config.TrustedProxies);
  router.Use(web::Gzip);
  router.Use(web::AuditLog);
  router.Use(web::MaintenanceGate);
  RegisterRoutes(router);

  LogINFO("Start WEB console on port " + (certificate_mode ? std::to_string(web::kHttpsPort) : Config.WebPort));
  CheckWebIP();
  const int port = WebPortNumber();
  if (certificate_mode) return ServeCertificateMode(router, proxies, port, listening);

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
    StopVpnChanges();
    console->Stop();
    if (metrics_listener) metrics_listener->Stop();
  });
  Result<void> served = console->Listen(Config.WebIP, port, listening);
  if (metrics_listener) metrics_listener->Stop();
  if (!served.ok()) {
    ReportFailedStart("Cannot start WEB console on " + ListenAddressText(Config.WebIP, Config.WebPort) + ": " +
                      served.error().message);
    return false;
  }
  return true;
}

}  // namespace corvatel
