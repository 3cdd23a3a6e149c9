#include "corvatel/host_networking/iface_editing.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host_networking/iface_validation.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/network_apply.h"

namespace corvatel {

namespace {

std::mutex preEditMu;
std::string preEditBackup;  // guarded by preEditMu

struct IpRun {
  bool ok = false;
  std::string output;  // trimmed
};

IpRun RunIp(const std::vector<std::string>& args) {
  auto ip = Host().runner().LookPath("ip");
  if (!ip) return {false, "ip command not found"};
  auto run = Host().runner().Run(*ip, args);
  if (!run) return {false, run.error().message};
  std::string output(TrimSpace(run->output));
  if (!run->Success() && output.empty()) output = run->Describe();
  return {run->Success(), output};
}

std::vector<std::string> RouteArgs(const char* verb, const NetRoute& route, bool with_metric) {
  std::vector<std::string> args = {"route", verb, route.Destination};
  if (!route.Gateway.empty()) args.insert(args.end(), {"via", route.Gateway});
  if (!route.Device.empty()) args.insert(args.end(), {"dev", route.Device});
  if (with_metric && route.Metric > 0) args.insert(args.end(), {"metric", std::to_string(route.Metric)});
  return args;
}

IpRun RunLoggedIp(const std::vector<std::string>& args) {
  LogINFO("networking: ip " + JoinWords(args));
  return RunIp(args);
}

// A file that is missing or cannot be read is a state of the host: the
// change is refused, and nothing is written.
NetChange ReadFailure(const Error& error) { return NetChange::Refused("Cannot read interfaces file: " + error.message); }

// Writes the configuration unless that would rewrite lines the records
// cannot hold, or a file ifupdown would not read.
NetChange WriteChecked(const InterfacesConfig& config) {
  if (std::string refusal = EditRefusal(config); !refusal.empty()) return NetChange::Refused(refusal);
  auto written = WriteInterfacesConfig(config);
  if (!written) return NetChange::Failed("Cannot write interfaces file: " + written.error().message);
  return NetChange::Done();
}

NetIface* FindIface(InterfacesConfig& config, const std::string& name) {
  for (NetIface& iface : config.interfaces) {
    if (iface.Name == name) return &iface;
  }
  return nullptr;
}

NetChange Checked(const NetIfaceCheck& check) {
  return check.ok() ? NetChange::Done() : NetChange::Refused(check.message, check.field);
}

// Done, or why the route could not be saved: refused when the file cannot
// be read or has no interface to hold the route, failed when it cannot be
// written.
NetChange PersistRoute(const NetRoute& route, const std::string& device) {
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return NetChange::Refused("cannot parse interfaces: " + config.error().message);
  NetIface* target = device.empty() ? nullptr : FindIface(*config, device);
  if (target == nullptr) {
    auto with_gateway = std::find_if(config->interfaces.begin(), config->interfaces.end(),
                                     [](const NetIface& iface) { return !iface.Gateway.empty(); });
    if (with_gateway != config->interfaces.end()) target = &*with_gateway;
  }
  if (target == nullptr) return NetChange::Refused("no suitable interface found for route");
  for (const NetRoute& held : target->Routes) {
    if (held.Destination == route.Destination) return NetChange::Done();
  }
  target->Routes.push_back(route);
  if (std::string refusal = EditRefusal(*config); !refusal.empty()) return NetChange::Refused(refusal);
  auto written = WriteInterfacesConfig(*config);
  return written ? NetChange::Done() : NetChange::Failed("cannot write interfaces: " + written.error().message);
}

// Drops every route to `destination` and every hook line that adds one:
// lines are matched by the destination they parse to, so the route to
// 10.0.0.1 leaves the line of 10.0.0.10 alone. A host without an interfaces
// file persists no route, so there is nothing to drop.
NetChange RemovePersistedRoute(const std::string& destination) {
  EnsurePreEditBackup();
  std::error_code missing;
  if (!std::filesystem::exists(NetPaths().interfaces, missing) && !missing) return NetChange::Done();
  auto config = ReadInterfacesConfig();
  if (!config) return NetChange::Refused("cannot parse interfaces: " + config.error().message);
  bool dropped = false;
  auto adds_destination = [&](const std::string& command) {
    std::optional<NetRoute> route = ParseRouteFromHook(command);
    return route && route->Destination == destination;
  };
  for (NetIface& iface : config->interfaces) {
    dropped |= std::erase_if(iface.Routes, [&](const NetRoute& r) { return r.Destination == destination; }) > 0;
    for (auto* hooks : {&iface.PreUp, &iface.Up, &iface.PostUp}) {
      dropped |= std::erase_if(*hooks, adds_destination) > 0;
    }
  }
  if (!dropped) return NetChange::Done();
  if (std::string refusal = EditRefusal(*config); !refusal.empty()) return NetChange::Refused(refusal);
  auto written = WriteInterfacesConfig(*config);
  return written ? NetChange::Done() : NetChange::Failed("cannot write interfaces: " + written.error().message);
}

std::optional<std::string> RemoveLiveInterface(const std::string& name, bool alias) {
  IpRun run = alias ? RunIp({"addr", "flush", "dev", name}) : RunIp({"link", "del", name});
  if (run.ok) return std::nullopt;
  return run.output;
}

// The route messages name their field after a "|", which stays part of the
// message the user reads.
NetChange FieldRefusal(const std::string& message, const std::string& field) {
  return NetChange::Refused(message + "|" + field, field);
}

NetChange CheckRouteRequest(const NetRoute& route) {
  if (!route.Device.empty() && !validIfaceName(route.Device)) return FieldRefusal("Invalid device", "device");
  if (route.Metric < 0 || route.Metric > 0xffffffffLL) return FieldRefusal("Invalid metric", "metric");
  return NetChange::Done();
}

}  // namespace

void EnsurePreEditBackup() {
  std::lock_guard lock(preEditMu);
  if (!preEditBackup.empty()) return;
  auto backup = BackupInterfacesFile();
  if (!backup) {
    LogERROR("networking: pre-edit backup failed: " + backup.error().message);
    return;
  }
  preEditBackup = *backup;
  LogINFO("networking: pre-edit backup saved: " + preEditBackup);
}

std::string GetPreEditBackup() {
  std::lock_guard lock(preEditMu);
  return preEditBackup;
}

void ClearPreEditBackup() {
  std::lock_guard lock(preEditMu);
  preEditBackup.clear();
}

NetChange AddNetIface(NetIface iface, bool may_run_commands) {
  if (UseNetplan()) return NetChange::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  if (NetChange sent = Checked(ValidateNetIface(iface)); !sent.IsDone()) return sent;
  if (iface.Type == "vlan" && !iface.VlanRawDev.empty() && iface.VlanID > 0) {
    iface.Name = iface.VlanRawDev + "." + std::to_string(iface.VlanID);
  }
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  if (FindIface(*config, iface.Name) != nullptr) {
    return NetChange::Refused("Interface " + iface.Name + " already exists", "name");
  }
  if (NetChange named = Checked(ValidateNetIface(iface)); !named.IsDone()) return named;
  if (NetChange rights = Checked(CheckHookRights(iface, nullptr, may_run_commands)); !rights.IsDone()) return rights;
  iface.SourceFile.clear();
  config->interfaces.push_back(std::move(iface));
  return WriteChecked(*config);
}

NetChange EditNetIface(const std::string& name, NetIface iface, bool may_run_commands) {
  if (UseNetplan()) return NetChange::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  NetIface* stored = FindIface(*config, name);
  if (stored == nullptr) return NetChange::Refused("Interface not found: " + name);
  iface.Name = name;
  if (iface.Type.empty()) iface.Type = stored->Type;
  if (NetChange valid = Checked(ValidateNetIface(iface)); !valid.IsDone()) return valid;
  if (NetChange rights = Checked(CheckHookRights(iface, stored, may_run_commands)); !rights.IsDone()) return rights;
  iface.SourceFile = stored->SourceFile;
  *stored = std::move(iface);
  return WriteChecked(*config);
}

NetChange DeleteNetIface(const std::string& name) {
  if (UseNetplan()) return NetChange::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  const size_t before = config->interfaces.size();
  for (const NetIface& iface : config->interfaces) {
    if (iface.Name == name && (iface.Type == "eth" || iface.Type == "loopback")) {
      return NetChange::Refused("Cannot delete physical interface: " + name);
    }
  }
  std::erase_if(config->interfaces, [&](const NetIface& iface) { return iface.Name == name; });
  if (config->interfaces.size() != before) {
    if (NetChange written = WriteChecked(*config); !written.IsDone()) return written;
    LogINFO("networking: deleted " + name + " from config (pending Apply)");
    return NetChange::Done();
  }
  const bool alias = name.find(':') != std::string::npos;
  if (!validIfaceName(name) || (!alias && name.find('.') == std::string::npos)) {
    return NetChange::Refused("Interface not found in config: " + name);
  }
  if (std::optional<std::string> failure = RemoveLiveInterface(name, alias)) {
    return NetChange::Refused("Failed to remove interface: " + *failure);
  }
  LogINFO("networking: removed unmanaged " + name + " from live system");
  return NetChange::Done();
}

NetChange AddStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device,
                         int64_t metric) {
  if (destination.empty()) return FieldRefusal("Destination is required", "destination");
  if (destination == "default") return FieldRefusal("Cannot add default route this way", "destination");
  if (destination.size() > 64 || !IsAddressOrPrefix(destination)) {
    return FieldRefusal("Invalid destination (use CIDR like 10.0.0.0/24)", "destination");
  }
  if (gateway.empty() && device.empty()) return FieldRefusal("Gateway or device is required", "gateway");
  if (!gateway.empty() && !IpAddress::Parse(gateway)) return FieldRefusal("Invalid gateway IP", "gateway");
  const NetRoute route{destination, gateway, device, metric, ""};
  if (NetChange checked = CheckRouteRequest(route); !checked.IsDone()) return checked;
  if (UseNetplan()) return NetChange::Refused(kNetplanReadOnly);

  std::lock_guard lock(InterfacesFileMutex());
  IpRun added = RunLoggedIp(RouteArgs("add", route, true));
  if (!added.ok) {
    LogERROR("networking: route add failed: " + added.output);
    return NetChange::Refused("Route add failed: " + added.output);
  }
  if (NetChange persisted = PersistRoute(route, device); !persisted.IsDone()) {
    LogERROR("networking: route added live but NOT persisted, taken out again: " + persisted.message);
    RunLoggedIp(RouteArgs("del", route, true));
    // A refusal says the route is not there; "Could not save" is a failure
    // of the host.
    const bool refused = persisted.kind == NetChange::Kind::kRefused;
    persisted.message = (refused ? "Route not added: " : "Could not save route: ") + persisted.message;
    return persisted;
  }
  LogINFO("networking: route added successfully");
  return NetChange::Done();
}

