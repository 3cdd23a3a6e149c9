// The addresses a network's NAT rules write now, read back from its chains.
// When the host has no public IPv4 address to resolve a network's egress to
// (an uplink waiting for DHCP, or one with IPv6 only), a refill writes these
// again: the rules stay as they were rather than lose their NAT or take the
// address of a VPN link.
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

// The value after `option` in the first rule of `chain` (nat table) whose
// comment begins with `commentPrefix`, up to any "/"; "" when none.
std::string HeldRuleAddress(const std::string& chain, std::string_view option, std::string_view commentPrefix) {
  auto iptables = Host().Find("iptables");
  if (!iptables) return "";
  const std::string head = "-A " + chain + " ";
  for (const std::string& line : SplitString(Host().OutputOrEmpty(*iptables, {"-t", "nat", "-S", chain}), '\n')) {
    if (!line.starts_with(head)) continue;
    const std::vector<std::string_view> words = Fields(line);
    std::string_view comment, value;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--comment") comment = words[i + 1];
      if (words[i] == option) value = words[i + 1];
    }
    if (!comment.starts_with(commentPrefix)) continue;
    const std::string address(value.substr(0, value.find('/')));
    return IsIPv4Address(address) ? address : "";
  }
  return "";
}

}  // namespace

std::string HeldSourceNatAddress(const std::string& network) {
  return HeldRuleAddress(NetworkChainNames(network).Nat, "--to-source", "auto_nat_" + network);
}

std::string HeldForwardAddress(const std::string& network) {
  return HeldRuleAddress(NetworkChainNames(network).DNat, "-d", "auto_dnat_");
}

}  // namespace corvatel
