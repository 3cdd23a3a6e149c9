// The host's own public IPv4 addresses, which VPN networks can leave from
// (system upstreams), and the primary one, which the VPN services offer as
// the server address clients connect to.
//
// Holds no state: every call reads the live interfaces and routes again, so
// each list sees the host as it is now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/record_codec.h"

namespace corvatel {

// One egress choice. A network's `upstream` holds its Name: the address of a
// system upstream, the tunnel's name of a WireGuard upstream (which can never
// look like an address: it holds no "." or ":").
struct Upstream {
  std::string Name;
  std::string Type;       // "system" or "wireguard"
  std::string IP;         // the address traffic leaves from
  std::string Interface;  // the live entry (eth0, eth0:1) or the tunnel's link
  std::string Label;
  bool System = false;
  std::string Status;    // "up" or "down"
  bool Primary = false;  // the address lies on the default route's interface

  static const RecordFields<Upstream>& Fields();
};

// The host's public IPv4 addresses, primary rows first, then by address
// (byte order). Empty when the live interfaces cannot be read.
std::vector<Upstream> GetSystemUpstreams();

// The lowest public address on the default route's interface; without one,
// the first IPv4 address of that interface (a host behind a router). A
// link of the VPN services or tunnels (isVPNInterface, or a point-to-point
// link without hardware address such as a tun) and the loopback never
// count, nor does an address inside one of `vpnSubnets`: a client handed a
// gateway of its own network as the server, or a network's traffic leaving
// from it, would reach nobody. "" when the host has no such address (its
// uplink waits for DHCP, or has IPv6 only) or no default route: another
// link's address (a LAN's) is never the public one.
std::string GetPrimaryUpstreamIP(const std::vector<IpPrefix>& vpnSubnets);

// Whether one of the host's links holds `address` now (an address a
// server can bind).
bool IsAddressOfHost(std::string_view address);

// Links of the VPN services and upstream tunnels ("wgup", "wg", "ovpn",
// "tun", "ipsec" prefixes), whose addresses are never egress choices.
bool isVPNInterface(std::string_view name);

// An IPv4 address (dotted or ::ffff:-mapped) outside 10/8, 172.16/12,
// 192.168/16, 169.254/16, 127/8 and 100.64/10. IPv6 addresses and texts that
// are no address are never public here.
bool isPublicIP(std::string_view address);

}  // namespace corvatel
