// The accepts that keep the panel's own services reachable while the
// filter INPUT chain's policy is "DROP": loopback, the replies to the
// host's own connections, and each port a service of the panel listens on
// (the console's certificate-mode listeners, IKEv2 while on with its ESP
// packets, the upstream links, every network's WireGuard and OpenVPN
// server, the DNS server for the VPN subnets while on). Each carries a
// comment of kServiceAcceptPrefix that the integrity audit probes. With any
// other policy there are none: INPUT then accepts what no rule drops.
//
// They stand in INPUT right behind the system rules and ahead of the
// user's rules, written there by the global rebuild and put in line by
// CommitPanelServiceAccepts between rebuilds. Nothing is kept: the set is
// derived afresh from the firewall settings, the port census and the
// networks at every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/host/netfilter_batch.h"

namespace corvatel {

inline constexpr std::string_view kServiceAcceptPrefix = "auto_input_";

// One accept: the match words between "-A INPUT" and "-j ACCEPT", and its
// comment.
struct ServiceAccept {
  std::string Comment;
  std::vector<std::string> Match;

  // "-A INPUT", the match, "-j ACCEPT" and the comment.
  std::vector<std::string> AppendWords() const;
};

// The DNS server's switch, read by the start's wiring (the DNS area sits
// above the firewall); while unset the DNS server counts as off.
void SetDnsServingReader(bool (*reader)());

// The accepts for `policyInput`: none unless it is "DROP". Reads the port
// census, the networks' settings (those whose record cannot be read by
// what the census and their placeholder tell) and the DNS switch; takes
// their locks, so callers hold none of them.
std::vector<ServiceAccept> PanelServiceAccepts(const std::string& policyInput);

// Puts the accepts for the live firewall settings in place of those INPUT
// holds, right behind the last system rule, in one batch: no accept is
// missing meanwhile. Under HostStateMutex. Ok, or why the batch did not
// take (then a chains-only rebuild writes INPUT whole).
Result<void> CommitPanelServiceAccepts();

}  // namespace corvatel
