#include "corvatel/firewall/routing.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "base/address.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

namespace {

using Args = std::vector<std::string>;

// One policy-routing side of a network: its device V, its mark M (also the
// number of its routing table), the comment prefix of its mangle rules and
// the name its log lines use.
struct PolicySide {
  RoutingSide kind;
  std::string tag;    // "wg" or "ovpn"
  std::string label;  // "WireGuard" or "OpenVPN"
  std::string device;
  int64_t mark = 0;
};

PolicySide WireGuardSide(const NetworkSettings& nw) {
  return {RoutingSide::kWireGuard, "wg", "WireGuard",
          nw.WireGuard ? nw.WireGuard->InterfaceName : "", WgPolicyMark(nw)};
}

PolicySide OpenVPNSide(const NetworkSettings& nw) {
  return {RoutingSide::kOpenVPN, "ovpn", "OpenVPN", OvpnDevName(nw), OvpnPolicyMark(nw)};
}

std::string SideLabel(RoutingSide side) {
  switch (side) {
    case RoutingSide::kWireGuard: return "WireGuard";
    case RoutingSide::kOpenVPN: return "OpenVPN";
    case RoutingSide::kUpstream: return "upstream";
  }
  return "";
}

int64_t OpenVPNPort(const NetworkSettings& nw) {
  return nw.OpenVPN && nw.OpenVPN->Port > 0 ? nw.OpenVPN->Port : kDefaultOpenVPNPort;
}

// S: the network address of the network's IPv4 subnet, "" without one.
std::string Subnet(const NetworkSettings& nw) {
  std::string subnet = nw.Address.Network();
  return Contains(subnet, ":") ? "" : subnet;
}

std::string Hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A table that leads through an upstream gets an unreachable default under
// the link's route first (highest metric). The link's routes go with the
// link when the upstream disconnects, and a table without a default lets
// the lookup fall through to main: the clients' traffic would leave by the
// host's own uplink with their private addresses. The unreachable default
// answers only while the link's route is gone; filling the table again
// (fillUpstreamTables) needs no rule change.
constexpr const char* kClosedDefaultMetric = "4294967295";

Args ClosedDefault(const std::string& table) {
  return {"ip", "route", "add", "unreachable", "default", "metric", kClosedDefaultMetric, "table", table};
}

// The upstream link's default route into `table` when the link is there;
// otherwise the table stays closed until the upstream connects.
Result<void> RouteThroughUpstream(const std::string& link, const std::string& table, const std::string& prefix) {
  if (!InterfaceExists(link)) {
    LogINFO(prefix + ": link " + link + " is down, table " + table + " stays closed until it connects");
    return Ok();
  }
  return Host().ipExec({"ip", "route", "replace", "default", "dev", link, "table", table});
}

// The three mangle rules of a side as iptables arguments, with `op` ("-A" or
// "-D"): the connection mark of what enters through the device, and its
// restore onto incoming and onto locally generated packets.
std::vector<Args> MangleRules(const NetworkSettings& nw, const PolicySide& side, const std::string& op) {
  const std::string mark = std::to_string(side.mark);
  auto rule = [&](Args words, const std::string& what) {
    words.insert(words.end(), {"-m", "comment", "--comment", side.tag + what + nw.Name.Text()});
    return words;
  };
  return {
      rule({"-t", "mangle", op, "PREROUTING", "-i", side.device, "-j", "CONNMARK", "--set-mark",
            mark},
           "_connmark_"),
      rule({"-t", "mangle", op, "PREROUTING", "-m", "connmark", "--mark", mark, "-j", "CONNMARK",
            "--restore-mark"},
           "_restore_"),
      rule({"-t", "mangle", op, "OUTPUT", "-m", "connmark", "--mark", mark, "-j", "CONNMARK",
            "--restore-mark"},
           "_output_"),
  };
}

struct RoutingClaim {
  RoutingSide side;
  int64_t number;
};

// The numbers under which the record asks for routing objects.
std::vector<RoutingClaim> ClaimsOf(const NetworkSettings& nw) {
  std::vector<RoutingClaim> claims;
  if (nw.WireGuardOn() && nw.OpenVPNOn()) {
    claims.push_back({RoutingSide::kWireGuard, WgPolicyMark(nw)});
    claims.push_back({RoutingSide::kOpenVPN, OvpnPolicyMark(nw)});
  }
  auto upstream = WgUpstreamInterfaceOf(nw);
  if (upstream && !upstream->empty() && !Subnet(nw).empty()) {
    claims.push_back({RoutingSide::kUpstream, UpstreamRoutingTable(nw.Name.Text())});
  }
  return claims;
}

// The sides a removal of the network's routing covers: the WireGuard side
// when the network has a WireGuard section, the OpenVPN side when it has an
// OpenVPN section, enabled or not.
std::vector<PolicySide> SidesPresent(const NetworkSettings& nw) {
  std::vector<PolicySide> sides;
  if (nw.WireGuard) sides.push_back(WireGuardSide(nw));
  if (nw.OpenVPN) sides.push_back(OpenVPNSide(nw));
  return sides;
}

// The removals of a side's mangle rules. Without a valid device the
// connection-mark rule can never have been added.
std::vector<Args> SideRemovals(const NetworkSettings& nw, const PolicySide& side) {
  std::vector<Args> rules = MangleRules(nw, side, "-D");
  if (!validIfaceName(side.device)) rules.erase(rules.begin());
  return rules;
}

// The comments of the rules that `iptables -S` printed.
std::set<std::string> ListedComments(const std::string& listing) {
  std::set<std::string> comments;
  for (const std::string& line : SplitString(listing, '\n')) {
    if (!line.starts_with("-A ") || !Contains(line, "--comment")) continue;
    const std::vector<std::string> words = shellSplit(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--comment") comments.insert(words[i + 1]);
    }
  }
  return comments;
}

// The `ip` words that remove the routing rule and table of a number, unless
// another claim holds them.
void AddTableRemoval(std::vector<Args>& commands, const NetworkSettings& nw, RoutingSide kind,
                     int64_t number, const std::string& label) {
  const std::string text = std::to_string(number);
  if (auto rival = RoutingNumberRival(nw, kind, number, SNetworks)) {
    LogDEBUG(label + ": table " + text + " of " + nw.Name.Text() + " kept, also claimed by " + *rival);
    return;
  }
  if (kind == RoutingSide::kUpstream) {
    commands.push_back({"rule", "del", "table", text});
  } else {
    commands.push_back({"rule", "del", "fwmark", text, "table", text});
  }
  commands.push_back({"route", "flush", "table", text});
}

// Each removal on its own, its failure logged as ipExec logs it: a rule or
// table that is gone already is what the removal wants.
void RunIpCommands(std::vector<Args> commands) {
  for (Args& command : commands) {
    command.insert(command.begin(), "ip");
    (void)Host().ipExec(command);
  }
}

void RemovePolicySide(const NetworkSettings& nw, const PolicySide& side) {
  std::lock_guard lock(HostStateMutex());
  // A rule carries the network's name in its comment, so removing it never
  // touches another network's rules, whatever its mark.
  if (nw.Name.IsValid()) {
    // Removals of mangle rules: a rule that is not there is no news.
    for (const Args& rule : SideRemovals(nw, side)) (void)Host().iptablesExec(rule);
  }
  std::vector<Args> commands;
  AddTableRemoval(commands, nw, side.kind, side.mark, side.label + " policy routing");
  RunIpCommands(std::move(commands));
}

// Sets up a side once its cleanup ran. Every reason to stop is checked before
// the first object is added, so a side that stops leaves nothing behind.
// A side that stops for want of its device, subnet or gateway is no failure
// of the host: it is logged, and set up by the next change that finds them.
Result<void> SetUpPolicySide(const NetworkSettings& nw, const PolicySide& side, bool leaveMainTable) {
  const std::string prefix = side.label + " policy routing";
  const std::string& dev = side.device;
  if (!validIfaceName(dev) || !InterfaceExists(dev)) {
    LogINFO(prefix + ": interface " + dev + " not found, skipping");
    return Ok();
  }
  const std::string mark = std::to_string(side.mark);
  const std::string hex = Hex(side.mark);
  const std::string subnet = Subnet(nw);
  if (subnet.empty()) {
    LogERROR(prefix + ": cannot determine subnet for " + nw.Name.Text());
    return Ok();
  }
  DefaultGateway gw = getDefaultGateway();
  if (gw.gateway.empty() || gw.device.empty()) {
    LogERROR(prefix + ": cannot determine default gateway for " + nw.Name.Text());
    return Ok();
  }
  if (!nw.Name.IsValid()) {
    LogERROR(prefix + ": network name is not valid, skipping");
    return Ok();
  }
  if (auto rival = RoutingNumberRival(nw, side.kind, side.mark, SNetworks)) {
    LogERROR(prefix + ": mark " + mark + " of " + nw.Name.Text() + " is also claimed by " + *rival +
             ", skipping");
    return Ok();
  }

  RuleBatch marks;
  for (Args& rule : MangleRules(nw, side, "-A")) marks.Add(std::move(rule));
  HostSteps steps;
  steps.Note(marks.Apply());
  steps.Note(Host().ipExec(
      {"ip", "rule", "add", "fwmark", mark, "table", mark, "priority", std::to_string(kPolicyMarkRulePriority)}));
  steps.Note(Host().ipExec({"ip", "route", "add", subnet, "dev", dev, "table", mark}));

  auto upstream = WgUpstreamInterfaceOf(nw);
  if (upstream && validIfaceName(*upstream)) {
    steps.Note(Host().ipExec(ClosedDefault(mark)));
    steps.Note(RouteThroughUpstream(*upstream, mark, prefix));
    LogINFO(prefix + " (WG upstream): dev=" + dev + " mark=" + mark + " (" + hex +
            ") table=" + mark + " upstream=" + *upstream);
  } else if (upstream) {
    steps.Note(Host().ipExec({"ip", "route", "add", "default", "via", gw.gateway, "dev", gw.device, "table", mark}));
    LogERROR(prefix + ": WG upstream interface not found for " + nw.Name.Text() +
             ", falling back to default gw");
  } else {
    steps.Note(Host().ipExec({"ip", "route", "add", "default", "via", gw.gateway, "dev", gw.device, "table", mark}));
    LogINFO(prefix + " set up: dev=" + dev + " mark=" + mark + " (" + hex + ") table=" + mark +
            " gw=" + gw.gateway);
  }
  // Both devices carry the subnet; the main table keeps the route through
  // the WireGuard device, whose address lies in it.
  if (leaveMainTable) steps.Note(Host().ipExec({"ip", "route", "del", subnet, "dev", dev}));
  return steps.Answer();
}

// One route line of `ip route show default` (a nexthop continuation line
// starts with blanks).
struct RouteLine {
  DefaultGateway route;
  int64_t metric = 0;
};

// The gateway, device and metric named on a route line: the words after
// "via" (past an address family: "via inet6 fe80::1"), "dev" and "metric".
void TakeWords(const std::vector<std::string_view>& words, DefaultGateway& route,
               int64_t* metric) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view next = words[i + 1];
    if (words[i] == "via") {
      if ((next == "inet" || next == "inet6") && i + 2 < words.size()) next = words[i + 2];
      route.gateway = std::string(next);
    } else if (words[i] == "dev") {
      route.device = std::string(next);
    } else if (words[i] == "metric" && metric != nullptr) {
      *metric = ParseDecimal(next).value_or(0);
    }
  }
}

}  // namespace

