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

// A body that does not bind is not refused: the keys that fitted stay
// bound over the stored settings.
void MonitoringEdit(Context& c) {
  (void)TLConfig.Read();
  TrafficLoggingConfig candidate = TLConfig.Get();
  (void)BindByContentType(c.request(), candidate);
  if (AnsweredUnlessDone(c, TLConfig.Edit(candidate))) return;
  AnswerSettings(c);
}

void MonitoringApply(Context& c) {
  Applying().Start(c, [](std::stop_token) { TLConfig.Commit(); });
}

void MonitoringApplyStatus(Context& c) { Applying().Status(c); }

void MonitoringMetrics(Context& c) { RespondOK(c, GenerateInfluxMetrics()); }

}  // namespace

void RegisterMonitoringHandlers(ApiHandlerTable& table) {
  table["Monitoring"] = Monitoring;
  table["MonitoringStatus"] = MonitoringStatus;
  table["MonitoringEdit"] = MonitoringEdit;
  table["MonitoringApply"] = MonitoringApply;
  table["MonitoringApplyStatus"] = MonitoringApplyStatus;
  table["MonitoringMetrics"] = MonitoringMetrics;
}

}  // namespace corvatel::web
