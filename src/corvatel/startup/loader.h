// The spine of the process: the loader that prepares the data directory and
// the accounts, the load-and-commit that reads every store and brings the
// host in line with it, and the reload that repeats it on request.
//
// Each step first moves `PanelStatus` to "Loading (<step>)" and its progress
// to the step's place among the run's steps (the loader's and the rows of a
// start, the rows alone of a reload); the end of a load-and-commit sets
// "OK". A failing step logs its own lines and the sequence goes on: nothing
// stops a load half-way but a stop request.
#pragma once

#include <array>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace corvatel {

// The stores' folders under DataDir, created at every start in this order.
inline constexpr std::array<const char*, 16> kDataDirectories = {
    "api_tokens", "groups",  "backups", "clients",   "dns",
    "firewall",   "ikev2",   "networks", "openvpn",  "otl",
    "peering",    "system",  "traffic_logging",      "upstreams",
    "users",      "wireguard",
};

struct LoadStep {
  std::string name;  // the status reads "Loading (" + name + ")"
  bool log = true;   // also written as an INFO line
  std::function<void()> run;
};

// The loader's own steps, before the load-and-commit.
std::vector<LoadStep> LoaderSteps();
// The rows of the load-and-commit, in their fixed order.
std::vector<LoadStep> LoadAndCommitSteps();

// The loader, run as a background task at start.
void Start(std::stop_token stop);

// Reads every store and commits every service; ends with status "OK".
void loadAndCommit(std::stop_token stop = {});

// Starts a reload as a background task, or refuses it without a hint
// ("CORVATEL status not OK", "Reload already in progress"): a reload that
// was not started is no form's fault, and not done either.
Outcome Reload();

// Reload for a caller that holds the change lock (LockVpnChangesIfOK) and
// keeps it until this returns: a restore, whose new stores no change may
// touch before the reload has moved the status away from "OK".
Outcome ReloadWhileChangesLocked();

// Waits until a reload started by Reload() has ended (shutdown and tests).
void WaitForReload();

}  // namespace corvatel
