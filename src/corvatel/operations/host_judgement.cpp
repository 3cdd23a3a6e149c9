#include "corvatel/operations/host_judgement.h"

#include "corvatel/host/owned_links.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/operations/host_subnets.h"

namespace corvatel {

Outcome JudgeNetworkOnHost(const Network& nw, const Network* old) {
  if (Outcome subnets = CheckSubnetsAgainstHost(nw, old); !subnets.IsDone()) return subnets;
  // The link is named after the port, and a bridge or card of the host
  // under that name is not the panel's to replace.
  if (nw.WireGuardOn()) {
    const std::string& link = nw.WireGuard->InterfaceName;
    if (std::optional<std::string> kind = ForeignLinkKind(link)) {
      return Outcome::Refused(ForeignLinkProblem(link, *kind), "wireguard.listen_port");
    }
  }
  // The same of the OpenVPN server's tun: the panel neither takes it over
  // nor shapes it. Another network's server on it (a restore that moves
  // the networks' ports) is stopped before the servers start again.
  if (OpenVpnDeviceHeldByHost(nw) && !IsPanelServerTun(OpenVpnDevice(nw))) {
    return Outcome::Refused(DeviceHeldMessage(OpenVpnDevice(nw)), "openvpn.port");
  }
  return Outcome::Done();
}

bool IsHostSubnetRefusal(const Outcome& judged) {
  return !judged.IsDone() && (judged.field() == "address" || judged.field() == "address_ipv6");
}

Outcome JudgeUpstreamOnHost(const WgUpstream& record, const WgUpstream* old,
                            const std::map<std::string, Network>& networks) {
  if (old == nullptr || record.Address != old->Address) {
    if (Outcome clear = CheckUpstreamAddress(record, networks); !clear.IsDone()) return clear;
  }
  const std::string& link = record.InterfaceName;
  if (link.empty() || (old != nullptr && old->InterfaceName == link)) return Outcome::Done();
  if (std::optional<std::string> kind = ForeignLinkKind(link)) {
    return Outcome::Refused(ForeignLinkProblem(link, *kind), "interface_name");
  }
  return Outcome::Done();
}

}  // namespace corvatel
