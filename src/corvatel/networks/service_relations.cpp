#include "corvatel/networks/service_relations.h"

#include <algorithm>

#include "corvatel/networks/vpn_options.h"

namespace corvatel {

namespace {

// 0 or less leaves the MTU to the settings.
bool OwnWireGuardMTU(const NetworkSettings& nw) { return nw.WireGuard->MTU > 0; }
bool OwnOpenVPNMTU(const NetworkSettings& nw) { return nw.OpenVPN->MTU > 0; }

// The MTU a server runs with, and the field an edit changes it by: the
// network's own, or the settings' one (for which the network's switch to
// IPv6 is what the edit changed).
Outcome CheckIPv6MTU(int64_t own, bool hasOwn, int64_t fallback, const char* ownField) {
  const std::string why = IPv6MTUProblem(hasOwn ? own : fallback);
  if (why.empty()) return Outcome::Done();
  return Outcome::Refused(why, hasOwn ? ownField : "ipv6");
}

template <class Match>
std::optional<std::string> FirstNetwork(const std::vector<NetworkSettings>& networks, Match match) {
  auto found = std::find_if(networks.begin(), networks.end(), match);
  if (found == networks.end()) return std::nullopt;
  return found->Name.Text();
}

}  // namespace

Outcome CheckAgainstServiceFallbacks(const NetworkSettings& nw, const ServiceFallbacks& service) {
  if (nw.IPv6 && nw.WireGuardOn()) {
    if (Outcome mtu = CheckIPv6MTU(nw.WireGuard->MTU, OwnWireGuardMTU(nw), service.wireguard_mtu, "wireguard.mtu");
        !mtu.IsDone()) {
      return mtu;
    }
  }
  if (!nw.OpenVPNOn()) return Outcome::Done();
  if (nw.IPv6) {
    if (Outcome mtu = CheckIPv6MTU(nw.OpenVPN->MTU, OwnOpenVPNMTU(nw), service.openvpn_mtu, "openvpn.mtu");
        !mtu.IsDone()) {
      return mtu;
    }
  }
  // OpenVPN exits at start on a fragment over TCP, which never loses one.
  const std::string& proto = nw.OpenVPN->Proto.empty() ? service.openvpn_proto : nw.OpenVPN->Proto;
  if (service.openvpn_fragment != 0 && proto == "tcp") return Outcome::Refused(kFragmentNeedsUdp, "openvpn.proto");
  return Outcome::Done();
}

Outcome CheckServiceMTUForIPv6(int64_t mtu, const std::optional<std::string>& ipv6Network) {
  if (!ipv6Network) return Outcome::Done();
  const std::string why = IPv6MTUProblem(mtu);
  if (why.empty()) return Outcome::Done();
  return Outcome::Refused(why + " (network " + *ipv6Network + ")", "mtu");
}

std::optional<std::string> IPv6NetworkOnWireGuardMTU(const std::vector<NetworkSettings>& networks) {
  return FirstNetwork(networks,
                      [](const NetworkSettings& nw) { return nw.IPv6 && nw.WireGuardOn() && !OwnWireGuardMTU(nw); });
}

std::optional<std::string> IPv6NetworkOnOpenVPNMTU(const std::vector<NetworkSettings>& networks) {
  return FirstNetwork(networks,
                      [](const NetworkSettings& nw) { return nw.IPv6 && nw.OpenVPNOn() && !OwnOpenVPNMTU(nw); });
}

std::optional<std::string> OpenVPNNetworkOnOwnTcp(const std::vector<NetworkSettings>& networks) {
  return FirstNetwork(networks, [](const NetworkSettings& nw) { return nw.OpenVPNOn() && nw.OpenVPN->Proto == "tcp"; });
}

}  // namespace corvatel
