/*
 * Carries out interface and route changes by reading the interfaces configuration into records,
 * changing those and writing the whole configuration back. Interface changes check the incoming
 * record and then only write the file, except when an unconfigured alias or VLAN is deleted. Route
 * changes run `ip` first and touch the file second, so a failed save is answered by reversing the
 * live step. Each change turns away netplan hosts, then holds InterfacesFileMutex until it
 * returns, and the helpers that read and write the file rely on that. The pre-edit backup is the
 * only state kept here.
 */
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

// Changes take this mutex while they already hold InterfacesFileMutex, so code that holds it must
// not go on to take the file mutex.
std::mutex preEditMu;
// Empty means that no backup is held and the next change has to take one.
std::string preEditBackup;  // guarded by preEditMu

// Runs `ip ARGS`. The error is what ip said, or how it ended when it said
// nothing.
Result<void> RunIp(const std::vector<std::string>& args) {
  auto ip = Host().Find("ip");
  if (!ip) return Error{"ip command not found"};
  auto run = Host().RunToEnd(*ip, args);
  if (!run) return run.error();
  if (run->Success()) return Ok();
  // The trimmed output becomes part of a one-line message: "RTNETLINK answers: File exists"
  // arrives with a line feed at its end.
  std::string output(TrimSpace(run->output));
  return Error{output.empty() ? run->Describe() : output};
}

std::vector<std::string> RouteArgs(const char* verb, const NetRoute& route, bool with_metric) {
  std::vector<std::string> args = {"route", verb, route.Destination};
  if (!route.Gateway.empty()) args.insert(args.end(), {"via", route.Gateway});
  if (!route.Device.empty()) args.insert(args.end(), {"dev", route.Device});
  // Metric 0 stands for "not set" and is left to the kernel.
  if (with_metric && route.Metric > 0) args.insert(args.end(), {"metric", std::to_string(route.Metric)});
  return args;
}

// Logs before running, so a command that fails is in the log too.
Result<void> RunLoggedIp(const std::vector<std::string>& args) {
  LogINFO("networking: ip " + JoinWords(args));
  return RunIp(args);
}

// A file that is missing or cannot be read is a state of the host: the
// change is refused, and nothing is written.
Outcome ReadFailure(const Error& error) { return Outcome::Refused("Cannot read interfaces file: " + error.message); }

// Writes the configuration unless that would rewrite lines the records
// cannot hold, or a file ifupdown would not read.
Outcome WriteChecked(const InterfacesConfig& config) {
  // EditRefusal judges the records as they are after the change, so callers finish every
  // modification before they come here.
  if (std::string refusal = EditRefusal(config); !refusal.empty()) return Outcome::Refused(refusal);
  auto written = WriteInterfacesConfig(config);
  if (!written) return Outcome::CouldNotSave("Cannot write interfaces file: " + written.error().message);
  return Outcome::Done();
}

// The pointer leads into config.interfaces: adding or erasing interfaces makes it invalid. The
// first record of that name wins; nullptr means there is none.
NetIface* FindIface(InterfacesConfig& config, const std::string& name) {
  for (NetIface& iface : config.interfaces) {
    if (iface.Name == name) return &iface;
  }
  return nullptr;
}

Outcome Checked(const NetIfaceCheck& check) {
  return check.ok() ? Outcome::Done() : Outcome::Refused(check.message, check.field);
}

// Done, or why the route could not be saved: refused when the file cannot
// be read or has no interface to hold the route, not saved when it cannot
// be written.
Outcome PersistRoute(const NetRoute& route, const std::string& device) {
  // The route functions take no backup themselves, so it has to happen here, before the write
  // below.
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return Outcome::Refused("cannot parse interfaces: " + config.error().message);
  NetIface* target = device.empty() ? nullptr : FindIface(*config, device);
  if (target == nullptr) {
    // Reached without a device, or with one that has no record in the file. For device wg0 in a
    // file that only configures eth0 with a gateway, the route is stored in eth0's record and
    // still names wg0 as its device.
    auto with_gateway = std::find_if(config->interfaces.begin(), config->interfaces.end(),
                                     [](const NetIface& iface) { return !iface.Gateway.empty(); });
    if (with_gateway != config->interfaces.end()) target = &*with_gateway;
  }
  if (target == nullptr) return Outcome::Refused("no suitable interface found for route");
  for (const NetRoute& held : target->Routes) {
    if (held.Destination == route.Destination) return Outcome::Done();
  }
  target->Routes.push_back(route);
  // The same steps as WriteChecked, with messages worded to follow the prefix AddStaticRoute puts
  // in front, such as "Route not added: ".
  if (std::string refusal = EditRefusal(*config); !refusal.empty()) return Outcome::Refused(refusal);
  auto written = WriteInterfacesConfig(*config);
  return written ? Outcome::Done() : Outcome::CouldNotSave("cannot write interfaces: " + written.error().message);
}

