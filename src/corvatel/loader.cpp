#include "corvatel/loader.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/record_file.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts.h"
#include "corvatel/api_tokens.h"
#include "corvatel/permissions.h"
#include "corvatel/status.h"
#include "corvatel/system_settings.h"

namespace corvatel {

namespace {

// Runs the steps in order; false when a stop request cut the run short.
bool RunSteps(const std::vector<LoadStep>& steps, std::stop_token stop) {
  for (const auto& step : steps) {
    if (stop.stop_requested()) return false;
    PanelStatus.SetLoading(step.name);
    if (step.log) LogINFO("Loading (" + step.name + ")");
    if (step.run) step.run();
  }
  return true;
}

void CreateDataDirectories() {
  for (const char* dir : kDataDirectories) {
    if (auto made = MakeDirectories(Config.DataDir + dir); !made) {
      LogERROR(made.error().message);
    }
  }
}

// One reload at a time. An atomic flag rather than a mutex: the request that
// takes it is not the task that gives it back.
std::atomic<bool> reloading{false};
std::mutex reload_task_mu;
std::jthread reload_task;  // guarded by reload_task_mu

}  // namespace

std::vector<LoadStep> LoaderSteps() {
  return {
      // Older layouts are moved before the new folders exist.
      {"Data path migration", true, {}},
      {"Creation of system directories", false, CreateDataDirectories},
      {"Permission groups read", true, [] {
         PermGroups.read();
         PermGroups.CreateDefaults();
       }},
      {"Users read", true, [] {
         Users.read();
         Users.CreateDefaultUser();
       }},
      {"API Tokens read", true, [] { ApiTokens.read(); }},
      {"Migration check", true, [] { ApiTokens.MigrateOldApiHashes(); }},
  };
}

std::vector<LoadStep> LoadAndCommitSteps() {
  // Rows whose service is not part of this build yet keep their place and
  // status text, so the order never changes as services arrive.
  return {
      {"SysConf read", true, [] { SysConf.Read(); }},
      {"Users read", true, [] { Users.read(); }},
      {"Permission groups read", true, [] { PermGroups.read(); }},
      {"API Tokens read", true, [] { ApiTokens.read(); }},
      {"WireGuard conf read", true, {}},
      {"OpenVPN conf read", true, {}},
      {"IKEv2 conf read", true, {}},
      {"WG Upstreams read", true, {}},
      {"Networks read", true, {}},
      {"Peering read", true, {}},
      {"Traffic logging conf read", true, {}},
      {"IKEv2 prepare", true, {}},
      {"OTL conf read", true, {}},
      {"DNS conf read", true, {}},
      {"DNS commit", true, {}},
      {"WireGuard commit", true, {}},
      {"WG Upstreams commit", true, {}},
      {"Firewall config read", true, {}},
      {"Firewall commit", true, {}},
      {"Firewall rules read", true, {}},
      {"Firewall flush", true, {}},
      {"Firewall global rules", true, {}},
      {"Per-network firewall chains", true, {}},
      {"Peering commit", true, {}},
      {"IKEv2 start", true, {}},
      {"OpenVPN commit", true, {}},
      {"Traffic control", true, {}},
  };
}

void Start(std::stop_token stop) {
  if (!RunSteps(LoaderSteps(), stop)) return;
  loadAndCommit(stop);
}

void loadAndCommit(std::stop_token stop) {
  LogINFO("Loading all configuration...");
  if (!RunSteps(LoadAndCommitSteps(), stop)) return;
  PanelStatus.SetStatus(kStatusOK);
  LogINFO("All configuration loaded successfully");
}

std::string Reload() {
  if (!PanelStatus.IsOK()) return "CORVATEL status not OK";
  if (reloading.exchange(true)) return "Reload already in progress";
  LogINFO("Reload requested");
  std::lock_guard lock(reload_task_mu);
  if (reload_task.joinable()) reload_task.join();  // the previous one has ended
  reload_task = std::jthread([](std::stop_token stop) {
    struct Release {
      ~Release() { reloading.store(false); }
    } release;
    try {
      loadAndCommit(stop);
    } catch (const std::exception& e) {
      LogERROR(std::string("Reload failed: ") + e.what());
    }
  });
  return "success";
}

void WaitForReload() {
  std::lock_guard lock(reload_task_mu);
  if (reload_task.joinable()) reload_task.join();
}

}  // namespace corvatel
