// The changes of a stored network that are not an edit of the whole
// record: one port forward, route or own firewall rule added or deleted, a
// new WireGuard key pair, and the re-apply of the network's chains.
//
// Each change takes the change lock (LockVpnChanges, network_operations.h)
// and holds it until the host is in line, so that it never interleaves
// with an add, edit, delete or client change of the same network. A port
// forward is checked against the census of the host's ports and stored
// under the census lock (ports.h), so that IKEv2's switch cannot pass its
// own check in between. The
// record is changed on a copy under the store's write lock and stored only
// when the whole change passed; a record whose texts would not be safe on a
// command line or in a daemon's file is refused and nothing is stored. The
// files are written and the host programs run on the stored copy, outside
// the store's lock.
//
// The checks of the entry itself come first, before any lock: a change
// refused for its own values never waits for another one.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

inline constexpr const char* kNetworkNotFound = "Network not found";

// How a change ended, with the network it left stored.
struct ChangedNetwork {
  Outcome outcome;
  Network network;  // as stored after the change; empty unless done
};

// A forward to a destination port and protocol that exist replaces the old
// one, whichever client it led to. The target client must be one of the
// network's.
ChangedNetwork AddPortForward(const std::string& name, const PortForwarding& forward);

// Deletes the forward of `key` (PortForwardKey).
ChangedNetwork DeletePortForward(const std::string& name, const std::string& key);

// The destination is stored as sent: 10.8.0.1/24 and 10.8.0.0/24 are two
// routes.
ChangedNetwork AddNetworkRoute(const std::string& name, const NetworkRoute& route);

ChangedNetwork DeleteNetworkRoute(const std::string& name, const std::string& destination);

// Adds the rule, normalised (NormaliseNewRule), to the top list of
// `ruleType` when `top`, else to its custom list. Top rules go before the
// network's automatic rules, custom rules after them.
ChangedNetwork AddNetworkFirewallRule(const std::string& name, std::string_view ruleType, bool top,
                                           NetworkFirewallRule rule);

// A name in the top list is removed there only; a second delete reaches the
// custom list.
ChangedNetwork DeleteNetworkFirewallRule(const std::string& name, std::string_view ruleType,
                                              const std::string& ruleName);

// A new server key pair, stored, and set on the network's own link where it
// stands (its peers, routes and shaping stay; no other link is touched).
// Profiles handed out before name the old public key: clients need new
// ones.
ChangedNetwork RegenerateNetworkKeys(const std::string& name);

// Refills the network's chains from the record as stored.
Outcome ReloadNetworkFirewall(const std::string& name);

}  // namespace corvatel
