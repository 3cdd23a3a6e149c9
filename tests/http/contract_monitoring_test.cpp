// The reference entries of the traffic-logging routes and of the diagnostics
// log views and snapshot held against the running API: every operation
// called with a documented request, its answer checked against the
// documented status and schema.
#include <gtest/gtest.h>

#include "http/api_caller.h"
#include "http/contract.h"

namespace corvatel::testing {
namespace {

using MonitoringContractTest = ContractTest;

TEST_F(MonitoringContractTest, MonitoringAnswersAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("monitoringGet", "/monitoring", 200);
  api.Call("monitoringStatus", "/monitoring/status", 200);
  api.Call("monitoringEdit", "/monitoring", 200,
           Json{{"enabled", true},
                {"enabled_remote_syslog", true},
                {"remote_syslog_server", "192.0.2.50"},
                {"remote_syslog_server_port", 514}});
  api.Call("monitoringEdit", "/monitoring", 400, Json{{"enabled_metrics", true}});
  api.Call("monitoringEdit", "/monitoring", 400, Json{{"remote_syslog_server", ""}});
  api.Call("monitoringGet", "/monitoring", 200);
  api.Call("monitoringMetrics", "/monitoring/metrics", 200);
  api.ExpectEveryOperationCalled({"Monitoring"}, {});
}

TEST_F(MonitoringContractTest, LogViewsAndSnapshotAnswerAsDocumented) {
  ContractCaller& api = *api_;
  api.Call("diagnosticsLogs", "/diagnostics/logs/panel?lines=20", 200);
  api.Call("diagnosticsLogs", "/diagnostics/logs/system", 200);
  // An unknown source is an empty list, not an error; a line count that is
  // no number shows the default count.
  api.Call("diagnosticsLogs", "/diagnostics/logs/nowhere", 200);
  api.Call("diagnosticsLogs", "/diagnostics/logs/panel?lines=many", 200);
  api.Call("diagnosticsInfo", "/diagnostics/info", 200);
  api.ExpectAnswered200({"diagnosticsLogs", "diagnosticsInfo"});
}

}  // namespace
}  // namespace corvatel::testing
