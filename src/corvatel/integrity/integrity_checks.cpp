#include "corvatel/integrity/integrity_checks.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/address.h"
#include "base/folder_swap.h"
#include "config/config.h"
#include "corvatel/firewall/client_mark_comments.h"
#include "corvatel/firewall/ipv6_input.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host.h"
#include "corvatel/integrity/integrity_probes.h"
#include "corvatel/networks/client_marks.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

// A repair's own result is not read: the probe that runs after it says
// whether it took, and the entry reports that.

namespace {

using Args = std::vector<std::string>;
// A network of the run's IntegrityState, shared by the checks made from it.
using SharedNetwork = const Network*;

// Probes and repairs refer to the run's own copy of their network, which
// outlives them (see IntegrityState): a network with thousands of clients
// is copied neither per check nor per group.
std::vector<SharedNetwork> SharedNetworks(const IntegrityState& state) {
  std::vector<SharedNetwork> networks;
  networks.reserve(state.Networks.size());
  for (const auto& [name, nw] : state.Networks) networks.push_back(&nw);
  return networks;
}

IntegrityCheck Check(std::string category, std::string description, std::function<bool()> probe,
                     std::function<void()> repair = {}) {
  IntegrityCheck check;
  check.entry.Category = std::move(category);
  check.entry.Description = std::move(description);
  check.probe = std::move(probe);
  check.repair = std::move(repair);
  return check;
}

IntegrityCheck ForNetwork(IntegrityCheck check, const std::string& network,
                          const std::string& client = "") {
  check.entry.Network = network;
  check.entry.Client = client;
  return check;
}

IntegrityCheck Skipped(std::string category, std::string description, std::string reason) {
  IntegrityCheck check;
  check.entry.Category = std::move(category);
  check.entry.Description = std::move(description);
  check.entry.Status = std::string(kCheckSkipped);
  check.entry.Detail = std::move(reason);
  return check;
}

std::function<bool()> CommentProbe(std::string table, std::string chain, std::string comment) {
  return [=] { return iptablesRuleExistsByComment(table, chain, comment); };
}

std::function<void()> RunIptables(Args args) {
  return [args = std::move(args)] { (void)Host().iptablesExec(args); };
}

// "-A FORWARD -s FROM -d TO -j ACCEPT" with its comment.
std::function<void()> AppendForwardAccept(const std::string& from, const std::string& to,
                                          const std::string& comment) {
  return RunIptables({"-A", "FORWARD", "-s", from, "-d", to, "-j", "ACCEPT", "-m", "comment",
                      "--comment", comment});
}

std::function<void()> AppendRule(const FirewallRuleFilter& rule) {
  return [rule] { (void)rule.CommitAdd(false); };
}

// Appends the jump only while the chain still holds none, so a repair never
// adds a second one (a packet would pass the network's chain twice and its
// counters would count it twice).
std::function<void()> AppendJumpUnlessThere(std::string table, std::string chain,
                                            std::string target) {
  return [=] {
    std::lock_guard lock(HostStateMutex());
    if (iptablesJumpExists(table, chain, target)) return;
    Args args = {"-A", chain, "-j", target};
    if (table != "filter") args.insert(args.begin(), {"-t", table});
    (void)Host().iptablesExec(args);
  };
}

// Declares the network's chains and fills them as a load does, in one batch
// per table; adds no jump.
std::function<void()> RefillChains(const SharedNetwork& nw) {
  return [nw] { (void)CommitNetworkChains(*nw); };
}

// The mark checks of one network's clients share one listing of its mangle
// chain and the block chains under it: a listing per check would read the
// whole chain once per client, which at 10,000 clients keeps the audit busy
// for hours. A repair refills the chains, so they are listed again after
// one. A table that cannot be listed gives no comment, and a block chain
// that the first chain does not jump to gives none either: its rules would
// mark nothing.
class SharedChainComments {
 public:
  // `chain`: the network's mangle chain; `blocks`: the block chains under it.
  SharedChainComments(std::string table, std::string chain, std::vector<std::string> blocks)
      : table_(std::move(table)), chain_(std::move(chain)), blocks_(std::move(blocks)) {}

  bool Has(const std::string& comment) {
    if (!listed_) {
      comments_.clear();
      if (auto listed = iptablesChainComments(table_, chain_, blocks_)) comments_ = std::move(*listed);
    }
    listed_ = true;
    return comments_.contains(comment);
  }
  void Forget() { listed_ = false; }

