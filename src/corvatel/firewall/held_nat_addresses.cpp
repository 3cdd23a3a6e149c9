// The addresses a network's NAT rules write now, read back from its chains.
// When the host has no public IPv4 address to resolve a network's egress to
// (an uplink waiting for DHCP, or one with IPv6 only), a refill writes these
// again: the rules stay as they were rather than lose their NAT or take the
// address of another link. A rebuild that empties every network's chains
// before it fills them (a start, the global filter) reads them first.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

// The rules of the nat table as iptables -S lists them: of `chain` only,
// or every chain's for an empty one.
std::string NatListing(const std::string& chain) {
  auto iptables = Host().Find("iptables");
  if (!iptables) return "";
  std::vector<std::string> args = {"-t", "nat", "-S"};
  if (!chain.empty()) args.push_back(chain);
  return Host().OutputOrEmpty(*iptables, args);
}

// The value after `option` in the first rule of `chain` in `listing` whose
// comment begins with `commentPrefix`, up to any "/"; "" when none.
std::string HeldRuleAddress(const std::string& listing, const std::string& chain, std::string_view option,
                            std::string_view commentPrefix) {
  const std::string head = "-A " + chain + " ";
  for (const std::string& line : SplitString(listing, '\n')) {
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

std::string SourceNatIn(const std::string& listing, const std::string& network) {
  return HeldRuleAddress(listing, NetworkChainNames(network).Nat, "--to-source", "auto_nat_" + network);
}

std::string ForwardIn(const std::string& listing, const std::string& network) {
  return HeldRuleAddress(listing, NetworkChainNames(network).DNat, "-d", "auto_dnat_");
}

struct KeptAddresses {
  std::string source;   // the source NAT's
  std::string forward;  // the forwards'
};

std::mutex held_nat_mu;
std::map<std::string, KeptAddresses> held_nat;  // by network; guarded by held_nat_mu

KeptAddresses Kept(const std::string& network) {
  std::lock_guard lock(held_nat_mu);
  auto found = held_nat.find(network);
  return found == held_nat.end() ? KeptAddresses{} : found->second;
}

}  // namespace

std::string HeldSourceNatAddress(const std::string& network) {
  const std::string held = SourceNatIn(NatListing(NetworkChainNames(network).Nat), network);
  return held.empty() ? Kept(network).source : held;
}

std::string HeldForwardAddress(const std::string& network) {
  const std::string held = ForwardIn(NatListing(NetworkChainNames(network).DNat), network);
  return held.empty() ? Kept(network).forward : held;
}

void KeepHeldNatAddresses(const std::map<std::string, Network>& networks) {
  const std::string listing = NatListing("");
  std::lock_guard lock(held_nat_mu);
  std::map<std::string, KeptAddresses> read;
  for (const auto& [network, _] : networks) {
    KeptAddresses& now = read[network];
    const KeptAddresses before = held_nat.contains(network) ? held_nat[network] : KeptAddresses{};
    now.source = SourceNatIn(listing, network);
    if (now.source.empty()) now.source = before.source;
    now.forward = ForwardIn(listing, network);
    if (now.forward.empty()) now.forward = before.forward;
  }
  held_nat = std::move(read);
}

}  // namespace corvatel