// Drops every route to `destination` and every hook line that adds one:
// lines are matched by the destination they parse to, so the route to
// 10.0.0.1 leaves the line of 10.0.0.10 alone. A host without an interfaces
// file persists no route, so there is nothing to drop.
Outcome RemovePersistedRoute(const std::string& destination) {
  EnsurePreEditBackup();
  // exists() leaves the error code clear when the file is plainly absent and sets it when the
  // state cannot be determined. In the second case the code goes on, so that reading the file
  // reports the error.
  std::error_code missing;
  if (!std::filesystem::exists(NetPaths().interfaces, missing) && !missing) return Outcome::Done();
  auto config = ReadInterfacesConfig();
  if (!config) return Outcome::Refused("cannot parse interfaces: " + config.error().message);
  bool dropped = false;
  // A hook line that does not parse as a route never matches, so other commands stay in place.
  auto adds_destination = [&](const std::string& command) {
    std::optional<NetRoute> route = ParseRouteFromHook(command);
    return route && route->Destination == destination;
  };
  for (NetIface& iface : config->interfaces) {
    // `|=` evaluates its right side even when `dropped` is already true; with `||` the erasing
    // would stop after the first hit.
    dropped |= std::erase_if(iface.Routes, [&](const NetRoute& r) { return r.Destination == destination; }) > 0;
    for (auto* hooks : {&iface.PreUp, &iface.Up, &iface.PostUp}) {
      dropped |= std::erase_if(*hooks, adds_destination) > 0;
    }
  }
  // Without a match the file is not rewritten, so a route that only exists live can be deleted
  // even where EditRefusal would refuse a write.
  if (!dropped) return Outcome::Done();
  if (std::string refusal = EditRefusal(*config); !refusal.empty()) return Outcome::Refused(refusal);
  auto written = WriteInterfacesConfig(*config);
  return written ? Outcome::Done() : Outcome::CouldNotSave("cannot write interfaces: " + written.error().message);
}

// An alias such as eth0:1 is a label on addresses of eth0 and no link of its own, hence the flush
// of addresses; a VLAN such as eth0.20 is a link that can be deleted.
Result<void> RemoveLiveInterface(const std::string& name, bool alias) {
  return alias ? RunIp({"addr", "flush", "dev", name}) : RunIp({"link", "del", name});
}

// The route messages name their field after a "|", which stays part of the
// message the user reads.
Outcome FieldRefusal(const std::string& message, const std::string& field) {
  // For "Invalid metric" and "metric" the message becomes "Invalid metric|metric", and the field
  // is passed separately as well.
  return Outcome::Refused(message + "|" + field, field);
}

// Shared by adding and deleting. A deletion passes metric 0, so only its device can be refused
// here. The upper bound 4294967295 is the largest value of an unsigned 32-bit number.
Outcome CheckRouteRequest(const NetRoute& route) {
  if (!route.Device.empty() && !validIfaceName(route.Device)) return FieldRefusal("Invalid device", "device");
  if (route.Metric < 0 || route.Metric > 0xffffffffLL) return FieldRefusal("Invalid metric", "metric");
  return Outcome::Done();
}

}  // namespace