std::string OvpnDevName(const NetworkSettings& nw) { return "ovpn" + std::to_string(OpenVPNPort(nw)); }

int64_t OvpnPolicyMark(const NetworkSettings& nw) { return OpenVPNPort(nw) + kOpenVPNMarkOffset; }

int64_t WgPolicyMark(const NetworkSettings& nw) {
  std::optional<int64_t> port;
  if (nw.WireGuard) port = nw.WireGuard->ListenPort.Number();
  return (port && *port > 0 ? *port : kDefaultWireGuardPort) + 20000;
}

std::optional<DefaultGateway> PreferredDefaultRoute(std::string_view ipRouteOutput) {
  std::optional<RouteLine> best;
  std::optional<RouteLine> current;
  auto consider = [&] {
    if (current && (!best || current->metric < best->metric)) best = current;
    current.reset();
  };
  for (const std::string& line : SplitString(ipRouteOutput, '\n')) {
    auto words = Fields(line);
    if (words.empty()) continue;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation) {
      // A multipath route names its devices on nexthop lines; the first one
      // stands for the route.
      if (current && current->route.device.empty() && words[0] == "nexthop") {
        TakeWords(words, current->route, nullptr);
      }
      continue;
    }
    consider();
    if (words[0] != "default") continue;
    current = RouteLine{};
    TakeWords(words, current->route, &current->metric);
  }
  consider();
  if (!best) return std::nullopt;
  return best->route;
}

