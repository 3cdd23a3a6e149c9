#include "corvatel/shaping/traffic_control.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/shaping/traffic_class_stats.h"
#include "corvatel/system/status.h"

namespace corvatel {

TrafficControl TC;

namespace {

constexpr int64_t kMaxRateMbit = 10000;
constexpr int64_t kDirectionOffsets[] = {kUploadIPv4MarkOffset, kUploadIPv6MarkOffset,
                                         kDownloadIPv4MarkOffset, kDownloadIPv6MarkOffset};

std::string ClassId(const tcRule& r) { return TcClassId(r.offset, r.mangle); }

std::string Handle(const tcRule& r) { return MangleMark(r.offset, r.mangle); }

std::vector<TcCommand> RootOf(const std::string& dev) {
  return {{"qdisc add dev " + dev + " root handle 1: htb default 0"}};
}

std::vector<TcCommand> RootRemovalOf(const std::string& dev) {
  return {{"qdisc del dev " + dev + " root", /*quiet=*/true}};
}

// What a failed command printed is worth a line unless it says the thing
// exists already or is gone: adding twice and removing twice are normal.
// A root added over an existing one is answered "Exclusivity flag on" by
// this tc, not "File exists".
bool IsWorthLogging(std::string_view output) {
  return !output.empty() && !Contains(output, "File exists") && !Contains(output, "Exclusivity flag on") &&
         !Contains(output, "No such file") && !Contains(output, "Invalid argument");
}

// `tc -force -batch` goes on past a failing command and reports it as the
// command's own messages followed by "Command failed -:N" (N counted from 1).
// Ok when every failure was of a quiet command or about something that
// exists already or is gone; else the first other failure.
Result<void> ReportFailures(const std::string& tcPath, const std::vector<TcCommand>& commands,
                            const std::string& output) {
  HostSteps steps;
  constexpr std::string_view kFailed = "Command failed -:";
  std::string pending;
  for (const std::string& line : SplitString(output, '\n')) {
    // A warning (HTB's "quantum of class ... is big" for a fast class) is
    // no failure of any command, and stands before the next one's words.
    if (line.starts_with("Warning: ")) continue;
    if (!line.starts_with(kFailed)) {
      pending += line + "\n";
      continue;
    }
    auto number = ParseDecimal(std::string_view(line).substr(kFailed.size()));
    std::string said(TrimSpace(pending));
    pending.clear();
    if (!number || *number < 1 || *number > static_cast<int64_t>(commands.size())) continue;
    const TcCommand& command = commands[*number - 1];
    if (!command.quiet && IsWorthLogging(said)) {
      LogDEBUG("tc: " + tcPath + " " + command.line + " => " + said);
      // A device that is not there (a link of a switched-off service, a
      // server not started yet) has nothing to shape: its root and classes
      // come with it, and the audit reports a class that did not.
      if (!Contains(said, "Cannot find device")) steps.Note(Error{"tc " + command.line + ": " + said});
    }
  }
  // A line tc cannot parse ends the whole run without a "Command failed".
  std::string rest(TrimSpace(pending));
  if (!rest.empty()) {
    LogERROR("tc -batch: " + rest);
    steps.Note(Error{"tc -batch: " + rest});
  }
  return steps.Answer();
}

std::string OpenVPNDevice(const NetworkSettings& nw) {
  return nw.OpenVPNOn() && nw.OpenVPN->Port > 0 ? "ovpn" + std::to_string(nw.OpenVPN->Port) : "";
}

// The device of the default route the kernel uses, as `ip [-6] route show
// default` shows it; "" without one.
std::string DefaultRouteDevice(const std::string& ipPath, const std::vector<std::string>& args) {
  auto route = PreferredDefaultRoute(Host().OutputOf(ipPath, args));
  return route && validIfaceName(route->device) ? route->device : "";
}

// The rules of `plan` that may reach a `tc` line. A client without a valid
// mark gets none, with one line saying so.
std::vector<tcRule> Admitted(const Client& client, std::vector<tcRule> plan) {
  if (plan.empty()) return plan;
  if (!client.Mangle.IsClientMark()) {
    LogERROR("tc: client " + client.Name.Text() + " has no valid traffic mark, speed limit not set");
    return {};
  }
  std::vector<tcRule> admitted;
  for (tcRule& r : plan) {
    std::string why = CheckTcRule(r);
    if (why.empty()) {
      admitted.push_back(std::move(r));
    } else {
      LogERROR("tc: rule of client " + client.Name.Text() + " refused: " + why);
    }
  }
  return admitted;
}

using RuleCommands = std::vector<TcCommand> (*)(const tcRule&);

void Append(std::vector<TcCommand>& commands, const std::vector<tcRule>& rules,
            RuleCommands build) {
  for (const tcRule& r : rules) {
    auto lines = build(r);
    commands.insert(commands.end(), lines.begin(), lines.end());
  }
}

void AppendDevices(std::vector<TcCommand>& commands, const std::vector<std::string>& devices,
                   std::vector<TcCommand> (*build)(const std::string&)) {
  for (const std::string& dev : devices) {
    if (dev.empty()) continue;
    if (!validIfaceName(dev)) {
      LogERROR("tc: device name refused: " + dev);
      continue;
    }
    auto lines = build(dev);
    commands.insert(commands.end(), lines.begin(), lines.end());
  }
}

}  // namespace

std::string CheckTcRule(const tcRule& r) {
  if (!validIfaceName(r.dev)) return "device is not an interface name";
  if (std::find(std::begin(kDirectionOffsets), std::end(kDirectionOffsets), r.offset) ==
      std::end(kDirectionOffsets)) {
    return "offset is not a direction offset";
  }
  if (!DigitsInRange(r.rate, 1, kMaxRateMbit)) return "rate is not a whole number from 1 to 10000";
  if (!r.mangle.IsClientMark()) return "mark is not a whole number from 1 to 16383";
  return "";
}

std::vector<TcCommand> addRule(const tcRule& r) {
  if (!CheckTcRule(r).empty()) return {};
  const std::string classId = ClassId(r);
  return {
      {"class add dev " + r.dev + " parent 1: classid " + classId + " htb rate " + r.rate + "mbit"},
      {"filter add dev " + r.dev + " parent 1: prio 1 handle " + Handle(r) + " fw flowid " +
       classId},
  };
}

std::vector<TcCommand> changeRule(const tcRule& r) {
  if (!CheckTcRule(r).empty()) return {};
  return {{"class change dev " + r.dev + " parent 1: classid " + ClassId(r) + " htb rate " +
           r.rate + "mbit"}};
}

std::vector<TcCommand> deleteRule(const tcRule& r) {
  if (!CheckTcRule(r).empty()) return {};
  const std::string classId = ClassId(r);
  return {
      {"filter del dev " + r.dev + " parent 1: prio 1 handle " + Handle(r) + " fw flowid " +
           classId,
       /*quiet=*/true},
      {"class del dev " + r.dev + " parent 1: classid " + classId, /*quiet=*/true},
  };
}

Result<void> tcExec(const std::vector<TcCommand>& commands) {
  if (commands.empty()) return Ok();
  auto path = Host().LookPathOrLog("tc");
  if (!path) return Error{"Package not found: tc"};
  std::string batch;
  for (const TcCommand& command : commands) batch += command.line + "\n";
  auto run = Host().RunBatch(*path, {"-force", "-batch", "-"}, std::move(batch));
  if (!run) {
    LogERROR("tc -batch: " + run.error().message);
    return Error{"tc -batch: " + run.error().message};
  }
  if (!run->Success()) return ReportFailures(*path, commands, run->output);
  return Ok();
}

ClientInterfaces NetworkInterfaces(const NetworkSettings& nw, const std::vector<std::string>& gwIfs) {
  ClientInterfaces ifs;
  // A network left off the host has no link or server of its own, and its
  // clients' classes on the shared devices would shape nothing of theirs.
  if (!OnHost(nw.Name.Text())) return ifs;
  // A host device under the link's name is not the network's link.
  if (nw.WireGuardOn() && !ForeignLinkKind(nw.WireGuard->InterfaceName)) ifs.wgIf = nw.WireGuard->InterfaceName;
  // Another program's tun under the server's name takes no class of the
  // panel's, as it takes no root.
  if (!OpenVpnDeviceHeldByHost(nw)) ifs.ovpnIf = OpenVPNDevice(nw);
  ifs.ikev2 = nw.IKEv2On();
  ifs.gwIfs = gwIfs;
  ifs.upstreamIf = WgUpstreamInterfaceOf(nw).value_or("");
  return ifs;
}

std::vector<tcRule> buildRules(const Client& client, const ClientInterfaces& ifs) {
  std::vector<tcRule> rules;
  if (ifs.wgIf.empty() && ifs.ovpnIf.empty() && !ifs.ikev2) return rules;
  auto plan = [&](const std::string& dev, int64_t offset4, int64_t offset6,
                  const std::string& rate) {
    rules.push_back({dev, offset4, rate, client.Mangle});
    rules.push_back({dev, offset6, rate, client.Mangle});
  };
  if (client.BUpload.IsSet()) {
    for (const auto& dev : UploadDevices(ifs)) {
      plan(dev, kUploadIPv4MarkOffset, kUploadIPv6MarkOffset, client.BUpload.Text());
    }
  }
  if (client.BDownload.IsSet()) {
    for (const auto& dev : DownloadDevices(ifs)) {
      plan(dev, kDownloadIPv4MarkOffset, kDownloadIPv6MarkOffset, client.BDownload.Text());
    }
  }
  return rules;
}

std::vector<std::string> UploadDevices(const ClientInterfaces& ifs) {
  return ifs.upstreamIf.empty() ? ifs.gwIfs : std::vector<std::string>{ifs.upstreamIf};
}

std::vector<std::string> DownloadDevices(const ClientInterfaces& ifs) {
  std::vector<std::string> devices;
  if (!ifs.wgIf.empty()) devices.push_back(ifs.wgIf);
  if (!ifs.ovpnIf.empty()) devices.push_back(ifs.ovpnIf);
  if (ifs.ikev2) devices.insert(devices.end(), ifs.gwIfs.begin(), ifs.gwIfs.end());
  return devices;
}

void TrafficControl::GetIpInterfaces() {
  std::lock_guard lock(mu_);
  auto ip = Host().LookPathOrLog("ip");
  if (!ip) return;
  // With several default routes in a family, the device of the one the
  // kernel uses; with a device-only default route, that device.
  ipv4_interface_ = DefaultRouteDevice(*ip, {"route", "show", "default"});
  ipv6_interface_ = DefaultRouteDevice(*ip, {"-6", "route", "show", "default"});
}

Result<void> TrafficControl::CommitAddInterface(const std::string& ifName) {
  if (ifName.empty()) return Ok();
  std::vector<TcCommand> commands;
  AppendDevices(commands, {ifName}, RootOf);
  return tcExec(commands);
}

Result<void> TrafficControl::CommitDeleteInterface(const std::string& ifName) {
  if (ifName.empty()) return Ok();
  std::vector<TcCommand> commands;
  AppendDevices(commands, {ifName}, RootRemovalOf);
  return tcExec(commands);
}

Result<void> TrafficControl::AddAllInterface() {
  std::vector<TcCommand> commands;
  AppendDevices(commands, ShapedDevices(Holders::kPanelsOwn), RootOf);
  return tcExec(commands);
}

Result<void> TrafficControl::DeleteAllInterface() {
  std::vector<TcCommand> commands;
  AppendDevices(commands, ShapedDevices(Holders::kPanelsOwn), RootRemovalOf);
  return tcExec(commands);
}

Result<void> TrafficControl::CommitAddSpeedLimit(const Client& client) {
  std::vector<TcCommand> commands;
  Append(commands, Admitted(client, buildRules(client)), addRule);
  return tcExec(commands);
}

Result<void> TrafficControl::CommitChangeSpeedLimit(const Client& client) {
  std::vector<TcCommand> commands;
  Append(commands, Admitted(client, buildRules(client)), changeRule);
  return tcExec(commands);
}

Result<void> TrafficControl::CommitDeleteSpeedLimit(const Client& client) {
  std::vector<TcCommand> commands;
  Append(commands, Admitted(client, buildRules(client)), deleteRule);
  return tcExec(commands);
}

Result<void> TrafficControl::CommitReplaceSpeedLimit(const Client& before, const Client& after) {
  return CommitReplaceSpeedLimits({{before, after}});
}

namespace {

// The devices of the clients' networks for one batch, each network's asked
// of the store and the host once: the owner of a network's link is one
// `ip` run, which a look per client would repeat for every client.
class InterfacesByNetwork {
 public:
  explicit InterfacesByNetwork(std::vector<std::string> gwIfs) : gwIfs_(std::move(gwIfs)) {}

