// What a network's own protocol values and the service-wide settings its
// daemons fall back on must agree on, checked from both sides: a network
// add or edit against the live settings, a settings edit against the
// stored networks. Each pair is one the daemon refuses at its start (or the
// kernel at the link's), so that neither door stores a value that stops a
// server behind a 200.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// The service-wide values a network's servers fall back on.
struct ServiceFallbacks {
  int64_t wireguard_mtu = 0;
  int64_t openvpn_mtu = 0;
  std::string openvpn_proto;
  int64_t openvpn_fragment = 0;
};

// `nw` against the settings: an MTU under IPv6's least on a server that
// carries IPv6 (its own or the settings' one, refused naming the field that
// would change it), and a TCP server under a service-wide fragment.
Outcome CheckAgainstServiceFallbacks(const NetworkSettings& nw, const ServiceFallbacks& service);

// The first network that runs WireGuard (OpenVPN) with IPv6 on the
// settings' MTU; the first OpenVPN network of its own proto tcp.
std::optional<std::string> IPv6NetworkOnWireGuardMTU(const std::vector<NetworkSettings>& networks);
std::optional<std::string> IPv6NetworkOnOpenVPNMTU(const std::vector<NetworkSettings>& networks);
std::optional<std::string> OpenVPNNetworkOnOwnTcp(const std::vector<NetworkSettings>& networks);

// A settings edit's `mtu` against the network found above (none: done).
Outcome CheckServiceMTUForIPv6(int64_t mtu, const std::optional<std::string>& ipv6Network);

inline constexpr const char* kFragmentNeedsUdp = "Proto must be udp while the OpenVPN settings set a fragment";

}  // namespace corvatel