DefaultGateway getDefaultGateway() {
  if (!Host().LookPathOrLog("ip")) return {};
  auto listing = Host().OutputOrError("ip", {"route", "show", "default"});
  if (!listing) return {};
  auto route = PreferredDefaultRoute(*listing);
  if (!route) return {};
  // Both reach a command line: only what the kernel can have printed passes.
  auto address = IpAddress::Parse(route->gateway);
  if (!address || !address->Is4()) route->gateway.clear();
  if (!validIfaceName(route->device)) route->device.clear();
  return *route;
}

std::optional<std::string> WgUpstreamInterfaceOf(const NetworkSettings& nw) {
  if (nw.Upstream.empty()) return std::nullopt;
  auto upstream = SWgUpstreams.Get(nw.Upstream);
  if (!upstream) return std::nullopt;
  return upstream->InterfaceName;
}

void forceCleanupOpenVPNPolicyRouting(const NetworkSettings& nw) { RemovePolicySide(nw, OpenVPNSide(nw)); }

void cleanupOpenVPNPolicyRouting(const NetworkSettings& nw) {
  if (nw.OpenVPNOn()) forceCleanupOpenVPNPolicyRouting(nw);
}

Result<void> commitOpenVPNPolicyRouting(const NetworkSettings& nw) {
  if (!nw.OpenVPNOn()) return Ok();
  std::lock_guard lock(HostStateMutex());
  cleanupOpenVPNPolicyRouting(nw);
  if (!nw.WireGuardOn() || !OnHost(nw.Name.Text())) return Ok();
  return SetUpPolicySide(nw, OpenVPNSide(nw), /*leaveMainTable=*/true);
}

