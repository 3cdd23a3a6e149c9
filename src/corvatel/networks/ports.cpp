#include "corvatel/networks/ports.h"

#include "base/address.h"

namespace corvatel {

namespace {

std::int64_t DecimalOrZero(std::string_view text) {
  return ParseDecimal(text).value_or(0);
}

std::string ForwardOwner(const NetworkPortUse& network) { return "Port forward (network: " + network.name + ")"; }

// Whether a holder of the transport `held` takes the port from one asked
// for `asked`; an empty transport is either.
bool SameTransport(std::string_view held, std::string_view asked) {
  return held.empty() || asked.empty() || held == asked;
}

// A forward without a transport is written as a TCP one.
std::string_view ForwardTransport(const ForwardedPort& forward) {
  return forward.protocol.empty() ? "tcp" : std::string_view(forward.protocol);
}

// Who asks for a port: an OpenVPN server is kept from every other OpenVPN
// server's port whatever their transports, since each names its tun device
// after its port (ovpn1194) and a second server of that port cannot make its
// device.
enum class Asker { kAny, kOpenVpnServer };

// The panel's own listeners: the console, IKEv2 and the networks' VPN ports.
// The console's ports, named by the settings file, are kept from every
// service whatever its transport.
PortOwner ServiceOwner(int port, std::string_view protocol, std::string_view excludeNetwork,
                       const PortCensus& census, Asker asker = Asker::kAny) {
  if (port == DecimalOrZero(census.web_port)) return {"Panel web port", true};
  if (census.certificate_mode && (port == 443 || port == 80)) return {"Panel web port", true};
  const bool udp = SameTransport("udp", protocol);
  if (udp && census.ikev2_enabled && (port == 500 || port == 4500)) return {"IKEv2 (fixed)", true};
  for (const UpstreamPort& upstream : census.upstreams) {
    if (udp && upstream.port == port) return {"Upstream (upstream: " + upstream.name + ")", true};
  }
  for (const NetworkPortUse& network : census.networks) {
    if (network.name == excludeNetwork) continue;
    if (udp && network.has_wireguard && network.wireguard_enabled &&
        port == network.wireguard_listen_port.Number().value_or(0)) {
      return {"WireGuard (network: " + network.name + ")", true};
    }
    if (network.has_openvpn && network.openvpn_enabled && port == network.openvpn_port &&
        (asker == Asker::kOpenVpnServer || SameTransport(network.openvpn_protocol, protocol))) {
      return {"OpenVPN (network: " + network.name + ")", true};
    }
  }
  return {};
}

// A program of the host on `port` with the transport `protocol`.
PortOwner HostListenerOwner(int port, std::string_view protocol, const PortCensus& census) {
  for (const HostListener& listener : census.host_listeners) {
    if (listener.port != port || !SameTransport(listener.protocol, protocol)) continue;
    const std::string held = "(" + listener.protocol + " " + std::to_string(port) + ")";
    return {listener.program.empty() ? "Host socket " + held : "Host program " + listener.program + " " + held, true};
  }
  return {};
}

// IsPortInUse for `asker`.
PortOwner PortOwnerFor(int port, std::string_view protocol, std::string_view excludeNetwork, const PortCensus& census,
                       Asker asker) {
  if (PortOwner service = ServiceOwner(port, protocol, excludeNetwork, census, asker); service.in_use) return service;
  for (const NetworkPortUse& network : census.networks) {
    for (const ForwardedPort& forward : network.forwards) {
      if (forward.port == port && SameTransport(ForwardTransport(forward), protocol)) {
        return {ForwardOwner(network), true};
      }
    }
  }
  return HostListenerOwner(port, protocol, census);
}

}  // namespace

std::string OpenVpnTransport(std::string_view proto) {
  if (proto.starts_with("tcp")) return "tcp";
  if (proto.starts_with("udp")) return "udp";
  return "";
}

PortOwner IsPortInUse(int port, std::string_view protocol, std::string_view excludeNetwork,
                      const PortCensus& census) {
  return PortOwnerFor(port, protocol, excludeNetwork, census, Asker::kAny);
}

PortOwner OpenVpnPortOwner(int port, std::string_view protocol, std::string_view excludeNetwork,
                           const PortCensus& census) {
  return PortOwnerFor(port, protocol, excludeNetwork, census, Asker::kOpenVpnServer);
}

PortOwner ForwardPortOwner(int port, std::string_view protocol, std::string_view network,
                           std::string_view key, const PortCensus& census) {
  if (PortOwner service = ServiceOwner(port, protocol, "", census); service.in_use) return service;
  for (const NetworkPortUse& other : census.networks) {
    if (other.forwards_not_told && other.name != network) return {ForwardOwner(other), true};
    for (const ForwardedPort& forward : other.forwards) {
      if (other.name == network && forward.key == key) continue;
      if (forward.port == port && SameTransport(ForwardTransport(forward), protocol)) {
        return {ForwardOwner(other), true};
      }
    }
  }
  return HostListenerOwner(port, protocol, census);
}

void PortCensus::Put(NetworkPortUse use) {
  for (NetworkPortUse& network : networks) {
    if (network.name == use.name) {
      network = std::move(use);
      return;
    }
  }
  networks.push_back(std::move(use));
}

std::optional<HeldPort> IKEv2PortsHeld(const PortCensus& census) {
  PortCensus others = census;
  others.ikev2_enabled = false;
  for (int port : {500, 4500}) {
    if (PortOwner owner = IsPortInUse(port, "udp", "", others); owner.in_use) return HeldPort{port, std::move(owner)};
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> LockPortCensus() {
  static std::mutex census;
  return std::unique_lock(census);
}

}  // namespace corvatel
