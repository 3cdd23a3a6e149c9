// Traffic logging: its settings (the InfluxDB token shown masked), the
// state of rsyslog and telegraf, the apply job (one at a time) and the
// metrics text.
#include <string>

#include "corvatel/logging/metrics.h"
#include "corvatel/logging/traffic_logging.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"
#include "web/core/single_flight.h"

namespace corvatel::web {

namespace {

SingleFlight& Applying() {
  static SingleFlight flight("Monitoring configuration is already being applied");
  return flight;
}

void AnswerSettings(Context& c) {
  RespondOK(c, JsonCodec<TrafficLoggingConfig>::Encode(TLConfig.Get().Masked()));
}

// Re-read first, so that a change of the file on disk is seen.
void Monitoring(Context& c) {
  (void)TLConfig.Read();
  AnswerSettings(c);
}

void MonitoringStatus(Context& c) {
  RsyslogService daemons;
  daemons.Checking();
  RespondOK(c, JsonCodec<RsyslogService>::Encode(daemons));
}

// Keys the body lacks keep their stored values.
void MonitoringEdit(Context& c) {
  (void)TLConfig.Read();
  TrafficLoggingConfig candidate = TLConfig.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), candidate))) return;
  if (AnsweredUnlessDone(c, TLConfig.Edit(candidate))) return;
  AnswerSettings(c);
}

void MonitoringApply(Context& c) {
  // Settings that cannot be read are not applied: the host keeps its
  // logging until the file is mended or restored.
  if (AnsweredUnlessDone(c, TLConfig.Applicable())) return;
  // The job answers nobody: a rule that did not take is logged by Commit.
  Applying().Start(c, [](std::stop_token) {
    (void)TLConfig.Commit();
    return Outcome::Done();
  });
}

void MonitoringApplyStatus(Context& c) { Applying().Status(c); }

void MonitoringMetrics(Context& c) { RespondOK(c, GenerateInfluxMetrics()); }

}  // namespace

std::vector<ApiRoute> MonitoringApiRoutes() {
  // clang-format off
  return {
      Guarded("GET", "/monitoring",              "traffic:read",  Monitoring,            "monitoringGet"),
      Guarded("GET", "/monitoring/status",       "traffic:read",  MonitoringStatus,      "monitoringStatus"),
      Guarded("PUT", "/monitoring",              "traffic:write", SettingsEdit(MonitoringEdit),        "monitoringEdit"),
      Guarded("PUT", "/monitoring/apply",        "traffic:write", MonitoringApply,       kUndocumented),
      Guarded("GET", "/monitoring/apply/status", "traffic:read",  MonitoringApplyStatus, kUndocumented),
      Guarded("GET", "/monitoring/metrics",      "traffic:read",  MonitoringMetrics,     "monitoringMetrics"),
  };
  // clang-format on
}

}  // namespace corvatel::web
