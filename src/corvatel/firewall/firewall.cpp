#include "corvatel/firewall/firewall.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/firewall/ipv6_isolation.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/service_accepts.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/networks/networks_off_host.h"

namespace corvatel {

LiveFirewallConfig FConfig;

namespace {

constexpr const char* kIpv4Forwarding = "/proc/sys/net/ipv4/conf/all/forwarding";
constexpr const char* kIpv6Forwarding = "/proc/sys/net/ipv6/conf/all/forwarding";

bool IsPolicy(const std::string& policy) { return policy == "ACCEPT" || policy == "DROP"; }

void AcceptWhenEmpty(std::string& policy) {
  if (policy.empty()) policy = "ACCEPT";
}

void AcceptEmptyPolicies(FirewallConfig& config) {
  AcceptWhenEmpty(config.PolicyInput);
  AcceptWhenEmpty(config.PolicyForward);
  AcceptWhenEmpty(config.PolicyOutput);
}

// Names go into rule comments; a name that is not letters, digits, "-" and
// "_" (a hand-edited file) would be split into several words.
bool IsSafeName(const std::string& name) {
  if (IsLetterNum(name)) return true;
  LogERROR(
      "Firewall: no derived rule for a network or peering whose name is not letters, "
      "digits, \"-\" and \"_\"");
  return false;
}


// The FORWARD accepts of networks whose record cannot be read
// (KeepIntraNetworkAccepts), as the host held them at the start.
std::mutex kept_intra_mu;
std::vector<std::vector<std::string>> kept_intra_rules;  // guarded by kept_intra_mu

// An IPv4 peering accept the host held at the start while the peering file
// could not be read, with the networks whose subnets it joined then. It
// stands for a peering of those two networks only: once either is gone (or
// on another subnet) it goes, and no network that comes later on the same
// subnet inherits it.
struct KeptPeeringAccept {
  std::vector<std::string> words;
  std::string from, to;              // the networks' names
  std::string fromSubnet, toSubnet;  // as the rule names them
};

// Those kept (KeepPeeringAccepts).
std::mutex kept_peering_mu;
std::vector<KeptPeeringAccept> kept_peering_rules;  // guarded by kept_peering_mu

// The rules of FORWARD, as `iptables -S` words, whose comment `keep`
// takes. None when there is nothing to ask for or the listing fails.
std::vector<std::vector<std::string>> ForwardRulesCommented(bool wanted,
                                                            const std::function<bool(const std::string&)>& keep) {
  auto iptables = wanted ? Host().Find("iptables") : std::nullopt;
  return RulesCommented(iptables ? Host().OutputOrEmpty(*iptables, {"-S", "FORWARD"}) : "", keep);
}

// The word after `flag` in a listed rule ("-s" gives its source); "" when
// there is none.
std::string WordAfter(const std::vector<std::string>& words, const std::string& flag) {
  auto it = std::find(words.begin(), words.end(), flag);
  return it == words.end() || it + 1 == words.end() ? "" : *(it + 1);
}

// Runs `iptables -t TABLE -F CHAIN` (and the same with ip6tables for
// mangle). A flush that fails or prints anything counts as unsuccessful.
bool FlushBuiltinChain(const std::string& table, const std::string& chain, bool both_families,
                       const char* done_message) {
  static const std::map<std::string, std::vector<std::string>> kBuiltin = {
      {"filter", {"INPUT", "FORWARD", "OUTPUT"}},
      {"nat", {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING"}},
      {"mangle", {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"}},
  };
  const auto& chains = kBuiltin.at(table);
  if (std::find(chains.begin(), chains.end(), chain) == chains.end()) {
    LogERROR("Unsuccessful removal of all firewall rules: no built-in chain " + chain + " in " +
             table);
    return false;
  }
  std::vector<std::string> tools = {"iptables"};
  if (both_families) tools.push_back("ip6tables");
  std::vector<std::string> paths;
  for (const auto& tool : tools) {
    auto path = Host().LookPathOrLog(tool);
    if (!path) return false;
    paths.push_back(*path);
  }
  std::lock_guard host(HostStateMutex());
  std::string failure;
  for (const auto& path : paths) {
    // A batch of no input: how the flush ended, both outputs together.
    auto run = Host().RunBatch(path, {"-t", table, "-F", chain}, "");
    if (!run) {
      failure += run.error().message;
    } else if (!run->Success() || !run->output.empty()) {
      failure += run->output.empty() ? run->Describe() : std::string(TrimSpace(run->output));
    }
  }
  if (!failure.empty()) {
    LogERROR("Unsuccessful removal of all firewall rules: " + failure);
    return false;
  }
  LogINFO(done_message);
  return true;
}

// "yes" when the first word of the switch file is "1"; nullopt when the file
// cannot be read.
std::optional<std::string> ForwardingState(const char* file) {
  auto text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  auto words = Fields(*text);
  return !words.empty() && words.front() == "1" ? "yes" : "not";
}

// The policies and the forwarding switch as the host has them: what stands
// for a settings file that cannot be read. A value the host does not show
// stays as it was.
void HoldHostSettings(FirewallConfig& config) {
  if (auto forwarding = ForwardingState(kIpv4Forwarding)) config.IpForward = *forwarding == "yes";
  auto iptables = Host().Find("iptables");
  const std::string listing = iptables ? Host().OutputOrEmpty(*iptables, {"-t", "filter", "-S"}) : "";
  const std::pair<const char*, std::string FirewallConfig::*> chains[] = {{"INPUT", &FirewallConfig::PolicyInput},
                                                                          {"FORWARD", &FirewallConfig::PolicyForward},
                                                                          {"OUTPUT", &FirewallConfig::PolicyOutput}};
  for (const std::string& line : SplitString(listing, '\n')) {
    // "-P FORWARD DROP"
    const std::vector<std::string_view> words = Fields(line);
    if (words.size() != 3 || words[0] != "-P" || !IsPolicy(std::string(words[2]))) continue;
    for (const auto& [chain, policy] : chains) {
      if (words[1] == chain) config.*policy = std::string(words[2]);
    }
  }
}

Result<void> WriteSwitch(const char* file, const std::string& value) {
  std::ofstream out(file);
  out << value;
  out.close();
  if (!out) return Error{std::string("Could not write ") + file};
  return Ok();
}

GlobalFirewallRule DisplayRow(const FirewallRuleFilter& rule, bool automatic) {
  return {rule.Name, rule.Chain, rule.Action, rule.Protocol,  rule.Sip,
          rule.Dip,  rule.Sport, rule.Dport,  rule.LogPrefix, automatic};
}

GlobalFirewallRule DerivedRow(std::string name, std::string action, std::string sip,
                              std::string dip) {
  GlobalFirewallRule row;
  row.Name = std::move(name);
  row.Chain = "FORWARD";
  row.Action = std::move(action);
  row.Protocol = "ANY";
  row.Sip = std::move(sip);
  row.Dip = std::move(dip);
  row.Auto = true;
  return row;
}

}  // namespace

std::filesystem::path FirewallConfigFile() { return Config.DataDir + "firewall/config"; }

// --- Settings ---

const RecordFields<FirewallConfig>& FirewallConfig::Fields() {
  static const RecordFields<FirewallConfig> fields = {
      Field("ip_forward", &FirewallConfig::IpForward),
      Field("ip_forward_ipv6", &FirewallConfig::IpForwardIPv6),
      Field("policy_input", &FirewallConfig::PolicyInput),
      Field("policy_forward", &FirewallConfig::PolicyForward),
      Field("policy_output", &FirewallConfig::PolicyOutput),
  };
  return fields;
}

bool FirewallConfig::Read() {
  const SettingsFileRead read = ReadSettingsFile(FirewallConfigFile(), *this, File, [this] {
    // The defaults, not what memory holds (perhaps of a folder a restore
    // has just replaced).
    *this = FirewallConfig{};
    AcceptEmptyPolicies(*this);
    IpForward = true;
    Write();
    LogINFO("Created a new firewall configuration");
  });
  if (read.Unreadable()) {
    LogERROR("Error reading firewall settings configuration file");
    LogERROR(*File.unreadable +
             ": the firewall settings are not changed, and the host keeps its policies and forwarding");
    HoldHostSettings(*this);
    return false;
  }
  AcceptEmptyPolicies(*this);
  // Still missing: the defaults above could not be written, and stand.
  if (!read.Read()) {
    LogERROR("Error reading firewall settings configuration file");
    return false;
  }
  return true;
}

void FirewallConfig::Decode(const std::string& content) {
  (void)DecodeRecordOver(content, *this);
  AcceptEmptyPolicies(*this);
}

Outcome FirewallConfig::Check() const {
  if (!IsPolicy(PolicyInput)) {
    return Outcome::Refused("Wrong parameter: INPUT policy, should be: ACCEPT or DROP", "policy_input");
  }
  if (!IsPolicy(PolicyForward)) {
    return Outcome::Refused("Wrong parameter: FORWARD policy, should be: ACCEPT or DROP", "policy_forward");
  }
  if (!IsPolicy(PolicyOutput)) {
    return Outcome::Refused("Wrong parameter: OUTPUT policy, should be: ACCEPT or DROP", "policy_output");
  }
  return Outcome::Done();
}

Outcome FirewallConfig::Save() const {
  Outcome saved = SaveSettingsFile(FirewallConfigFile(), *this, File, kModePublic, "the firewall settings");
  if (!saved.IsDone()) LogERROR("Firewall settings not written: " + saved.message());
  return saved;
}

bool FirewallConfig::Write() const { return Save().IsDone(); }

Result<void> FirewallConfig::KeptOnHost() const {
  if (!File.unreadable) return Ok();
  return Error{*File.unreadable + ": the host keeps its policies and forwarding until the file is mended or restored"};
}

Result<void> FirewallConfig::Commit() const {
  HostSteps steps;
  steps.Note(CommitIpForward());
  steps.Note(CommitPolicyInput());
  steps.Note(CommitPolicyForward());
  steps.Note(CommitPolicyOutput());
  return steps.Answer();
}

Result<void> FirewallConfig::CommitIpForward() const {
  if (auto kept = KeptOnHost(); !kept) return kept;
  auto sysctl = Host().LookPathOrLog("sysctl");
  if (!sysctl) return Error{"Package not found: sysctl"};
  const std::string value = IpForward ? "1" : "0";
  HostSteps steps;
  steps.Note(Host().RunStep(*sysctl, {"-w", "net.ipv4.ip_forward=" + value}));
  steps.Note(WriteSwitch(kIpv4Forwarding, value));
  steps.Note(WriteSwitch(kIpv6Forwarding, value));
  if (!steps.ok()) LogERROR("Firewall: IP forwarding not set: " + steps.Answer().error().message);
  return steps.Answer();
}

Result<void> FirewallConfig::CommitPolicy(const std::string& policy_name, const std::string& policy) const {
  if (auto kept = KeptOnHost(); !kept) return kept;
  if (!IsPolicy(policy)) return Ok();
  Result<void> set = Ok();
  {
    std::lock_guard host(HostStateMutex());
    set = Host().iptablesExec({"-P", policy_name, policy});
  }
  if (!set) {
    LogERROR("Firewall policy " + policy_name + " not set: " + set.error().message);
    return set;
  }
  LogINFO("Firewall policy " + policy_name + " set to " + policy);
  return Ok();
}

Result<void> FirewallConfig::CommitPolicyInput() const { return CommitPolicy("INPUT", PolicyInput); }
Result<void> FirewallConfig::CommitPolicyForward() const { return CommitPolicy("FORWARD", PolicyForward); }
Result<void> FirewallConfig::CommitPolicyOutput() const { return CommitPolicy("OUTPUT", PolicyOutput); }

Outcome LiveFirewallConfig::Edit(const FirewallConfig& candidate) {
  if (Outcome checked = candidate.Check(); !checked.IsDone()) return checked;
  // One hold of the netfilter lock over the switches, the policies and the
  // rebuild: no other rebuild runs between the new policies and the filter
  // they belong with.
  std::lock_guard host(HostStateMutex());
  HostSteps steps;
  {
    std::lock_guard update(update_mu_);
    if (auto unreadable = Get().File.unreadable) return KeptUnreadable(*unreadable);
    if (Outcome saved = candidate.Save(); !saved.IsDone()) return saved;
    Set(candidate);
    steps.Note(candidate.Commit());
  }
  steps.Note(FRules.CommitGlobalFilter());
  if (!steps.ok()) {
    return Outcome::Failed("Could not apply the firewall settings: " + steps.Answer().error().message);
  }
  return Outcome::Done();
}

Result<void> LiveFirewallConfig::Commit() const { return Get().Commit(); }

// --- Rule lists ---

// The steps keep the order in which the rules must stand in the kernel:
// every rule is appended, so what is written first stands first. The pre-
// rules and the derived FORWARD rules go in one batch together with the
// flush of the built-in chains, so INPUT and FORWARD are never seen empty.
Result<void> FirewallRules::commitGlobalFilterCommon(bool chainsOnly) {
  std::lock_guard host(HostStateMutex());
  // A network left off the host had its chains removed with the others';
  // its subnet gets no accept or drop in FORWARD.
  NetworkMap stored = SNetworks.GetNetworks();
  KeepHeldNatAddresses(stored);
  RemoveAllNetworkChains(stored, /*withRouting=*/!chainsOnly);
  const NetworkMap networks = OnHostOnly(std::move(stored));

  SetSystemsRulesFilter();
  const std::vector<FirewallRuleFilter> pre = PreRules();
  const std::vector<FirewallRuleFilter> post = PostRules();
  const std::vector<NetworkPeering> peerings = SPeerings.GetPeerings();

  RuleBatch head;
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) {
    head.Add({"-t", "filter", "-F", chain});
  }
  // The system rules stand first, then the accepts of the panel's own
  // services (an INPUT policy of DROP would cut the VPN clients off), then
  // the user's pre-rules.
  for (const auto& rule : pre) {
    if (IsSystemRule(rule)) rule.AddToBatch(head, false);
  }
  for (const ServiceAccept& accept : PanelServiceAccepts(FConfig.Get().PolicyInput)) head.Add(accept.AppendWords());
  for (const auto& rule : pre) {
    if (!IsSystemRule(rule)) rule.AddToBatch(head, false);
  }
  AddKeptRules(head, /*post=*/false);
  commitGlobalPeeringRules(head, networks, peerings);
  commitIntraNetworkAcceptRules(head, networks);
  commitGlobalIsolationRules(head, networks, peerings);
  HostSteps steps;
  steps.Note(head.Apply());
  // The set the IPv6 drop matches was refilled with IPv4's above.
  steps.Note(commitIPv6IsolationRules(networks, peerings));

  steps.Note(
      CreateAllNetworkChains(networks, chainsOnly ? NetworkChainsFill::kRules : NetworkChainsFill::kRulesAndRouting));
  // The chains of a network whose record cannot be read are not rebuilt
  // here, but the flush above took their jump.
  HookKeptNetworkChains(SNetworks.Unreadable().NetworkNames(), /*filterOnly=*/true);

  RuleBatch tail;
  for (const auto& rule : post) rule.AddToBatch(tail, false);
  AddKeptRules(tail, /*post=*/true);
  steps.Note(tail.Apply());
  if (!steps.ok()) LogERROR("Firewall rebuild incomplete: " + steps.Answer().error().message);
  return steps.Answer();
}

bool FirewallRules::DeleteAllRulesFilter(const std::string& chain) {
  return FlushBuiltinChain("filter", chain, false, "Removing all firewall Filter rules.");
}

bool FirewallRules::DeleteAllRulesNat(const std::string& chain) {
  return FlushBuiltinChain("nat", chain, false, "Removing all firewall NAT rules.");
}

bool FirewallRules::DeleteAllRulesMangle(const std::string& chain) {
  return FlushBuiltinChain("mangle", chain, true, "Removing all firewall Mangle rules.");
}

// --- Derived FORWARD rules ---

void commitGlobalPeeringRules(RuleBatch& batch, const NetworkMap& networks,
                              const std::vector<NetworkPeering>& peerings) {
  for (const auto& peering : peerings) {
    std::string a = SubnetOf(networks, peering.NetworkA, NetworkSubnet);
    std::string b = SubnetOf(networks, peering.NetworkB, NetworkSubnet);
    if (a.empty() || b.empty() || !IsSafeName(peering.Name)) continue;
    batch.Add(RuleWords({{"-A", "FORWARD", "-s", a, "-d", b, "-j", "ACCEPT"},
                         CommentWords("auto_peering_" + peering.Name + "_AtoB")}));
    if (peering.Bidirectional) {
      batch.Add(RuleWords({{"-A", "FORWARD", "-s", b, "-d", a, "-j", "ACCEPT"},
                           CommentWords("auto_peering_" + peering.Name + "_BtoA")}));
    }
  }
  std::lock_guard lock(kept_peering_mu);
  std::erase_if(kept_peering_rules, [&](const KeptPeeringAccept& kept) {
    if (SubnetOf(networks, kept.from, NetworkSubnet) == kept.fromSubnet &&
        SubnetOf(networks, kept.to, NetworkSubnet) == kept.toSubnet) {
      return false;
    }
    LogINFO("Kept peering accept of " + kept.from + " and " + kept.to +
            " dropped: the two networks no longer stand on the subnets it joins");
    return true;
  });
  for (const KeptPeeringAccept& kept : kept_peering_rules) batch.Add(kept.words);
}

void commitIntraNetworkAcceptRules(RuleBatch& batch, const NetworkMap& networks) {
  for (const auto& [name, nw] : networks) {
    std::string subnet = NetworkSubnet(nw);
    if (!nw.ClientToClient || subnet.empty() || !IsSafeName(name)) continue;
    batch.Add(RuleWords({{"-A", "FORWARD", "-s", subnet, "-d", subnet, "-j", "ACCEPT"},
                         CommentWords("auto_intra_" + name)}));
  }
  std::lock_guard lock(kept_intra_mu);
  for (const std::vector<std::string>& words : kept_intra_rules) batch.Add(words);
}

std::vector<std::vector<std::string>> ListIntraNetworkAccepts(const std::set<std::string>& networks) {
  return ForwardRulesCommented(!networks.empty(), [&](const std::string& comment) {
    return comment.starts_with("auto_intra_") &&
           networks.contains(comment.substr(std::string_view("auto_intra_").size()));
  });
}

void KeepIntraNetworkAccepts(std::vector<std::vector<std::string>> rules) {
  std::lock_guard lock(kept_intra_mu);
  kept_intra_rules = std::move(rules);
}

void KeepPeeringAccepts() {
  const std::vector<std::vector<std::string>> listed = ForwardRulesCommented(
      SPeerings.Unreadable().has_value(), [](const std::string& comment) { return comment.starts_with("auto_peering_"); });
  const NetworkMap networks = SNetworks.GetNetworks();
  std::map<std::string, std::string> networkOfSubnet;
  for (const std::string& name : SNetworks.Unreadable().NetworkNames()) {
    networkOfSubnet[SubnetOf(networks, name, NetworkSubnet)] = name;
  }
  for (const auto& [name, _] : networks) networkOfSubnet[SubnetOf(networks, name, NetworkSubnet)] = name;
  networkOfSubnet.erase("");
  std::vector<KeptPeeringAccept> kept;
  for (const std::vector<std::string>& words : listed) {
    KeptPeeringAccept accept{words, "", "", WordAfter(words, "-s"), WordAfter(words, "-d")};
    auto from = networkOfSubnet.find(accept.fromSubnet);
    auto to = networkOfSubnet.find(accept.toSubnet);
    // An accept between subnets no network holds any more opens nothing
    // the panel keeps.
    if (from == networkOfSubnet.end() || to == networkOfSubnet.end()) continue;
    accept.from = from->second;
    accept.to = to->second;
    kept.push_back(std::move(accept));
  }
  std::lock_guard lock(kept_peering_mu);
  kept_peering_rules = std::move(kept);
}

void commitGlobalIsolationRules(RuleBatch& batch, const NetworkMap& networks,
                                const std::vector<NetworkPeering>& peerings) {
  // A network whose record cannot be read keeps its subnet in the set and
  // its clients apart from the others.
  if (NetworkCountWithHeld(networks) < 2) return;
  if (Host().ipsetAvailable()) {
    // The set is filled before the batch that refers to it is applied; a
    // set that could not be filled leaves the isolation rule matching an
    // old one, which the refusal logged says.
    (void)createVpnNetsIpset();
    batch.Add(RuleWords({{"-A", "FORWARD", "-m", "set", "--match-set", "zov_vpn_nets", "src", "-m",
                          "set", "--match-set", "zov_vpn_nets", "dst", "-j", "DROP"},
                         CommentWords("auto_isolation_ipset")}));
    return;
  }
  LogWARN("ipset not available, using individual isolation rules");
  for (const IsolationPair& pair : IsolationPairs(networks, peerings, NetworkSubnet)) {
    batch.Add(RuleWords({{"-A", "FORWARD", "-s", pair.from, "-d", pair.to, "-j", "DROP"},
                         CommentWords("auto_isolation_" + pair.a + "_to_" + pair.b)}));
  }
}

std::vector<std::vector<std::string>> RulesCommented(const std::string& listing,
                                                     const std::function<bool(const std::string&)>& keep) {
  std::vector<std::vector<std::string>> kept;
  for (const std::string& line : SplitString(listing, '\n')) {
    std::vector<std::string> words = shellSplit(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--comment" && keep(words[i + 1])) {
        kept.push_back(std::move(words));
        break;
      }
    }
  }
  return kept;
}

std::string SubnetOf(const NetworkMap& networks, const std::string& name, NetworkSubnetOf subnetOf) {
  if (auto it = networks.find(name); it != networks.end()) return subnetOf(it->second);
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  auto held = unreadable.networkPlaceholders.find(name);
  return held == unreadable.networkPlaceholders.end() ? "" : subnetOf(Network{held->second, {}});
}

size_t NetworkCountWithHeld(const NetworkMap& networks) {
  return networks.size() + SNetworks.Unreadable().networks.size();
}

std::vector<IsolationPair> IsolationPairs(const NetworkMap& networks, const std::vector<NetworkPeering>& peerings,
                                          NetworkSubnetOf subnetOf) {
  std::set<std::string> names = SNetworks.Unreadable().NetworkNames();
  for (const auto& [name, _] : networks) names.insert(name);
  std::vector<IsolationPair> pairs;
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      std::string from = SubnetOf(networks, a, subnetOf);
      std::string to = SubnetOf(networks, b, subnetOf);
      if (a == b || from.empty() || to.empty() || PeeringExempts(peerings, a, b)) continue;
      if (!IsSafeName(a) || !IsSafeName(b)) continue;
      pairs.push_back({a, b, std::move(from), std::move(to)});
    }
  }
  return pairs;
}

bool PeeringExempts(const std::vector<NetworkPeering>& peerings, const std::string& from,
                    const std::string& to) {
  return std::any_of(peerings.begin(), peerings.end(), [&](const NetworkPeering& p) {
    return (p.NetworkA == from && p.NetworkB == to) ||
           (p.Bidirectional && p.NetworkA == to && p.NetworkB == from);
  });
}

// --- Tool status ---

const RecordFields<FirewallService>& FirewallService::Fields() {
  static const RecordFields<FirewallService> fields = {
      Field("iptables", &FirewallService::Iptables),
      Field("ipset", &FirewallService::Ipset),
      Field("iproute2", &FirewallService::Iproute2),
      Field("ip_forward", &FirewallService::IpForward),
      Field("ip_forward_ipv6", &FirewallService::IpForwardIPv6),
  };
  return fields;
}

void FirewallService::CheckingInstalledPackages() {
  Iptables = Host().CheckPackageVersion("iptables");
  Ipset = Host().CheckPackageVersion("ipset");
  Iproute2 = Host().CheckPackageVersion("iproute2");
  IpForward = "not";
  auto v4 = ForwardingState(kIpv4Forwarding);
  if (!v4) return;
  IpForward = *v4;
  IpForwardIPv6 = "not";
  auto v6 = ForwardingState(kIpv6Forwarding);
  if (v6) IpForwardIPv6 = *v6;
}

std::vector<GlobalFirewallRule> GetGlobalPreRules() {
  const std::vector<FirewallRuleFilter> pre = FRules.PreRules();
  const NetworkMap networks = SNetworks.GetNetworks();
  const std::vector<NetworkPeering> peerings = SPeerings.GetPeerings();

  std::vector<GlobalFirewallRule> rows;
  for (const auto& rule : pre) {
    if (IsSystemRule(rule)) rows.push_back(DisplayRow(rule, true));
  }
  for (const auto& rule : pre) {
    if (!IsSystemRule(rule)) rows.push_back(DisplayRow(rule, false));
  }
  for (const auto& peering : peerings) {
    std::string a = SubnetOf(networks, peering.NetworkA, NetworkSubnet);
    std::string b = SubnetOf(networks, peering.NetworkB, NetworkSubnet);
    if (a.empty() || b.empty()) continue;
    rows.push_back(DerivedRow("auto_peering_" + peering.Name + "_AtoB", "ACCEPT", a, b));
    if (peering.Bidirectional) {
      rows.push_back(DerivedRow("auto_peering_" + peering.Name + "_BtoA", "ACCEPT", b, a));
    }
  }
  // As the rebuild writes them: the networks whose record cannot be read
  // count, so the listing shows what the kernel holds.
  const bool ipset = Host().ipsetAvailable();
  if (ipset) {
    if (NetworkCountWithHeld(networks) >= 2) {
      rows.push_back(DerivedRow("auto_isolation_ipset", "DROP", "ipset:zov_vpn_nets", "ipset:zov_vpn_nets"));
    }
  } else {
    for (const IsolationPair& pair : IsolationPairs(networks, peerings, NetworkSubnet)) {
      rows.push_back(DerivedRow("auto_isolation_" + pair.a + "_to_" + pair.b, "DROP", pair.from, pair.to));
    }
  }
  // The IPv6 peering accepts and isolation drops, as the IPv4 ones.
  for (const IPv6IsolationRule& rule : IPv6IsolationRules(networks, peerings, ipset)) {
    if (rule.Listed) rows.push_back(DerivedRow(rule.Comment, rule.Action, rule.Source, rule.Destination));
  }
  return rows;
}

std::vector<GlobalFirewallRule> GetGlobalPostRules() {
  std::vector<GlobalFirewallRule> rows;
  for (const auto& rule : FRules.PostRules()) rows.push_back(DisplayRow(rule, false));
  return rows;
}

// The IPv6 peering accepts stand in the IPv6 isolation chain, which every
// rebuild refills.
Result<void> PeeringConfig::Commit() { return FRules.commitGlobalFilterCommon(/*chainsOnly=*/false); }

}  // namespace corvatel