NetChange DeleteStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device) {
  if (destination.empty()) return NetChange::Refused("Destination is required");
  if (destination == "default") return NetChange::Refused("Cannot delete default route");
  if (destination.size() > 64 || !IsAddressOrPrefix(destination)) {
    return NetChange::Refused("Invalid destination (use CIDR like 10.0.0.0/24)");
  }
  if (!gateway.empty() && !IpAddress::Parse(gateway)) return NetChange::Refused("Invalid gateway IP");
  if (NetChange checked = CheckRouteRequest({destination, gateway, device, 0, ""}); !checked.IsDone()) return checked;
  if (UseNetplan()) return NetChange::Refused(kNetplanReadOnly);

  std::lock_guard lock(InterfacesFileMutex());
  auto live = GetLiveRoutes();
  if (!live) return NetChange::Failed("Cannot read routes: " + live.error().message);
  auto first = std::find_if(live->begin(), live->end(), [&](const NetRoute& r) { return r.Destination == destination; });
  if (first != live->end() && first->Protocol == "kernel") {
    return NetChange::Refused("Cannot delete interface route (managed by kernel)");
  }
  IpRun deleted = RunLoggedIp(RouteArgs("del", {destination, gateway, device, 0, ""}, false));
  if (!deleted.ok) {
    LogERROR("networking: route del failed: " + deleted.output);
    return NetChange::Refused("Route delete failed: " + deleted.output);
  }
  if (NetChange removed = RemovePersistedRoute(destination); !removed.IsDone()) {
    LogERROR("networking: route deleted live but NOT from config, put back: " + removed.message);
    if (first != live->end()) RunLoggedIp(RouteArgs("add", *first, true));
    const bool refused = removed.kind == NetChange::Kind::kRefused;
    removed.message = (refused ? "Route not deleted: " : "Could not save route deletion: ") + removed.message;
    return removed;
  }
  LogINFO("networking: route deleted successfully");
  return NetChange::Done();
}

}  // namespace corvatel