 private:
  std::string table_;
  std::string chain_;
  std::vector<std::string> blocks_;
  bool listed_ = false;
  std::unordered_set<std::string> comments_;
};

std::function<bool()> SharedCommentProbe(std::shared_ptr<SharedChainComments> chain,
                                         std::string comment) {
  return [chain = std::move(chain), comment = std::move(comment)] { return chain->Has(comment); };
}

std::function<void()> RefillChainsListedAgain(const SharedNetwork& nw,
                                              std::shared_ptr<SharedChainComments> chain) {
  return [nw, chain = std::move(chain)] {
    (void)CommitNetworkChains(*nw);
    chain->Forget();
  };
}

// A chain of the panel's naming that nothing stored needs. A network or
// client added since the state was read may need it after all: the probe
// looks again (`findNow` lists such chains from the store as it is), and
// the repair removes the chain only under the change lock, while it is
// still listed.
IntegrityCheck LeftoverChainCheck(const OrphanChain& chain, std::function<std::vector<OrphanChain>()> findNow,
                                  const std::string& without, std::string failedDetail) {
  const auto stillLeft = [chain, findNow = std::move(findNow)] {
    for (const OrphanChain& left : findNow()) {
      if (left.family == chain.family && left.table == chain.table && left.chain == chain.chain) return true;
    }
    return false;
  };
  const std::string family = chain.family == IpFamily::kIPv6 ? "ip6tables " : "";
  IntegrityCheck check = Check(
      "chains", "No " + family + chain.table + " chain " + chain.chain + " " + without,
      [stillLeft] { return !stillLeft(); },
      [stillLeft, chain] {
        auto lock = LockVpnChanges();
        if (stillLeft()) (void)RemoveOrphanNetworkChains({chain});
      });
  check.failedDetail = std::move(failedDetail);
  return check;
}

std::string Hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string RouteComment(std::string destination) {
  std::replace(destination.begin(), destination.end(), '/', '_');
  return "auto_route_" + destination;
}

bool ShapedClient(const Client& client) {
  return !client.Status.IsDisabled() && !client.Mangle.empty();
}

const NetworkEgressFacts& EgressOf(const IntegrityState& state, const std::string& name) {
  static const NetworkEgressFacts kNone;
  auto it = state.Egress.find(name);
  return it == state.Egress.end() ? kNone : it->second;
}

IntegrityCheck RootCheck(const std::string& dev) {
  return Check(
      "traffic_control", "Root HTB qdisc on " + dev, [dev] { return tcQdiscExists(dev); },
      [dev] { (void)TC.CommitAddInterface(dev); });
}

// A network's WireGuard link is the panel's to check while its service is
// on and no device of the host's holds the name (checkWireGuardLinks says
// which, when not).
bool WireGuardLinkChecked(const IntegrityState& state, const Network& nw) {
  return state.WireGuardOn && nw.WireGuardOn() && !nw.WireGuard->InterfaceName.empty() &&
         !state.HeldLinks.contains(nw.Name.Text());
}

IntegrityCheck InterfaceUpCheck(std::string description, const std::string& name,
                                std::string failedDetail) {
  IntegrityCheck check =
      Check("interface", std::move(description), [name] { return interfaceIsUp(name); });
  check.failedDetail = std::move(failedDetail);
  return check;
}

}  // namespace

IntegrityState ReadIntegrityState() {
  IntegrityState state;
  state.Firewall = FConfig.Get();
  state.PreRules = FRules.PreRules();
  state.PostRules = FRules.PostRules();
  state.Peerings = SPeerings.GetPeerings();
  state.Networks = SNetworks.GetNetworks();
  state.Upstreams = SWgUpstreams.All();
  state.GatewayDevices = TC.GatewayDevices();
  state.IpsetInstalled = Host().ipsetAvailable();
  state.Unreadable = SNetworks.Unreadable();
  state.OffHost = SNetworksOffHost.All();
  state.HostHeld = NetworksTheHostHolds(state.Networks, state.OffHost);
  state.ServiceAccepts = PanelServiceAccepts(state.Firewall.PolicyInput);
  state.WireGuardOn = WGConf.Get().Enabled;
  state.OpenVpnOn = OpenVPNConf.Get().Enabled;
  state.HeldLinks = HostHeldLinks(state.Networks);
  UpstreamChoices choices;
  for (const auto& [name, nw] : state.Networks) {
    state.Egress[name] = {choices.UpstreamIP(nw.Upstream), choices.PublicIP(nw.Upstream), WgUpstreamInterfaceOf(nw)};
  }
  return state;
}