void forceCleanupWireGuardPolicyRouting(const NetworkSettings& nw) {
  if (nw.WireGuard) RemovePolicySide(nw, WireGuardSide(nw));
}

void cleanupWireGuardPolicyRouting(const NetworkSettings& nw) {
  if (nw.WireGuardOn()) forceCleanupWireGuardPolicyRouting(nw);
}

Result<void> commitWireGuardPolicyRouting(const NetworkSettings& nw) {
  if (!nw.WireGuardOn()) return Ok();
  std::lock_guard lock(HostStateMutex());
  cleanupWireGuardPolicyRouting(nw);
  if (!nw.OpenVPNOn() || !OnHost(nw.Name.Text())) return Ok();
  return SetUpPolicySide(nw, WireGuardSide(nw), /*leaveMainTable=*/false);
}

void cleanupUpstreamRouting(const NetworkSettings& nw) {
  std::lock_guard lock(HostStateMutex());
  std::vector<Args> commands;
  AddTableRemoval(commands, nw, RoutingSide::kUpstream, UpstreamRoutingTable(nw.Name.Text()),
                  "Upstream routing");
  RunIpCommands(std::move(commands));
}

void cleanupNetworksRouting(const std::map<std::string, Network>& networks) {
  std::lock_guard lock(HostStateMutex());
  // The sides' mangle rules live in two built-in chains that hold little
  // else: one look at each tells which rules are there, and only those are
  // removed, all in one batch.
  std::vector<Args> removals;
  for (const auto& [name, nw] : networks) {
    if (!nw.Name.IsValid()) continue;
    for (const PolicySide& side : SidesPresent(nw)) {
      for (Args& rule : SideRemovals(nw, side)) removals.push_back(std::move(rule));
    }
  }
  if (!removals.empty()) {
    if (auto iptables = Host().LookPathOrLog("iptables")) {
      std::set<std::string> present;
      for (const char* chain : {"PREROUTING", "OUTPUT"}) {
        present.merge(ListedComments(Host().OutputOf(*iptables, {"-t", "mangle", "-S", chain})));
      }
      RuleBatch batch;
      for (Args& rule : removals) {
        if (present.contains(rule.back())) batch.Add(std::move(rule));
      }
      // A rule of that comment but other words (a mark changed behind the
      // panel's back) refuses the batch; then each removal runs alone, as
      // it would without the look.
      // Refusals are expected; only a missing iptables fails, said already.
      (void)batch.Apply(Refusals::kExpected);
    }
  }
  std::vector<Args> commands;
  for (const auto& [name, nw] : networks) {
    for (const PolicySide& side : SidesPresent(nw)) {
      AddTableRemoval(commands, nw, side.kind, side.mark, side.label + " policy routing");
    }
    AddTableRemoval(commands, nw, RoutingSide::kUpstream, UpstreamRoutingTable(nw.Name.Text()),
                    "Upstream routing");
  }
  if (commands.empty()) return;
  auto ip = Host().LookPathOrLog("ip");
  if (!ip) return;
  // Every word is a keyword or a number: the lines need no quoting.
  std::string input;
  for (const Args& command : commands) input += JoinWords(command) + "\n";
  // -force goes on past a rule or table already gone, which is no news.
  auto run = Host().RunBatch(*ip, {"-force", "-batch", "-"}, std::move(input));
  if (!run) {
    LogDEBUG("Routing cleanup: " + run.error().message);
  } else if (!run->Success()) {
    LogDEBUG("Routing cleanup: " + run->Describe() + " " + std::string(TrimSpace(run->output)));
  }
}

