// Links the sandbox host gets for a test, made with the real `ip`. A veth
// pair stands in for a network card: the kernel accepts addresses, routes and
// traffic-control classes on it, and deleting `name` takes its peer along.
#pragma once

#include <string>

#include "support/shell.h"

namespace corvatel::testing {

inline void AddLink(const std::string& name) {
  Shell("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name +
        " up && ip link set " + name + "p up");
}

// A link holding the host's own address (with its prefix length) and the
// default route through `gateway`: what the code takes for the upstream
// device and the host's external address.
inline void AddUplink(const std::string& name, const std::string& address,
                      const std::string& gateway) {
  AddLink(name);
  Shell("ip address add " + address + " dev " + name + " && ip route add default via " + gateway +
        " dev " + name);
}

// Takes back what the VPN services leave in the kernel: every WireGuard
// link, the filter, NAT and mangle rules and chains, the IPv6 mangle table
// and every ipset.
inline void ClearVpnKernelState() {
  Shell("for l in $(wg show interfaces); do ip link del $l; done;"
        " for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
        " ip6tables -t mangle -F; ip6tables -t mangle -X; ipset destroy 2>/dev/null");
}

}  // namespace corvatel::testing