std::vector<IntegrityCheck> checkSystem(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  const FirewallConfig config = state.Firewall;
  checks.push_back(
      Check("system", "IPv4 forwarding enabled", ipForwardEnabled, [config] { (void)config.CommitIpForward(); }));
  const std::pair<const char*, std::string> policies[] = {
      {"INPUT", config.PolicyInput}, {"FORWARD", config.PolicyForward}, {"OUTPUT", config.PolicyOutput}};
  for (const auto& [chain_name, configured] : policies) {
    const std::string chain = chain_name;
    const std::string policy = configured.empty() ? "ACCEPT" : configured;
    const std::string covers =
        chain == "INPUT" ? " (IPv4, as are the panel's accepts; IPv6 INPUT is the host's own)" : "";
    checks.push_back(Check(
        "system", chain + " policy is " + policy + covers, [chain, policy] { return iptablesPolicyIs(chain, policy); },
        [config, chain, policy] { (void)config.CommitPolicy(chain, policy); }));
    // No repair: the host's ip6tables rules are its own.
    if (chain == "INPUT" && policy == "DROP") {
      IntegrityCheck ipv6 = Check("system", "IPv6 INPUT (the host's ip6tables) does not accept everything",
                                  [] { return !IPv6InputOpen(); });
      ipv6.failedDetail = kIPv6InputOpenWarning;
      checks.push_back(std::move(ipv6));
    }
  }
  const std::string system(kSystemRuleName);
  checks.push_back(Check("system", system + " rule in INPUT", CommentProbe("filter", "INPUT", system),
                         [system] {
                           FRules.SetSystemsRulesFilter();
                           for (const auto& rule : FRules.PreRules()) {
                             if (rule.Name == system) (void)rule.CommitAdd(false);
                           }
                         }));
  for (const ServiceAccept& accept : state.ServiceAccepts) {
    checks.push_back(Check("system", "INPUT accept " + accept.Comment, CommentProbe("filter", "INPUT", accept.Comment),
                           [] { (void)CommitPanelServiceAccepts(); }));
  }
  // A restore whose swap a crash cut short is completed by the next start;
  // one it could not complete leaves its journal in the backups' staging
  // folder, and the data directory may then miss restored folders.
  checks.push_back(Check("system", "No restore left half done",
                         [] { return !FolderSwapPending(Config.DataDir + "backups/_restore/"); }));
  return checks;
}

