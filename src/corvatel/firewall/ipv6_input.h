// What the INPUT policy leaves to the host: the policy of the filter INPUT
// chain and the panel's accepts under it (service_accepts.h) are IPv4's;
// ip6tables' INPUT is the host's own, and the panel neither writes nor
// empties it. On a host with a global IPv6 address whose ip6tables INPUT
// accepts everything, INPUT DROP closes the host's services over IPv4 only:
// the firewall settings' answer and the integrity audit say so.
//
// Reads the host (`ip`, `ip6tables`) at every call; nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvatel {

// The answer of a firewall settings change that sets DROP while IPv6 stays
// open, and the audit's detail of its entry.
inline constexpr std::string_view kIPv6InputOpenWarning =
    "The INPUT policy and the panel's accepts are IPv4's: IPv6 INPUT is the host's own, and ip6tables' "
    "INPUT accepts everything on this host's global IPv6 addresses. Close it with ip6tables, keeping loopback, "
    "replies, and ICMPv6 neighbour discovery and router advertisements (see the Firewall page)";

// The host has a global IPv6 address, and ip6tables' INPUT accepts every
// packet: its policy is ACCEPT and each of its rules accepts (or only
// logs). False when either cannot be read.
bool IPv6InputOpen();

// kIPv6InputOpenWarning while `policyInput` is "DROP" and IPv6InputOpen;
// nullopt otherwise.
std::optional<std::string> IPv6InputLeftOpen(const std::string& policyInput);

}  // namespace corvatel
