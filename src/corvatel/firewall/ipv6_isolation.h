// The wall between VPN networks over IPv6.
//
// ip6tables' built-in filter chains are the host's own: the panel never
// flushes them nor moves their rules. It judges forwarded IPv6 traffic in a
// chain of its own, kIPv6IsolationChain, reached by one jump that stands
// first in ip6tables FORWARD, where no accept of the host's own opens the
// wall ahead of it. The chain reads as IPv4's derived FORWARD rules
// (firewall.h) do, from the same networks and peerings, the networks left
// off the host left out:
//  - the peering accepts: "peering_<name>" between the WireGuard links of
//    two peered networks with IPv6 on, and "auto_peering_ipv6_<name>_AtoB"
//    (and "_BtoA" when bidirectional) between their IPv6 prefixes, whatever
//    protocol carries the traffic;
//  - "auto_intra_ipv6_<name>" for a network with client_to_client;
//  - with two or more networks (counted as on IPv4), one of them with an
//    IPv6 prefix, the isolation: one DROP between members of the set
//    kVpnNetsIpset6 ("auto_isolation_ipv6_ipset") when ipset is installed,
//    else one DROP per ordered pair of networks that no peering exempts
//    ("auto_isolation_ipv6_<A>_to_<B>"). As on IPv4, the set's drop also
//    keeps a network's own clients apart unless client_to_client accepts.
// Every rebuild of the global filter refills the chain whole and puts its
// jump back when it is gone, in one ip6tables-restore batch: the chain is
// never seen empty, nor the drop without the accepts ahead of it. While the
// peering file cannot be read, the peering accepts the chain holds are
// kept; so are the intra-network accepts of networks whose record cannot
// be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/firewall/firewall.h"

namespace corvatel {

inline constexpr std::string_view kIPv6IsolationChain = "ZV6_ISOLATION";

// One rule of the chain.
struct IPv6IsolationRule {
  std::string Comment;
  std::string Action;                // "ACCEPT" or "DROP"
  std::string Source, Destination;   // prefixes, links or the set, as listed
  std::vector<std::string> Words;    // the rule, appended to the chain
  bool Listed = false;               // a row of the pre-rule listing, as IPv4's
};

// The rules of the chain in their order for `networks` (those on the host;
// the networks whose record cannot be read are added by their placeholders)
// and `peerings`; `ipset`: the ipset tool is installed.
std::vector<IPv6IsolationRule> IPv6IsolationRules(const NetworkMap& networks,
                                                  const std::vector<NetworkPeering>& peerings, bool ipset);

// Refills the chain with IPv6IsolationRules and puts its jump first in
// FORWARD when FORWARD holds none, in one batch that also removes the
// peering accepts an older panel appended to FORWARD itself. The set is
// the VPN-subnet refill's (createVpnNetsIpset). Ok, or the first refused
// line; "Package not found: ip6tables" without the tool.
Result<void> commitIPv6IsolationRules(const NetworkMap& networks, const std::vector<NetworkPeering>& peerings);

}  // namespace corvatel
