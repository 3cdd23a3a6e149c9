#include "corvatel/operations/host_listeners.h"

#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "corvatel/host/listening_sockets.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

namespace {

// The daemons the panel configures and runs: their sockets are its
// services' (IKEv2's 500 and 4500 count in the census while it is on).
const std::set<std::string>& PanelDaemons() {
  static const std::set<std::string> daemons = {"charon", "named"};
  return daemons;
}

// The UDP ports of the WireGuard links the panel made: the networks' and
// the upstreams', and every WireGuard link under a name the panel derives
// ("wg" + its port, "wgupN"), which also stands for a network or an
// upstream whose record cannot be read (the host keeps its link).
std::set<int> PanelLinkPorts() {
  std::set<std::string> links;
  SNetworks.WithNetworks([&links](const std::map<std::string, Network>& networks) {
    for (const auto& [_, nw] : networks) {
      if (nw.WireGuard) links.insert(nw.WireGuard->InterfaceName);
    }
  });
  for (const WgUpstream& upstream : SWgUpstreams.All()) links.insert(upstream.InterfaceName);
  std::set<int> ports;
  for (const auto& [link, port] : WireGuardLinkPorts()) {
    if (links.contains(link) || link == WireGuardInterfaceName(Port::Of(port)) || IsUpstreamIfaceName(link)) {
      ports.insert(port);
    }
  }
  return ports;
}

bool IsPanelProcess(const std::string& pid) {
  return pid == std::to_string(::getpid()) || PanelDaemons().contains(ProgramOf(pid)) ||
         OpenVpnServerNetworkOf(pid).has_value();
}

}  // namespace

std::vector<HostListener> HostListenersOfCensus() {
  const std::vector<ListeningSocket> sockets = HostListeningSockets();
  if (sockets.empty()) return {};
  const std::map<std::uint64_t, std::string> holders = SocketHolders();
  const std::set<int> linkPorts = PanelLinkPorts();
  std::vector<HostListener> listeners;
  for (const ListeningSocket& socket : sockets) {
    if (socket.protocol == "udp" && linkPorts.contains(socket.port)) continue;
    auto holder = holders.find(socket.inode);
    if (holder != holders.end() && IsPanelProcess(holder->second)) continue;
    listeners.push_back({socket.protocol, socket.port, holder != holders.end() ? ProgramOf(holder->second) : ""});
  }
  return listeners;
}

}  // namespace corvatel
