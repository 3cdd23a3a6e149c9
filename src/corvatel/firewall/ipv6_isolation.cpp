#include "corvatel/firewall/ipv6_isolation.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/shell_split.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

const std::string kChain(kIPv6IsolationChain);
constexpr std::string_view kIntraPrefix = "auto_intra_ipv6_";

IPv6IsolationRule ChainRule(std::string comment, std::string action, std::string source, std::string destination,
                            std::vector<std::string> match, bool listed) {
  IPv6IsolationRule rule{std::move(comment), std::move(action), std::move(source), std::move(destination), {}, listed};
  rule.Words = RuleWords({{"-A", kChain}, std::move(match), CommentWords(rule.Comment), {"-j", rule.Action}});
  return rule;
}

IPv6IsolationRule PrefixRule(std::string comment, std::string action, const std::string& from, const std::string& to,
                             bool listed) {
  return ChainRule(std::move(comment), std::move(action), from, to, {"-s", from, "-d", to}, listed);
}

// The accepts between the WireGuard links of two peered networks that both
// have IPv6 on.
void AddLinkAccepts(std::vector<IPv6IsolationRule>& rules, const NetworkMap& networks, const NetworkPeering& peering) {
  auto a = networks.find(peering.NetworkA);
  auto b = networks.find(peering.NetworkB);
  if (a == networks.end() || b == networks.end()) return;
  const Network& na = a->second;
  const Network& nb = b->second;
  if (!na.WireGuard || !nb.WireGuard || !na.IPv6 || !nb.IPv6) return;
  const std::string& in = na.WireGuard->InterfaceName;
  const std::string& out = nb.WireGuard->InterfaceName;
  if (!validIfaceName(in) || !validIfaceName(out)) {
    LogERROR("Peering " + peering.Name + ": a WireGuard interface name is not valid; no IPv6 rule");
    return;
  }
  auto accept = [&](const std::string& from, const std::string& to) {
    rules.push_back(ChainRule("peering_" + peering.Name, "ACCEPT", "in: " + from, "out: " + to,
                              {"-i", from, "-o", to}, false));
  };
  accept(in, out);
  if (peering.Bidirectional) accept(out, in);
}

void AddPeeringAccepts(std::vector<IPv6IsolationRule>& rules, const NetworkMap& networks,
                       const std::vector<NetworkPeering>& peerings) {
  for (const auto& peering : peerings) {
    if (!IsLetterNum(peering.Name)) continue;
    AddLinkAccepts(rules, networks, peering);
    const std::string a = SubnetOf(networks, peering.NetworkA, NetworkPrefix6);
    const std::string b = SubnetOf(networks, peering.NetworkB, NetworkPrefix6);
    if (a.empty() || b.empty()) continue;
    rules.push_back(PrefixRule("auto_peering_ipv6_" + peering.Name + "_AtoB", "ACCEPT", a, b, true));
    if (peering.Bidirectional) {
      rules.push_back(PrefixRule("auto_peering_ipv6_" + peering.Name + "_BtoA", "ACCEPT", b, a, true));
    }
  }
}

// Whether a network of `networks`, or one whose record cannot be read, has
// an IPv6 prefix: without one there is nothing for a drop to match.
bool AnyPrefix6(const NetworkMap& networks) {
  for (const auto& [name, nw] : networks) {
    if (!NetworkPrefix6(nw).empty()) return true;
  }
  for (const auto& [name, held] : SNetworks.Unreadable().networkPlaceholders) {
    if (!NetworkPrefix6(Network{held, {}}).empty()) return true;
  }
  return false;
}

void AddIsolationDrops(std::vector<IPv6IsolationRule>& rules, const NetworkMap& networks,
                       const std::vector<NetworkPeering>& peerings, bool ipset) {
  if (NetworkCountWithHeld(networks) < 2 || !AnyPrefix6(networks)) return;
  if (ipset) {
    const std::string set(kVpnNetsIpset6);
    rules.push_back(ChainRule("auto_isolation_ipv6_ipset", "DROP", "ipset:" + set, "ipset:" + set,
                              {"-m", "set", "--match-set", set, "src", "-m", "set", "--match-set", set, "dst"}, true));
    return;
  }
  for (const IsolationPair& pair : IsolationPairs(networks, peerings, NetworkPrefix6)) {
    rules.push_back(PrefixRule("auto_isolation_ipv6_" + pair.a + "_to_" + pair.b, "DROP", pair.from, pair.to, true));
  }
}