  const ClientInterfaces& Of(const Client& client) {
    const std::string network = client.NetworkName.Text();
    auto found = networks_.find(network);
    if (found == networks_.end()) {
      std::optional<NetworkSettings> view = SNetworks.GetNetworkSettings(network);
      found = networks_.emplace(network, view ? NetworkInterfaces(*view, gwIfs_) : ClientInterfaces{}).first;
    }
    return found->second;
  }

 private:
  std::vector<std::string> gwIfs_;
  std::map<std::string, ClientInterfaces> networks_;
};

}  // namespace

Result<void> TrafficControl::CommitReplaceSpeedLimits(const std::vector<std::pair<Client, Client>>& changes) {
  InterfacesByNetwork devices(GatewayDevices());
  std::vector<TcCommand> commands;
  for (const auto& [before, after] : changes) {
    Append(commands, Admitted(before, corvatel::buildRules(before, devices.Of(before))), deleteRule);
    if (after.Status.IsDisabled()) continue;
    const std::vector<tcRule> rules = Admitted(after, corvatel::buildRules(after, devices.Of(after)));
    Append(commands, rules, addRule);
    Append(commands, rules, changeRule);
  }
  return tcExec(commands);
}

Result<void> TrafficControl::CommitAddSpeedLimits(const std::vector<Client>& clients) {
  InterfacesByNetwork devices(GatewayDevices());
  std::vector<TcCommand> commands;
  for (const Client& client : clients) {
    if (client.Status.IsDisabled()) continue;
    Append(commands, Admitted(client, corvatel::buildRules(client, devices.Of(client))), addRule);
  }
  return tcExec(commands);
}

namespace {

struct NetworkClients {
  NetworkSettings view;
  std::vector<Client> clients;
};

std::vector<NetworkClients> NetworksWithClients() {
  return SNetworks.WithNetworks([](const auto& store) {
    std::vector<NetworkClients> copies;
    for (const auto& [name, nw] : store) {
      NetworkClients copy{nw, {}};
      for (const auto& [clientName, client] : nw.Clients) copy.clients.push_back(client);
      copies.push_back(std::move(copy));
    }
    return copies;
  });
}

}  // namespace

Result<void> TrafficControl::AddWireGuardShaping() {
  const std::vector<NetworkClients> networks = NetworksWithClients();
  const std::vector<std::string> gwIfs = GatewayDevices();
  std::vector<TcCommand> commands;
  for (const auto& [view, clients] : networks) {
    const ClientInterfaces ifs = NetworkInterfaces(view, gwIfs);
    if (ifs.wgIf.empty()) continue;
    AppendDevices(commands, {ifs.wgIf}, RootOf);
    for (const Client& client : clients) {
      if (client.Status.IsDisabled()) continue;
      std::vector<tcRule> onLink = corvatel::buildRules(client, ifs);
      std::erase_if(onLink, [&ifs](const tcRule& r) { return r.dev != ifs.wgIf; });
      Append(commands, Admitted(client, std::move(onLink)), addRule);
    }
  }
  return tcExec(commands);
}

Result<void> TrafficControl::AddAllSpeedLimit() {
  const std::vector<NetworkClients> networks = NetworksWithClients();
  const std::vector<std::string> gwIfs = GatewayDevices();
  // Every client's classes go to the kernel in one run: a run per client
  // would make a load of thousands of clients take minutes.
  std::vector<TcCommand> commands;
  for (const auto& [view, clients] : networks) {
    const ClientInterfaces ifs = NetworkInterfaces(view, gwIfs);
    for (const Client& client : clients) {
      PanelStatus.SetLoading("Traffic control Adding a speed limit..." + client.Name.Text());
      if (client.Status.IsDisabled()) continue;
      Append(commands, Admitted(client, corvatel::buildRules(client, ifs)), addRule);
    }
  }
  return tcExec(commands);
}

std::vector<tcRule> TrafficControl::HeldClassesOf(const std::set<int64_t>& marks) const {
  std::vector<tcRule> held;
  if (marks.empty()) return held;
  std::set<std::string> devices;
  for (const std::string& dev : ShapedDevices()) {
    if (dev.empty() || !devices.insert(dev).second) continue;
    for (const TcClassInfo& found : GetTcClassesJSON(dev)) {
      // "1:" and offset + mark in hexadecimal (TcClassId); the offsets are
      // multiples of 0x4000, above every mark.
      const std::string minor = found.Handle.starts_with("1:") ? found.Handle.substr(2) : "";
      const bool hex =
          !minor.empty() && minor.size() <= 4 && minor.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!hex) continue;
      const int64_t value = std::stoll(minor, nullptr, 16);
      const int64_t mark = value & kMaxClientMark;
      if (!marks.contains(mark)) continue;
      held.push_back({dev, value - mark, std::to_string(found.Rate * 8 / 1000000), TrafficMark::Of(mark)});
    }
  }
  return held;
}

