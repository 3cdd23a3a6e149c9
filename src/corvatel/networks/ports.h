// Which service of the panel already holds a port: the console's web port,
// IKEv2's fixed ports, the WireGuard and OpenVPN ports of the networks and
// the ports their forwards take from the host.
//
// IsPortInUse is a pure function over a PortCensus that the caller fills from
// the settings, the IKEv2 settings and a copy of the networks taken under the
// network store's read lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/port.h"

namespace corvatel {

// A port one of a network's forwards takes on the host.
struct ForwardedPort {
  std::string key;       // its key in the network's forwards ("8080_tcp")
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
};

// The ports one network holds; a protocol counts only when its section is
// present and enabled.
struct NetworkPortUse {
  std::string name;
  bool has_wireguard = false;
  bool wireguard_enabled = false;
  Port wireguard_listen_port;
  bool has_openvpn = false;
  bool openvpn_enabled = false;
  int openvpn_port = 0;
  std::vector<ForwardedPort> forwards;
};

struct PortCensus {
  std::string web_port;  // WebPort of the settings file, as written
  bool ikev2_enabled = false;
  std::vector<NetworkPortUse> networks;

  // Puts `use` in place of the network of its name (added when there is
  // none): an add or an edit is checked against the host as it will be.
  void Put(NetworkPortUse use);
};

struct PortOwner {
  std::string owner;  // empty when the port is free
  bool in_use = false;
};

// The first owner of `port`, in this order: "Panel web port", "IKEv2 (fixed)"
// (500 and 4500 while IKEv2 is enabled), then "WireGuard (network: NAME)" or
// "OpenVPN (network: NAME)" of any network but `excludeNetwork`, then
// "Port forward (network: NAME)" of any network's forward, the excluded
// network's own included: a listener behind a forward's DNAT rule is never
// reached from outside. TCP and UDP are not told apart. A web or listen
// port that is not a number counts as 0.
PortOwner IsPortInUse(int port, std::string_view excludeNetwork,
                      const PortCensus& census);

// The owner of the port a new forward of `network` under `key` would take:
// any service IsPortInUse names (the network's own VPN ports included),
// else another forward of the same port and protocol on any network. The
// forward stored under `key` in `network` is the one being replaced.
PortOwner ForwardPortOwner(int port, std::string_view protocol, std::string_view network,
                           std::string_view key, const PortCensus& census);

// One of IKEv2's fixed ports and who holds it.
struct HeldPort {
  int port = 0;
  PortOwner owner;
};

// The first of IKEv2's ports (500, then 4500) that another service of the
// census or a forward holds: what switching IKEv2 on would cut off, or be
// cut off by (a forward's DNAT rule takes every IKE packet to the host).
// IKEv2's own switch in the census plays no part.
std::optional<HeldPort> IKEv2PortsHeld(const PortCensus& census);

}  // namespace corvatel
