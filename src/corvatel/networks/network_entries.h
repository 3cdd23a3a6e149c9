// The entries of a network's record that are changed one by one: the keys
// of its port forwards, and the choice, normalisation and removal of the
// rules of its own firewall lists.
//
// Pure functions on the values they are given: no store, no lock, no file,
// no host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvatel/networks/networks.h"

namespace corvatel {

// The key of a port forward in the network's map: "80_tcp".
std::string PortForwardKey(int64_t dstPort, std::string_view protocol);

// The key a delete names by its path: the port read as a decimal integer (a
// sign and leading zeros accepted) and the protocol exactly as sent.
// nullopt when the port is no integer.
std::optional<std::string> PortForwardKeyFromPath(std::string_view dstPort, std::string_view protocol);

// Whether `ruleType` is "filter", "nat", "dnat" or "mangle".
bool IsNetworkRuleType(std::string_view ruleType);

// The top or the custom list of `ruleType`; nullptr for any other type.
std::vector<NetworkFirewallRule>* NetworkRuleList(NetworkFirewall& firewall, std::string_view ruleType, bool top);

// A new rule as it is stored: the action and protocol trimmed and in upper
// case (no protocol: "ANY"), an empty or blank address "0.0.0.0/0", an empty
// or blank port "0". Addresses and ports with text in them stay as sent.
void NormaliseNewRule(NetworkFirewallRule& rule);

// Removes the rules named `name` from the top list of `ruleType`, or, when
// that list holds none, from its custom list. The number removed (0 for an
// unknown type).
size_t RemoveNetworkRules(NetworkFirewall& firewall, std::string_view ruleType, const std::string& name);

}  // namespace corvatel