std::vector<IntegrityCheck> checkGlobalRules(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& rule : state.PreRules) {
    if (rule.Name.starts_with(kSystemRulePrefix)) continue;
    const std::string chain = rule.Chain.empty() ? "INPUT" : rule.Chain;
    checks.push_back(Check("global_rules", "Pre-rule: " + rule.Name + " in " + chain,
                           CommentProbe("filter", chain, rule.Name), AppendRule(rule)));
  }
  for (const auto& peering : state.Peerings) {
    auto a = state.Networks.find(peering.NetworkA);
    auto b = state.Networks.find(peering.NetworkB);
    if (a == state.Networks.end() || b == state.Networks.end()) continue;
    if (state.OffTheHost(a->first) || state.OffTheHost(b->first)) continue;
    const std::string from = NetworkSubnet(a->second);
    const std::string to = NetworkSubnet(b->second);
    if (from.empty() || to.empty()) continue;
    const std::string ab = "auto_peering_" + peering.Name + "_AtoB";
    checks.push_back(Check("global_rules", "Peering " + peering.Name + " A→B",
                           CommentProbe("filter", "FORWARD", ab), AppendForwardAccept(from, to, ab)));
    if (!peering.Bidirectional) continue;
    const std::string ba = "auto_peering_" + peering.Name + "_BtoA";
    checks.push_back(Check("global_rules", "Peering " + peering.Name + " B→A",
                           CommentProbe("filter", "FORWARD", ba), AppendForwardAccept(to, from, ba)));
  }
  for (const auto& [name, nw] : state.Networks) {
    const std::string subnet = NetworkSubnet(nw);
    if (!nw.ClientToClient || subnet.empty()) continue;
    const std::string comment = "auto_intra_" + name;
    checks.push_back(ForNetwork(Check("global_rules", "Intra-network ACCEPT",
                                      CommentProbe("filter", "FORWARD", comment),
                                      AppendForwardAccept(subnet, subnet, comment)),
                                name));
  }
  // The repair needs the subnets of the networks on the host, not their
  // clients.
  NetworkMap networks;
  for (const auto& [name, nw] : state.Networks) {
    if (!state.OffTheHost(name)) networks.emplace(name, Network{static_cast<const NetworkSettings&>(nw), {}});
  }
  if (state.IpsetInstalled && networks.size() + state.Unreadable.networks.size() >= 2) {
    checks.push_back(Check("global_rules", "Isolation DROP (ipset)",
                           CommentProbe("filter", "FORWARD", "auto_isolation_ipset"),
                           [networks, peerings = state.Peerings] {
                             RuleBatch batch;
                             commitGlobalIsolationRules(batch, networks, peerings);
                             (void)batch.Apply();
                           }));
  }
  if (auto ipv6 = IPv6IsolationCheck(state, networks)) checks.push_back(std::move(*ipv6));
  for (const auto& rule : state.PostRules) {
    const std::string chain = rule.Chain.empty() ? "FORWARD" : rule.Chain;
    checks.push_back(Check("global_rules", "Post-rule: " + rule.Name + " in " + chain,
                           CommentProbe("filter", chain, rule.Name), AppendRule(rule)));
  }
  return checks;
}

std::vector<IntegrityCheck> checkIpset(const IntegrityState& state) {
  const std::string set(kVpnNetsIpset);
  if (!state.IpsetInstalled) return {Skipped("ipset", "ipset available", "ipset not installed")};
  std::vector<IntegrityCheck> checks;
  checks.push_back(Check("ipset", "ipset " + set + " exists", [set] { return ipsetExists(set); },
                         [set] { (void)Host().ipsetExec({"create", set, "hash:net", "-exist"}); }));
  for (const auto& [name, nw] : state.Networks) {
    const std::string subnet = NetworkSubnet(nw);
    if (subnet.empty()) continue;
    checks.push_back(ForNetwork(
        Check("ipset", subnet + " in ipset", [set, subnet] { return ipsetMemberExists(set, subnet); },
              [set, subnet] { (void)Host().ipsetExec({"add", set, subnet, "-exist"}); }),
        name));
  }
  return checks;
}

