// The wall between the VPN networks over IPv6 (ipv6_isolation.h) is one
// entry, as IPv4's set rule is: the jump in ip6tables FORWARD, every rule
// the chain must hold (its peering and intra-network accepts and its
// drops), and with ipset every IPv6 prefix in the set. A fix refills the
// set and the chain and puts the jump back, as a rebuild does.
#include <string>
#include <vector>

#include "corvatel/firewall/ipv6_isolation.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/integrity/integrity_probes.h"

namespace corvatel {

namespace {

// The chain's listing holds the rules of `comments` and FORWARD jumps to
// it; false when either cannot be listed.
bool ChainInPlace(const std::vector<std::string>& comments) {
  const std::string chain(kIPv6IsolationChain);
  auto forward = Host().OutputOrError("ip6tables", {"-S", "FORWARD"});
  auto rules = Host().OutputOrError("ip6tables", {"-S", chain});
  if (!forward || !rules || !ListingHasJump(*forward, "FORWARD", chain)) return false;
  for (const std::string& comment : comments) {
    if (!ListingHasComment(*rules, chain, comment)) return false;
  }
  return true;
}

bool PrefixesInSet(const std::vector<std::string>& prefixes) {
  const std::string set(kVpnNetsIpset6);
  for (const std::string& prefix : prefixes) {
    if (!ipsetMemberExists(set, prefix)) return false;
  }
  return true;
}

}  // namespace

std::optional<IntegrityCheck> IPv6IsolationCheck(const IntegrityState& state, const NetworkMap& networks) {
  std::vector<std::string> comments;
  bool drops = false;
  for (const IPv6IsolationRule& rule : IPv6IsolationRules(networks, state.Peerings, state.IpsetInstalled)) {
    comments.push_back(rule.Comment);
    drops = drops || rule.Action == "DROP";
  }
  if (!drops) return std::nullopt;
  std::vector<std::string> prefixes;
  if (state.IpsetInstalled) {
    for (const auto& [name, nw] : networks) {
      if (std::string prefix = NetworkPrefix6(nw); !prefix.empty()) prefixes.push_back(prefix);
    }
  }
  IntegrityCheck check;
  check.entry.Category = "global_rules";
  check.entry.Description = "Isolation DROP (IPv6)";
  check.probe = [comments, prefixes] { return ChainInPlace(comments) && PrefixesInSet(prefixes); };
  check.repair = [networks, peerings = state.Peerings] {
    (void)createVpnNetsIpset();
    (void)commitIPv6IsolationRules(networks, peerings);
  };
  return check;
}

}  // namespace corvatel