Result<void> TrafficControl::PutBackClasses(const std::vector<tcRule>& rules) {
  std::vector<TcCommand> commands;
  Append(commands, rules, addRule);
  return tcExec(commands);
}

ClientInterfaces TrafficControl::collectClientInterfaces(const Client& client) const {
  auto view = SNetworks.GetNetworkSettings(client.NetworkName.Text());
  if (!view) return {};
  return NetworkInterfaces(*view, GatewayDevices());
}

std::vector<tcRule> TrafficControl::buildRules(const Client& client) const {
  return corvatel::buildRules(client, collectClientInterfaces(client));
}

std::vector<std::string> TrafficControl::GatewayDevices() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> devices;
  if (!ipv4_interface_.empty()) devices.push_back(ipv4_interface_);
  if (!ipv6_interface_.empty() && ipv6_interface_ != ipv4_interface_) {
    devices.push_back(ipv6_interface_);
  }
  return devices;
}

std::string TrafficControl::IPv4Interface() const {
  std::lock_guard lock(mu_);
  return ipv4_interface_;
}

std::string TrafficControl::IPv6Interface() const {
  std::lock_guard lock(mu_);
  return ipv6_interface_;
}

std::vector<std::string> TrafficControl::ShapedDevices(Holders holders) const {
  const bool ownOnly = holders == Holders::kPanelsOwn;
  std::vector<std::string> devices = GatewayDevices();
  std::set<std::string> upstreams;
  for (const NetworkSettings& nw : SNetworks.GetAllSettings()) {
    // A network left off the host has no link or server of its own to shape.
    if (!OnHost(nw.Name.Text())) continue;
    if (nw.WireGuardOn() && !(ownOnly && ForeignLinkKind(nw.WireGuard->InterfaceName))) {
      devices.push_back(nw.WireGuard->InterfaceName);
    }
    // Another program's tun under the server's name is no more the panel's
    // than a bridge there.
    if (std::string ovpn = OpenVPNDevice(nw); !ovpn.empty() && !(ownOnly && OpenVpnDeviceHeldByHost(nw))) {
      devices.push_back(ovpn);
    }
    // Several networks may leave through one tunnel; its root is added once.
    std::string upstream = WgUpstreamInterfaceOf(nw).value_or("");
    if (!upstream.empty() && upstreams.insert(upstream).second) devices.push_back(upstream);
  }
  return devices;
}

}  // namespace corvatel