namespace {

// The networks of the run (readable or not) whose derived chains another
// network derives too, each with one such other network.
std::map<std::string, std::string> NetworksSharingChains(const IntegrityState& state) {
  std::set<std::string> names = state.Unreadable.NetworkNames();
  for (const auto& [name, nw] : state.Networks) names.insert(name);
  std::map<std::string, std::string> sharing;
  for (const auto& [name, nw] : state.Networks) {
    if (auto other = NetworkSharingChains(name, names)) sharing.emplace(name, *other);
  }
  return sharing;
}

// A refill of chains that two networks derive would fill them with one
// network's rules and take the other's: the checks of such a network only
// report.
std::vector<IntegrityCheck> RepairingNoSharedChains(std::vector<IntegrityCheck> checks, const IntegrityState& state) {
  const std::map<std::string, std::string> sharing = NetworksSharingChains(state);
  for (IntegrityCheck& check : checks) {
    auto other = sharing.find(check.entry.Network);
    if (other == sharing.end()) continue;
    check.repair = {};
    check.failedDetail = "The network's chains are also those of network " + other->second;
  }
  return checks;
}

std::vector<IntegrityCheck> checkNetworkChainsOf(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const SharedNetwork& nw : SharedNetworks(state)) {
    const NetworkChains c = NetworkChainNames(nw->Name.Text());
    auto chain = [&](const std::string& description, const std::string& table,
                     const std::string& name) {
      checks.push_back(ForNetwork(
          Check("chains", description + name + " exists",
                [table, name] { return iptablesChainExists(table, name); }, RefillChains(nw)),
          nw->Name.Text()));
    };
    chain("filter chain ", "filter", c.Filter);
    chain("nat SNAT chain ", "nat", c.Nat);
    chain("nat DNAT chain ", "nat", c.DNat);
    chain("mangle chain ", "mangle", c.Mangle);
    auto jump = [&](const std::string& label, const std::string& table, const std::string& from,
                    const std::string& to) {
      checks.push_back(ForNetwork(Check("chains", "Jump " + label + " → " + to,
                                        [=] { return iptablesJumpExists(table, from, to); },
                                        AppendJumpUnlessThere(table, from, to)),
                                  nw->Name.Text()));
    };
    jump("FORWARD", "filter", "FORWARD", c.Filter);
    jump("POSTROUTING", "nat", "POSTROUTING", c.Nat);
    jump("PREROUTING", "nat", "PREROUTING", c.DNat);
    jump("FORWARD(mangle)", "mangle", "FORWARD", c.Mangle);
  }
  // Chains of the panel's naming that no network owns: a network delete
  // that a crash cut short left them, and nothing else would ever remove
  // them.
  // A network whose record cannot be read still owns its chains.
  std::set<std::string> known;
  for (const auto& [name, nw] : state.Networks) known.insert(name);
  for (const auto& [name, file] : state.Unreadable.networks) known.insert(name);
  const auto orphansNow = [] {
    std::set<std::string> now;
    for (const auto& [name, nw] : SNetworks.GetNetworks()) now.insert(name);
    for (const auto& [name, file] : SNetworks.Unreadable().networks) now.insert(name);
    return OrphanNetworkChains(now);
  };
  for (const OrphanChain& orphan : OrphanNetworkChains(known)) {
    checks.push_back(LeftoverChainCheck(orphan, orphansNow, "without its network", "The chain belongs to no network"));
  }
  // Block chains that no client of their network needs: the client change
  // that emptied one was cut short.
  const auto unneededNow = [] {
    return UnneededMarkBlockChains(SNetworks.GetNetworks(), SNetworks.Unreadable().NetworkNames());
  };
  for (const OrphanChain& unneeded : UnneededMarkBlockChains(state.Networks, state.Unreadable.NetworkNames())) {
    checks.push_back(
        LeftoverChainCheck(unneeded, unneededNow, "without its clients", "The chain holds no client's mark rules"));
  }
  return checks;
}

std::vector<IntegrityCheck> checkNetworkRulesOf(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const SharedNetwork& nw : SharedNetworks(state)) {
    const NetworkChains c = NetworkChainNames(nw->Name.Text());
    const std::string& name = nw->Name.Text();
    for (IntegrityCheck& check : PublicAddressChecks(*nw, EgressOf(state, name))) checks.push_back(std::move(check));
    auto marks = std::make_shared<SharedChainComments>("mangle", c.Mangle, MarkBlockChainsOf(*nw).v4);
    for (const auto& [key, client] : nw->Clients) {
      if (!ShapedClient(client)) continue;
      checks.push_back(ForNetwork(
          Check("mangle", "Mangle dst mark (download)",
                SharedCommentProbe(marks, ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, client.Name.Text())),
                RefillChainsListedAgain(nw, marks)),
          name, client.Name.Text()));
      checks.push_back(ForNetwork(
          Check("mangle", "Mangle src mark (upload)",
                SharedCommentProbe(marks, ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv4, client.Name.Text())),
                RefillChainsListedAgain(nw, marks)),
          name, client.Name.Text()));
    }
    for (const auto& route : nw->Routes) {
      checks.push_back(ForNetwork(
          Check("network_rules", "Route ACCEPT → " + route.Destination,
                CommentProbe("filter", c.Filter, RouteComment(route.Destination)), RefillChains(nw)),
          name));
    }
  }
  return checks;
}

}  // namespace

std::vector<IntegrityCheck> checkNetworkChains(const IntegrityState& state) {
  return RepairingNoSharedChains(checkNetworkChainsOf(state), state);
}

std::vector<IntegrityCheck> checkNetworkRules(const IntegrityState& state) {
  return RepairingNoSharedChains(checkNetworkRulesOf(state), state);
}