// The test and the store happen under one lock, so two callers cannot both take a backup. Once one
// is held, later calls leave it alone: a newer copy would already contain the edits a rollback has
// to undo.
void EnsurePreEditBackup() {
  std::lock_guard lock(preEditMu);
  if (!preEditBackup.empty()) return;
  auto backup = BackupInterfacesFile();
  if (!backup) {
    // The held value stays empty, so the next change tries again.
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

// Forgets the held backup without deleting a file; the next change then takes a fresh one. Calling
// it while edits are still unconfirmed would lose the state to roll back to.
void ClearPreEditBackup() {
  std::lock_guard lock(preEditMu);
  preEditBackup.clear();
}

// Validates twice, because a VLAN's name is derived from fields that must themselves be checked
// first.
Outcome AddNetIface(NetIface iface, bool may_run_commands) {
  if (UseNetplan()) return Outcome::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  // The name as sent has to be valid too, even when the VLAN rule below replaces it.
  if (Outcome sent = Checked(ValidateNetIface(iface)); !sent.IsDone()) return sent;
  // Raw device eth0 with id 100 becomes eth0.100. This comes before the search for an existing
  // interface, which must look for the final name.
  if (iface.Type == "vlan" && !iface.VlanRawDev.empty() && iface.VlanID > 0) {
    iface.Name = iface.VlanRawDev + "." + std::to_string(iface.VlanID);
  }
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  if (FindIface(*config, iface.Name) != nullptr) {
    return Outcome::Refused("Interface " + iface.Name + " already exists", "name");
  }
  // The derived name has not been checked yet: ".4094" adds five characters to the raw device, and
  // the result may no longer be a valid name.
  if (Outcome named = Checked(ValidateNetIface(iface)); !named.IsDone()) return named;
  // There is no stored record to compare with, so every hook command counts as new.
  if (Outcome rights = Checked(CheckHookRights(iface, nullptr, may_run_commands)); !rights.IsDone()) return rights;
  // The caller does not choose the file: whatever source came with the record is dropped.
  iface.SourceFile.clear();
  config->interfaces.push_back(std::move(iface));
  return WriteChecked(*config);
}

// The new record replaces the stored one as a whole, so a field the caller leaves out is lost;
// only the name, an empty type and the source file are filled in here.
Outcome EditNetIface(const std::string& name, NetIface iface, bool may_run_commands) {
  if (UseNetplan()) return Outcome::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  NetIface* stored = FindIface(*config, name);
  if (stored == nullptr) return Outcome::Refused("Interface not found: " + name);
  iface.Name = name;
  // Must come before validation, which skips the rules tied to a kind of interface when the type
  // is empty.
  if (iface.Type.empty()) iface.Type = stored->Type;
  if (Outcome valid = Checked(ValidateNetIface(iface)); !valid.IsDone()) return valid;
  // Needs the stored record with its old hooks, so it has to run before that record is overwritten
  // below.
  if (Outcome rights = Checked(CheckHookRights(iface, stored, may_run_commands)); !rights.IsDone()) return rights;
  iface.SourceFile = stored->SourceFile;
  *stored = std::move(iface);
  return WriteChecked(*config);
}

Outcome DeleteNetIface(const std::string& name) {
  if (UseNetplan()) return Outcome::Refused(kNetplanReadOnly);
  std::lock_guard lock(InterfacesFileMutex());
  EnsurePreEditBackup();
  auto config = ReadInterfacesConfig();
  if (!config) return ReadFailure(config.error());
  // Comparing sizes after the erase tells whether the name was configured at all; if not, the live
  // system is tried.
  const size_t before = config->interfaces.size();
  // Looks through all records before erasing, since the erase removes every record of that name.
  for (const NetIface& iface : config->interfaces) {
    if (iface.Name == name && (iface.Type == "eth" || iface.Type == "loopback")) {
      return Outcome::Refused("Cannot delete physical interface: " + name);
    }
  }
  std::erase_if(config->interfaces, [&](const NetIface& iface) { return iface.Name == name; });
  if (config->interfaces.size() != before) {
    if (Outcome written = WriteChecked(*config); !written.IsDone()) return written;
    LogINFO("networking: deleted " + name + " from config (pending Apply)");
    return Outcome::Done();
  }
  // Only names with ":" or "." go on to the live system. With no record in the file, eth0:1 is
  // treated as an alias and eth0.20 as a VLAN, while a plain name such as eth1 is refused.
  const bool alias = name.find(':') != std::string::npos;
  if (!validIfaceName(name) || (!alias && name.find('.') == std::string::npos)) {
    return Outcome::Refused("Interface not found in config: " + name);
  }
  if (auto removed = RemoveLiveInterface(name, alias); !removed) {
    return Outcome::Refused("Failed to remove interface: " + removed.error().message);
  }
  LogINFO("networking: removed unmanaged " + name + " from live system");
  return Outcome::Done();
}

// Checks all input before taking the lock or running a command, so a bad request changes nothing,
// live or in the file.
Outcome AddStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device,
                       int64_t metric) {
  if (destination.empty()) return FieldRefusal("Destination is required", "destination");
  if (destination == "default") return FieldRefusal("Cannot add default route this way", "destination");
  if (destination.size() > 64 || !IsAddressOrPrefix(destination)) {
    return FieldRefusal("Invalid destination (use CIDR like 10.0.0.0/24)", "destination");
  }
  if (gateway.empty() && device.empty()) return FieldRefusal("Gateway or device is required", "gateway");
  if (!gateway.empty() && !IpAddress::Parse(gateway)) return FieldRefusal("Invalid gateway IP", "gateway");
  const NetRoute route{destination, gateway, device, metric, ""};
  if (Outcome checked = CheckRouteRequest(route); !checked.IsDone()) return checked;
  if (UseNetplan()) return Outcome::Refused(kNetplanReadOnly);

  // Held across both the live change and the save, so no other change comes between the two.
  std::lock_guard lock(InterfacesFileMutex());
  if (auto added = RunLoggedIp(RouteArgs("add", route, true)); !added) {
    LogERROR("networking: route add failed: " + added.error().message);
    const std::string refusal = "Route add failed: " + added.error().message;
    // ip's words name no field: a device that is not there marks the form's.
    if (!device.empty() && !InterfaceExists(device)) return Outcome::Refused(refusal, "device");
    return Outcome::Refused(refusal);
  }
  // Taking the route out again uses the same arguments as adding it, metric included. The result
  // of that command is ignored, and the user gets the reason the save failed.
  if (Outcome persisted = PersistRoute(route, device); !persisted.IsDone()) {
    LogERROR("networking: route added live but NOT persisted, taken out again: " + persisted.message());
    (void)RunLoggedIp(RouteArgs("del", route, true));
    // A refusal says the route is not there; "Could not save" is a failure
    // of the host.
    if (persisted.kind() == Outcome::Kind::kRefused) return Outcome::Refused("Route not added: " + persisted.message());
    return Outcome::CouldNotSave("Could not save route: " + persisted.message());
  }
  LogINFO("networking: route added successfully");
  return Outcome::Done();
}

Outcome DeleteStaticRoute(const std::string& destination, const std::string& gateway, const std::string& device) {
  if (destination.empty()) return Outcome::Refused("Destination is required");
  if (destination == "default") return Outcome::Refused("Cannot delete default route");
  if (destination.size() > 64 || !IsAddressOrPrefix(destination)) {
    return Outcome::Refused("Invalid destination (use CIDR like 10.0.0.0/24)");
  }
  if (!gateway.empty() && !IpAddress::Parse(gateway)) return Outcome::Refused("Invalid gateway IP");
  // The metric is not part of a deletion request; 0 passes the range check.
  if (Outcome checked = CheckRouteRequest({destination, gateway, device, 0, ""}); !checked.IsDone()) return checked;
  if (UseNetplan()) return Outcome::Refused(kNetplanReadOnly);

  std::lock_guard lock(InterfacesFileMutex());
  // Read before anything is deleted: this snapshot serves both the kernel check and putting the
  // route back.
  auto live = GetLiveRoutes();
  if (!live) return Outcome::Failed("Cannot read routes: " + live.error().message);
  auto first = std::find_if(live->begin(), live->end(), [&](const NetRoute& r) { return r.Destination == destination; });
  // The kernel adds such a route itself when an address is set on an interface, so it goes with
  // the address and not through this function.
  if (first != live->end() && first->Protocol == "kernel") {
    return Outcome::Refused("Cannot delete interface route (managed by kernel)");
  }
  // The request knows no metric, so none is given to `ip`.
  if (auto deleted = RunLoggedIp(RouteArgs("del", {destination, gateway, device, 0, ""}, false)); !deleted) {
    LogERROR("networking: route del failed: " + deleted.error().message);
    return Outcome::Refused("Route delete failed: " + deleted.error().message);
  }
  if (Outcome removed = RemovePersistedRoute(destination); !removed.IsDone()) {
    LogERROR("networking: route deleted live but NOT from config, put back: " + removed.message());
    // Adds from the snapshot and not from the request, which may lack the gateway or device and
    // never has the metric. If the snapshot did not list the destination, nothing is put back.
    if (first != live->end()) (void)RunLoggedIp(RouteArgs("add", *first, true));
    if (removed.kind() == Outcome::Kind::kRefused) {
      return Outcome::Refused("Route not deleted: " + removed.message());
    }
    return Outcome::CouldNotSave("Could not save route deletion: " + removed.message());
  }
  LogINFO("networking: route deleted successfully");
  return Outcome::Done();
}

}  // namespace corvatel