namespace {

// As SetUpPolicySide: what is missing to set it up is logged, no failure.
Result<void> SetUpUpstreamRouting(const NetworkSettings& nw) {
  auto upstream = WgUpstreamInterfaceOf(nw);
  if (!upstream) return Ok();
  if (upstream->empty() || !validIfaceName(*upstream)) {
    LogERROR("Upstream routing: cannot resolve interface for " + nw.Name.Text() +
             " upstream=" + nw.Upstream);
    return Ok();
  }
  const std::string subnet = Subnet(nw);
  if (subnet.empty()) return Ok();
  const int64_t table = UpstreamRoutingTable(nw.Name.Text());
  const std::string number = std::to_string(table);
  if (auto rival = RoutingNumberRival(nw, RoutingSide::kUpstream, table, SNetworks)) {
    LogERROR("Upstream routing: table " + number + " of " + nw.Name.Text() + " is also claimed by " +
             *rival + ", skipping");
    return Ok();
  }
  HostSteps steps;
  // Closed before the rule sends anything to it.
  steps.Note(Host().ipExec(ClosedDefault(number)));
  steps.Note(Host().ipExec(
      {"ip", "rule", "add", "from", subnet, "table", number, "priority", std::to_string(kUpstreamRulePriority)}));
  steps.Note(RouteThroughUpstream(*upstream, number, "Upstream routing"));
  if (!steps.ok()) return steps.Answer();
  LogINFO("Upstream routing set up: network=" + nw.Name.Text() + " upstream=" + nw.Upstream +
          " dev=" + *upstream + " table=" + number);
  return Ok();
}

}  // namespace

Result<void> fillUpstreamTables(const std::string& upstream, const std::string& link) {
  if (!validIfaceName(link)) return Ok();
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  for (const NetworkSettings& nw : SNetworks.GetAllSettings()) {
    if (nw.Upstream != upstream) continue;
    std::vector<int64_t> tables = {UpstreamRoutingTable(nw.Name.Text())};
    if (nw.WireGuardOn() && nw.OpenVPNOn()) tables.insert(tables.end(), {WgPolicyMark(nw), OvpnPolicyMark(nw)});
    for (int64_t table : tables) {
      const std::string number = std::to_string(table);
      // Only a table this panel closed for the upstream is filled: a table
      // left out (a contested number, a side without its device) stays
      // empty, as its set-up left it.
      auto listing = Host().OutputOrError("ip", {"route", "show", "table", number});
      if (!listing || !Contains(*listing, "unreachable default")) continue;
      steps.Note(RouteThroughUpstream(link, number, "Upstream routing"));
    }
  }
  return steps.Answer();
}

Result<void> commitUpstreamRouting(const NetworkSettings& nw) {
  std::lock_guard lock(HostStateMutex());
  cleanupUpstreamRouting(nw);
  // The rule "from SUBNET" of a network whose subnet the host holds would
  // send the host's own neighbours' packets into the upstream's table.
  if (!OnHost(nw.Name.Text())) return Ok();
  return SetUpUpstreamRouting(nw);
}

Result<void> setUpNetworkRouting(const NetworkSettings& nw) {
  if (!OnHost(nw.Name.Text())) return Ok();
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  if (nw.WireGuardOn() && nw.OpenVPNOn()) {
    steps.Note(SetUpPolicySide(nw, WireGuardSide(nw), /*leaveMainTable=*/false));
    steps.Note(SetUpPolicySide(nw, OpenVPNSide(nw), /*leaveMainTable=*/true));
  }
  steps.Note(SetUpUpstreamRouting(nw));
  return steps.Answer();
}

std::optional<std::string> RoutingNumberRival(const NetworkSettings& nw, RoutingSide side,
                                              int64_t number, const NetworkStore& networks) {
  for (const RoutingClaim& claim : ClaimsOf(nw)) {
    if (claim.side != side && claim.number == number) {
      return nw.Name.Text() + " (" + SideLabel(claim.side) + ")";
    }
  }
  // The upstream store is read after the network store's lock is released.
  for (const NetworkSettings& other : networks.GetAllSettings()) {
    if (other.Name == nw.Name) continue;
    for (const RoutingClaim& claim : ClaimsOf(other)) {
      if (claim.number == number) return other.Name.Text();
    }
  }
  return std::nullopt;
}

}  // namespace corvatel
