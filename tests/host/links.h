// Links the sandbox host gets for a test, made with the real `ip`. A veth
// pair stands in for a network card: the kernel accepts addresses, routes and
// traffic-control classes on it, and deleting `name` takes its peer along.
#pragma once

#include <string>

#include "corvatel/firewall/firewall.h"
#include "support/shell.h"

namespace corvatel::testing {

inline void AddLink(const std::string& name) {
  Shell("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name +
        " up && ip link set " + name + "p up");
}

// A WireGuard link, up, as the panel makes one: a device of another kind
// under a name the panel derives ("wg" + port, "wgupN") is the host's, and
// the panel neither replaces it nor puts its root on it.
inline void AddWireGuardLink(const std::string& name) {
  Shell("ip link add " + name + " type wireguard && ip link set " + name + " up");
}

// A tun device of no program, up, as an OpenVPN server's device looks
// to everything but the server (a device of another kind under an "ovpn"
// name is the host's, and the panel puts no root on it).
inline void AddTun(const std::string& name) {
  Shell("ip tuntap add dev " + name + " mode tun && ip link set " + name + " up");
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

// INPUT's policy back to ACCEPT, in the firewall settings (whose live record
// outlives a test's data folder) and in the kernel.
inline void AcceptInput() {
  if (FConfig.Get().PolicyInput == "DROP") {
    FirewallConfig accept = FConfig.Get();
    accept.PolicyInput = "ACCEPT";
    (void)FConfig.Edit(accept);
  }
  Shell("iptables -P INPUT ACCEPT");
}

// Takes back what the VPN services leave in the kernel: every WireGuard
// link, the filter, NAT and mangle rules and chains, the IPv6 mangle table
// and every ipset.
inline void ClearVpnKernelState() {
  Shell("for l in $(wg show interfaces); do ip link del $l; done;"
        " for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
        " for t in filter mangle; do ip6tables -t $t -F; ip6tables -t $t -X; done; ipset destroy 2>/dev/null");
}

}  // namespace corvatel::testing
