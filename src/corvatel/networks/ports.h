// Which service of the panel already holds a port: the console's listeners,
// IKEv2's fixed ports, the upstream links' UDP ports, the WireGuard and
// OpenVPN ports of the networks (those whose record cannot be read
// included) and the ports their forwards take from the host; and which
// program of the host listens on it.
//
// IsPortInUse is a pure function over a PortCensus that BuildPortCensus
// (networks.h) fills from the settings, IKEv2's switch, the upstream links,
// the host's listening sockets and a copy of the networks taken under the
// network store's read lock.
//
// Owns the census lock (LockPortCensus): every door that takes a port, a
// forward or an IPv6 prefix (a network's add and edit, the forward route,
// IKEv2's switch and its server certificate, a restore) builds the census,
// checks its value against it and stores the value under this one lock, so
// that two doors never both pass a check against a census without the
// other's value.
//
// Lock order: the gate of the settings edits (settings_edits.h), then the
// network change lock (network_operations.h), then IKEv2's service mutex
// (ikev2_conf.h), then the census lock, then every other lock (the network
// and upstream stores', the live records', the DNS and account locks of a
// restore's swap, the netfilter lock HostStateMutex). A door lets the
// census lock go once its value is stored, before its host steps: those
// take IKEv2's service mutex (a reload), which comes before it.
#pragma once

#include <mutex>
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
  std::string openvpn_protocol;  // "tcp" or "udp"; empty when the record does not tell: both
  std::vector<ForwardedPort> forwards;
  // A network whose record cannot be read and whose forwards the host does
  // not tell: it holds every forward port.
  bool forwards_not_told = false;
};

// The UDP port the kernel gave an upstream's link (WireGuard binds one for
// its outgoing tunnel too).
struct UpstreamPort {
  std::string name;  // the upstream's
  int port = 0;
};

// A socket a program of the host (not one of the panel's own servers)
// listens on, or a UDP socket it has bound.
struct HostListener {
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
  std::string program;  // its process's name; empty for a socket no process holds
};

struct PortCensus {
  std::string web_port;  // WebPort of the settings file, as written
  // LetsEncrypSSL "yes": the console also serves 443, and 80 for the
  // certificate authority's challenges (WebPort stays the metrics
  // listener's).
  bool certificate_mode = false;
  bool ikev2_enabled = false;
  std::vector<UpstreamPort> upstreams;
  std::vector<NetworkPortUse> networks;
  std::vector<HostListener> host_listeners;

  // Puts `use` in place of the network of its name (added when there is
  // none): an add or an edit is checked against the host as it will be.
  void Put(NetworkPortUse use);
};

struct PortOwner {
  std::string owner;  // empty when the port is free
  bool in_use = false;
};

// The transport an OpenVPN server of `proto` ("udp", "tcp", "udp6",
// "tcp-server"...) listens with: "udp" or "tcp"; empty when `proto` does
// not tell.
std::string OpenVpnTransport(std::string_view proto);

// The first owner of `port` for the transport `protocol` ("udp" or "tcp";
// empty: either), in this order: "Panel web port" (WebPort, and 443 and 80
// in certificate mode, whatever the transport), "IKEv2 (fixed)" (UDP 500
// and 4500 while IKEv2 is enabled), "Upstream (upstream: NAME)" for an
// upstream link's UDP port, then "WireGuard (network: NAME)" (UDP) or
// "OpenVPN (network: NAME)" (its transport) of any network but
// `excludeNetwork`, then "Port forward (network: NAME)" of any network's
// forward of that transport, the excluded network's own included: a
// listener behind a forward's DNAT rule is never reached from outside; last
// "Host program NAME (udp 51820)" for a program of the host listening on it
// with that transport ("Host socket (udp 51820)" when no process holds the
// socket). Every other port is held only for the transport its holder
// uses: a TCP listener leaves the UDP port free. A web or listen port that
// is not a number counts as 0.
PortOwner IsPortInUse(int port, std::string_view protocol, std::string_view excludeNetwork,
                      const PortCensus& census);

// IsPortInUse asked for an OpenVPN server of the transport `protocol`:
// another network's OpenVPN server holds its port whatever the transport of
// either, since a server's tun device is named after its port (ovpn1194)
// and two servers of one port cannot both have theirs. Every other holder
// counts for its own transport only.
PortOwner OpenVpnPortOwner(int port, std::string_view protocol, std::string_view excludeNetwork,
                           const PortCensus& census);

// The owner of the port a new forward of `network` under `key` would take:
// any service of the forward's transport IsPortInUse names (the network's
// own VPN ports included),
// else another forward of the same port and protocol on any network, or any
// port of another network whose forwards are not told, else a program of
// the host listening on the port with the same protocol. The forward stored
// under `key` in `network` is the one being replaced.
PortOwner ForwardPortOwner(int port, std::string_view protocol, std::string_view network,
                           std::string_view key, const PortCensus& census);

// One of IKEv2's fixed ports and who holds it.
struct HeldPort {
  int port = 0;
  PortOwner owner;
};

// The first of IKEv2's UDP ports (500, then 4500) that another service of
// the census or a forward holds: what switching IKEv2 on would cut off, or be
// cut off by (a forward's DNAT rule takes every IKE packet to the host).
// IKEv2's own switch in the census plays no part.
std::optional<HeldPort> IKEv2PortsHeld(const PortCensus& census);

// The census lock (see above). Never taken while the network store's lock,
// a live record's lock or the netfilter lock is held.
std::unique_lock<std::mutex> LockPortCensus();

}  // namespace corvatel