std::vector<IntegrityCheck> checkPolicyRouting(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const SharedNetwork& nw : SharedNetworks(state)) {
    const std::string& name = nw->Name.Text();
    if (EgressOf(state, name).WgUpstreamInterface) {
      const std::string subnet = NetworkSubnet(*nw);
      if (subnet.empty()) continue;
      const std::string table = std::to_string(UpstreamRoutingTable(name));
      auto repair = [nw] { (void)commitUpstreamRouting(*nw); };
      checks.push_back(ForNetwork(Check("policy_routing", "Upstream ip rule from " + subnet,
                                        [=] { return ipRuleExistsForSubnet(subnet, table); }, repair),
                                  name));
      checks.push_back(ForNetwork(Check("policy_routing", "Upstream routing table " + table + " has default",
                                        [=] { return ipRouteTableHasDefault(table); }, repair),
                                  name));
    }
    if (!nw->WireGuardOn() || !nw->OpenVPNOn()) continue;
    auto fwmark = [&](const std::string& label, int64_t mark, std::function<void()> repair) {
      const std::string hex = Hex(mark);
      const std::string table = std::to_string(mark);
      checks.push_back(ForNetwork(Check("policy_routing", label + " policy ip rule fwmark " + hex,
                                        [=] { return ipRuleExistsForFwmark(hex, table); },
                                        std::move(repair)),
                                  name));
    };
    fwmark("WG", WgPolicyMark(*nw), [nw] { (void)commitWireGuardPolicyRouting(*nw); });
    fwmark("OVPN", OvpnPolicyMark(*nw), [nw] { (void)commitOpenVPNPolicyRouting(*nw); });
  }
  return checks;
}

std::vector<IntegrityCheck> checkConnmarkRules(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const SharedNetwork& nw : SharedNetworks(state)) {
    if (!nw->WireGuardOn() || !nw->OpenVPNOn()) continue;
    const std::string& name = nw->Name.Text();
    checks.push_back(ForNetwork(
        Check("connmark", "WG CONNMARK in PREROUTING", CommentProbe("mangle", "PREROUTING", "wg_connmark_" + name),
              [nw] { (void)commitWireGuardPolicyRouting(*nw); }),
        name));
    checks.push_back(ForNetwork(
        Check("connmark", "OVPN CONNMARK in PREROUTING", CommentProbe("mangle", "PREROUTING", "ovpn_connmark_" + name),
              [nw] { (void)commitOpenVPNPolicyRouting(*nw); }),
        name));
  }
  return checks;
}

std::vector<IntegrityCheck> checkTrafficControl(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const std::string& dev : state.GatewayDevices) checks.push_back(RootCheck(dev));
  for (const auto& [name, nw] : state.Networks) {
    if (state.OffHost.contains(name)) continue;
    std::vector<std::string> devices;
    if (WireGuardLinkChecked(state, nw)) devices.push_back(nw.WireGuard->InterfaceName);
    // A device of the host's under the server's name is not the panel's
    // to shape, nor to repair.
    if (state.OpenVpnOn && nw.OpenVPNOn() && nw.OpenVPN->Port > 0 && !OpenVpnDeviceHeldByHost(nw)) {
      devices.push_back("ovpn" + std::to_string(nw.OpenVPN->Port));
    }
    const auto& upstream = EgressOf(state, name).WgUpstreamInterface;
    if (upstream && !upstream->empty()) devices.push_back(*upstream);
    for (const std::string& dev : devices) checks.push_back(ForNetwork(RootCheck(dev), name));
  }
  for (const auto& [name, nw] : state.Networks) {
    if (state.OffHost.contains(name)) continue;
    ClientInterfaces ifs = NetworkInterfaces(nw, state.GatewayDevices);
    ifs.upstreamIf = EgressOf(state, name).WgUpstreamInterface.value_or("");
    if (!WireGuardLinkChecked(state, nw)) ifs.wgIf.clear();
    if (!state.OpenVpnOn) ifs.ovpnIf.clear();
    for (const auto& [key, client] : nw.Clients) {
      if (!ShapedClient(client)) continue;
      if (client.Mangle.Number().value_or(0) > kMaxClientMark) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "Mangle value %s exceeds TC classid 16-bit limit (max %d)",
                      client.Mangle.Text().c_str(), static_cast<int>(kMaxClientMark));
        IntegrityCheck skipped =
            Skipped("traffic_control", "TC classes for mangle " + client.Mangle.Text(), detail);
        checks.push_back(ForNetwork(std::move(skipped), name, client.Name.Text()));
        continue;
      }
      for (const tcRule& rule : buildRules(client, ifs)) {
        const std::string classid = TcClassId(rule.offset, rule.mangle);
        const std::string dev = rule.dev;
        checks.push_back(ForNetwork(
            Check(
                "traffic_control", "TC class " + classid + " on " + dev,
                [dev, classid] { return tcClassExists(dev, classid); }, [rule] { (void)tcExec(addRule(rule)); }),
            name, client.Name.Text()));
      }
    }
  }
  return checks;
}