// What the chain holds that no record now says: the peering accepts while
// the peering file cannot be read, and the intra-network accepts of the
// networks whose record cannot be read.
std::vector<std::vector<std::string>> KeptRules(const std::string& ip6tables, bool peeringsUnreadable) {
  const std::set<std::string> held = SNetworks.Unreadable().NetworkNames();
  if (!peeringsUnreadable && held.empty()) return {};
  return RulesCommented(Host().OutputOrEmpty(ip6tables, {"-S", kChain}), [&](const std::string& comment) {
    if (peeringsUnreadable && (comment.starts_with("peering_") || comment.starts_with("auto_peering_ipv6_"))) {
      return true;
    }
    return comment.starts_with(kIntraPrefix) && held.contains(comment.substr(kIntraPrefix.size()));
  });
}

// An IPv6 peering accept an older panel appended to FORWARD itself:
// "-A FORWARD -i A -o B -m comment --comment peering_NAME -j ACCEPT". A
// rule of the host's own never has this exact shape.
bool IsOldPeeringAccept(const std::vector<std::string>& words) {
  return words.size() == 12 && words[1] == "FORWARD" && words[2] == "-i" && words[4] == "-o" && words[6] == "-m" &&
         words[7] == "comment" && words[8] == "--comment" && words[9].starts_with("peering_") && words[10] == "-j" &&
         words[11] == "ACCEPT";
}

// FORWARD as ip6tables lists it now: the removal of the peering accepts an
// older panel put there, unless the peering file cannot be read; and the
// jump to the chain, first, when FORWARD holds none.
void AddForwardChanges(RuleBatch& batch, const std::string& ip6tables, bool peeringsUnreadable) {
  bool jumps = false;
  for (const std::string& line : SplitString(Host().OutputOf(ip6tables, {"-S", "FORWARD"}), '\n')) {
    if (!line.starts_with("-A ")) continue;
    std::vector<std::string> words = shellSplit(line);
    if (words == std::vector<std::string>{"-A", "FORWARD", "-j", kChain}) jumps = true;
    if (peeringsUnreadable || !IsOldPeeringAccept(words)) continue;
    words.front() = "-D";
    batch.Add(std::move(words));
  }
  if (!jumps) batch.Add({"-I", "FORWARD", "1", "-j", kChain});
}

}  // namespace

std::vector<IPv6IsolationRule> IPv6IsolationRules(const NetworkMap& networks,
                                                  const std::vector<NetworkPeering>& peerings, bool ipset) {
  std::vector<IPv6IsolationRule> rules;
  AddPeeringAccepts(rules, networks, peerings);
  for (const auto& [name, nw] : networks) {
    const std::string prefix = NetworkPrefix6(nw);
    if (!nw.ClientToClient || prefix.empty() || !IsLetterNum(name)) continue;
    rules.push_back(PrefixRule(std::string(kIntraPrefix) + name, "ACCEPT", prefix, prefix, false));
  }
  AddIsolationDrops(rules, networks, peerings, ipset);
  return rules;
}

Result<void> commitIPv6IsolationRules(const NetworkMap& networks, const std::vector<NetworkPeering>& peerings) {
  auto ip6tables = Host().LookPathOrLog("ip6tables");
  if (!ip6tables) return Error{"Package not found: ip6tables"};
  std::lock_guard host(HostStateMutex());
  const bool peeringsUnreadable = SPeerings.Unreadable().has_value();
  // The kept rules are read before the batch empties the chain.
  const std::vector<std::vector<std::string>> kept = KeptRules(*ip6tables, peeringsUnreadable);
  std::vector<IPv6IsolationRule> rules = IPv6IsolationRules(networks, peerings, Host().ipsetAvailable());
  // Kept accepts stand with the derived ones, ahead of the drops they open.
  const auto drops = std::stable_partition(rules.begin(), rules.end(),
                                           [](const IPv6IsolationRule& rule) { return rule.Action != "DROP"; });
  RuleBatch batch(IpFamily::kIPv6);
  batch.ResetChain("filter", kChain);
  for (auto rule = rules.begin(); rule != drops; ++rule) batch.Add(rule->Words);
  for (const std::vector<std::string>& words : kept) batch.Add(words);
  for (auto rule = drops; rule != rules.end(); ++rule) batch.Add(rule->Words);
  AddForwardChanges(batch, *ip6tables, peeringsUnreadable);
  Result<void> applied = batch.Apply();
  if (!applied) LogERROR("IPv6 isolation incomplete: " + applied.error().message);
  return applied;
}

}  // namespace corvatel
