// The system endpoints: status with fresh counters, host facts, reload, the
// system settings (read, edit, reset) and the host package check.
#include <string>

#include "corvatel/host/host_facts.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "corvatel/system/system_settings.h"
#include "web/controllers_api/api_handlers.h"
#include "web/core/binding.h"
#include "web/core/envelope.h"

namespace corvatel::web {

namespace {

void SystemStatus(Context& c) {
  PanelStatus.GetStatus();
  RespondOK(c, JsonCodec<CorvatelRecord>::Encode(PanelStatus.Get()));
}

void SystemInfo(Context& c) {
  SysInfo info;
  info.GetSysInfo();
  RespondOK(c, JsonCodec<SysInfo>::Encode(info));
}

// A reload that was not started is a refusal, and says so by its status:
// a client that looks only at the status must not take it for done.
void SystemReload(Context& c) {
  if (AnsweredUnlessDone(c, Reload())) return;
  RespondOK(c, "success");
}

void SystemConfigRead(Context& c) {
  SysConf.Read();
  RespondOK(c, JsonCodec<SystemConfig>::Encode(SysConf.Get()));
}

void SystemEdit(Context& c) {
  SystemConfig edited = SysConf.Get();
  if (AnsweredUnlessDone(c, BindRequestBody(c.request(), edited))) return;
  if (AnsweredUnlessDone(c, edited.Edit())) return;
  RespondOK(c, JsonCodec<SystemConfig>::Encode(SysConf.Get()));
}

void SystemDefault(Context& c) {
  if (AnsweredUnlessDone(c, SysConf.CommitSetDefault())) return;
  RespondOK(c, JsonCodec<SystemConfig>::Encode(SysConf.Get()));
}

void SystemEnvironment(Context& c) { RespondOK(c, JsonCodec<EnvironmentCheck>::Encode(GetEnvironmentCheck())); }

}  // namespace

std::vector<ApiRoute> SystemApiRoutes() {
  // clang-format off
  return {
      Guarded("GET", "/system/status",         "system_config:read",  SystemStatus,      "systemStatus"),
      Guarded("GET", "/system/info",           "system_config:read",  SystemInfo,        "systemInfo"),
      Guarded("PUT", "/system/reload",         "system_config:write", SystemReload,      "systemReload"),
      Guarded("GET", "/system/config",         "system_config:read",  SystemConfigRead,  "systemConfig"),
      Guarded("PUT", "/system/config",         "system_config:write", SettingsEdit(SystemEdit),        "systemConfigEdit"),
      Guarded("PUT", "/system/config/default", "system_config:write", SettingsEdit(SystemDefault),     "systemConfigDefault"),
      Guarded("GET", "/system/environment",    "system_config:read",  SystemEnvironment, "systemEnvironment"),
  };
  // clang-format on
}

}  // namespace corvatel::web