std::vector<IntegrityCheck> checkInterfaces(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& [name, nw] : state.Networks) {
    if (state.OffHost.contains(name) || !WireGuardLinkChecked(state, nw)) continue;
    const std::string& link = nw.WireGuard->InterfaceName;
    checks.push_back(ForNetwork(InterfaceUpCheck("WG interface " + link + " is UP", link,
                                                 "Interface down or missing — requires system reload"),
                                name));
  }
  for (const auto& upstream : state.Upstreams) {
    if (!upstream.Enabled || upstream.InterfaceName.empty()) continue;
    checks.push_back(InterfaceUpCheck(
        "Upstream WG " + upstream.Name + " interface " + upstream.InterfaceName + " is UP",
        upstream.InterfaceName, "Upstream interface down — requires reconnect"));
  }
  return checks;
}

std::vector<IntegrityCheck> checkClientCertificates(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  // Without a CA there is nothing to issue from: the service is off, and
  // every profile says so.
  if (OpenVPNConf.Get().CaCert.empty()) return checks;
  // A client added or deleted since the state was read changes who owns a
  // certificate: the probes ask the store again, and a repair acts only
  // under the change lock, on what the store holds then. A client whose
  // record cannot be read owns its certificates as well.
  const auto stored = [](const ClientName& name) {
    return SNetworks.GetClient(name.Text()).has_value() ||
           SNetworks.Unreadable().HeldClientNames().contains(name.Text());
  };
  std::set<std::string> clients = state.Unreadable.HeldClientNames();
  const std::set<std::string> unreadable = clients;
  std::map<std::string, std::string> networkOf;
  for (const auto& [name, nw] : state.Networks) {
    for (const auto& [clientName, client] : nw.Clients) {
      clients.insert(clientName);
      networkOf[clientName] = name;
      if (!nw.OpenVPNOn()) continue;
      const ClientName owner = client.Name;
      checks.push_back(ForNetwork(Check(
                                      "system", "OpenVPN certificate of " + clientName + " issued",
                                      [=] { return OpenVPNConf.ClientCertExists(owner) || !stored(owner); },
                                      [=] {
                                        auto lock = LockVpnChanges();
                                        if (stored(owner)) (void)OpenVPNConf.ReissueLostClientCert(owner);
                                      }),
                                  name, clientName));
    }
  }
  for (const std::string& name : OpenVPNConf.UnownedClientCerts(clients)) {
    const ClientName left = ClientName::FromText(name);
    IntegrityCheck check = Check(
        "system", "OpenVPN certificate " + name + " belongs to a client",
        [=] { return !OpenVPNConf.ClientCertExists(left) || stored(left); },
        [=] {
          auto lock = LockVpnChanges();
          if (!stored(left)) (void)OpenVPNConf.RevokeClientCert(left);
        });
    check.failedDetail = "A valid certificate that no client owns";
    checks.push_back(std::move(check));
  }
  // A lost certificate file re-issued, or an older panel's re-issue, left
  // an earlier certificate of the name valid that nobody is to hold.
  for (const std::string& name : OpenVPNConf.NamesWithUnheldCerts()) {
    if (unreadable.contains(name)) continue;
    const ClientName owner = ClientName::FromText(name);
    IntegrityCheck check = Check(
        "system", "Only the held OpenVPN certificate of " + name + " is valid",
        [=] { return OpenVPNConf.UnheldClientCertSerials(owner).empty(); },
        [=] {
          auto lock = LockVpnChanges();
          (void)OpenVPNConf.RevokeUnheldClientCerts(owner);
        });
    check.failedDetail = "Valid certificates of the name that the panel does not hold";
    if (auto nw = networkOf.find(name); nw != networkOf.end()) check = ForNetwork(std::move(check), nw->second, name);
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace corvatel
