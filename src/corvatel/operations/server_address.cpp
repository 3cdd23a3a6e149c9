#include "corvatel/operations/server_address.h"

#include <optional>

#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/clients.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

namespace {

// The public address the host's rules and servers were last written with
// for the network. Behind a tunnel the source NAT writes the tunnel's own
// address, which no client reaches.
std::string HeldPublicAddress(const NetworkSettings& nw, UpstreamChoices& choices) {
  if (!nw.Name.IsValid()) return "";
  const std::string& name = nw.Name.Text();
  if (std::string forwarded = HeldForwardAddress(name); !forwarded.empty()) return forwarded;
  if (!choices.IsWgUpstream(nw.Upstream)) {
    if (std::string source = HeldSourceNatAddress(name); !source.empty()) return source;
  }
  return nw.OpenVPNOn() ? OpenVpnServerHeldAddress(name) : "";
}

}  // namespace

std::string NetworkSettings::ProfileServerHost() const {
  if (!VPNDomain.empty()) return VPNDomain;
  if (std::string domain = SysConf.Get().VPNDomain; !domain.empty()) return domain;
  UpstreamChoices choices;
  if (std::string address = choices.PublicIP(Upstream); !address.empty()) return address;
  return HeldPublicAddress(*this, choices);
}

Outcome WireGuardProfileServerKnown(const Client& client) {
  std::optional<Network> nw = client.GetNetwork();
  if (!nw || !nw->WireGuardOn() || !client.WireGuard) return Outcome::Done();
  return nw->ProfileServerHost().empty() ? Outcome::Refused(kNoServerAddress) : Outcome::Done();
}

}  // namespace corvatel
