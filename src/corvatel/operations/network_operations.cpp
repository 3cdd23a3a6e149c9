#include "corvatel/operations/network_operations.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/address.h"
#include "base/record_guard.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/firewall/service_accepts.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/logging/traffic_logging.h"
#include "corvatel/networks/network_entries.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/networks/ports.h"
#include "corvatel/networks/service_relations.h"
#include "corvatel/networks/vpn_options.h"
#include "corvatel/openvpn/openvpn_server_files.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/host_judgement.h"
#include "corvatel/operations/wireguard_key_holders.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/wireguard/upstreams.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

VpnChangeMutex& VpnChanges() {
  static VpnChangeMutex changes;
  return changes;
}

// The apply steps of edits and the refreshes of the default-route devices.
TaskGroup& NetworkTasks() {
  static TaskGroup tasks;
  return tasks;
}

void RefreshGatewayDevicesInBackground() {
  NetworkTasks().Start([](std::stop_token) { TC.GetIpInterfaces(); });
}

bool OpenVPNServiceEnabled() { return OpenVPNConf.Get().Enabled; }
bool IKEv2ServiceEnabled() { return IKEv2Conf.Get().Enabled; }

std::string NetworkCommitStatus(const std::string& name) {
  return "Loading (Network commit: " + name + ")";
}

std::string OvpnDevice(const NetworkOpenVPN& openvpn) {
  return "ovpn" + std::to_string(openvpn.Port);
}

// Who holds the network's listen port besides `excludeNetwork` in
// `census`. A port no socket can have is held by nobody; its format is
// checked apart.
PortOwner ListenPortOwner(const Network& nw, std::string_view excludeNetwork, const PortCensus& census) {
  int64_t port = nw.WireGuard->ListenPort.Number().value_or(0);
  if (port < 0 || port > 65535) return {};
  return IsPortInUse(static_cast<int>(port), "udp", excludeNetwork, census);
}

Outcome CheckWireGuardKeyFormats(const Network& nw) {
  if (!WGValidKeyFormat(nw.WireGuard->PrivateKey)) {
    return Outcome::Refused("Private Key format is invalid", "wireguard.private_key");
  }
  if (!WGValidKeyFormat(nw.WireGuard->PublicKey)) {
    return Outcome::Refused("Public Key format is invalid", "wireguard.public_key");
  }
  return Outcome::Done();
}

// The WireGuard checks add and edit share, after the defaults are filled.
Outcome CheckWireGuardSection(Network& nw, const PortCensus& census) {
  // The link would be built from values that could not be read (and an
  // edit removes the old link first).
  if (auto problem = WireGuardUnreadable()) return KeptUnreadable(*problem);
  if (!WGConf.Get().Enabled) return Outcome::Refused("WireGuard module is not enabled", "wireguard");
  nw.SuggestWireGuardDefaults(census);
  if (Outcome formats = CheckWireGuardKeyFormats(nw); !formats.IsDone()) return formats;
  if (!nw.ValidKeys()) return Outcome::Refused("Public Key does not match Private Key", "wireguard.public_key");
  return CheckWireGuardKeyHolder(nw.WireGuard->PublicKey, nw.WireGuard->PrivateKey, WireGuardKeyHolder::Network(nw.Name.Text()),
                                 "wireguard.public_key");
}

std::string WireGuardPortTaken(const PortOwner& owner) { return "WireGuard port already in use by " + owner.owner; }

Outcome WrongListenPort() { return Outcome::Refused("Wrong Port format", "wireguard.listen_port"); }

Outcome CheckWireGuardOnAdd(Network& nw, const PortCensus& census) {
  if (Outcome section = CheckWireGuardSection(nw, census); !section.IsDone()) return section;
  if (PortOwner owner = ListenPortOwner(nw, "", census); owner.in_use) {
    return Outcome::Refused(WireGuardPortTaken(owner), "wireguard.listen_port");
  }
  if (!nw.WireGuard->ListenPort.Reachable()) return WrongListenPort();
  return Outcome::Done();
}

// The network's own forward of `port`: its DNAT rule would take the
// server's packets to a client. Moving the server elsewhere would answer an
// edit that asked for that port with another one, so this is refused.
Outcome UnlessOwnForwardHolds(const Network& nw, int64_t port, const char* server, const char* field) {
  for (const auto& [_, forward] : nw.PortForwards) {
    if (forward.DstPort == port) {
      return Outcome::Refused(std::string(server) + " port already in use by Port forward (network: " +
                                  nw.Name.Text() + ")",
                              field);
    }
  }
  return Outcome::Done();
}

// An edit moves a network off a port another service took meanwhile rather
// than refusing it; its own forwards are the edit's to mend.
Outcome CheckWireGuardOnEdit(Network& nw, const PortCensus& census) {
  if (Outcome section = CheckWireGuardSection(nw, census); !section.IsDone()) return section;
  if (!nw.WireGuard->ListenPort.Reachable()) return WrongListenPort();
  if (PortOwner owner = ListenPortOwner(nw, nw.Name.Text(), census); owner.in_use) {
    const Port taken = nw.WireGuard->ListenPort;
    if (Outcome own = UnlessOwnForwardHolds(nw, taken.Number().value_or(0), "WireGuard", "wireguard.listen_port");
        !own.IsDone()) {
      return own;
    }
    nw.WireGuard->ListenPort = Port();
    nw.SuggestWireGuardDefaults(census);
    if (nw.WireGuard->ListenPort.empty()) return Outcome::Refused(WireGuardPortTaken(owner), "wireguard.listen_port");
    LogINFO("Network Edit: " + nw.Name.Text() + " WireGuard port " + taken.Text() + " in use, assigned " +
            nw.WireGuard->ListenPort.Text());
  }
  return Outcome::Done();
}

Outcome CheckServiceSwitches(const Network& nw) {
  // Whether the service is on, and the settings a server is written from,
  // are not known while a file of the service cannot be read.
  if (nw.OpenVPNOn()) {
    if (auto problem = OpenVpnUnreadable()) return KeptUnreadable(*problem);
  }
  if (nw.OpenVPNOn() && !OpenVPNServiceEnabled()) return Outcome::Refused("OpenVPN module is not enabled", "openvpn");
  if (nw.IKEv2On() && !IKEv2ServiceEnabled()) return Outcome::Refused("IKEv2 module is not enabled", "ikev2");
  return Outcome::Done();
}

// One option of a network's protocol section and the check of the
// service-wide setting of the same name. An empty text or 0 leaves the
// option to the settings and is not checked.
struct OptionCheck {
  const char* field;
  std::string problem;
};

Outcome FirstOptionProblem(std::initializer_list<OptionCheck> checks) {
  for (const OptionCheck& check : checks) {
    if (!check.problem.empty()) return Outcome::Refused(check.problem, check.field);
  }
  return Outcome::Done();
}

template <class Check, class Value>
std::string Unless(const Value& own, const Value& unset, Check check) {
  return own == unset ? std::string() : check(own);
}

// The options a network's sections hand to the daemons, each through the
// check of the setting it stands in for, and against the service settings
// `services` its servers fall back on.
Outcome CheckProtocolOptions(const Network& nw, const ServiceFallbacks& services) {
  if (nw.WireGuard) {
    const NetworkWireGuard& wg = *nw.WireGuard;
    if (Outcome wrong = FirstOptionProblem({
            {"wireguard.mtu", Unless(wg.MTU, int64_t{0}, WireGuardMTUProblem)},
            {"wireguard.keep_alive", Unless(wg.KeepAlive, int64_t{0}, WireGuardKeepAliveProblem)},
        });
        !wrong.IsDone()) {
      return wrong;
    }
  }
  if (nw.OpenVPN) {
    const NetworkOpenVPN& ovpn = *nw.OpenVPN;
    // 0 asks for the next free port; anything else must be one a socket
    // can have.
    if (ovpn.Port < 0 || ovpn.Port > Port::kMax) return Outcome::Refused("Wrong Port format", "openvpn.port");
    const std::string none;
    if (Outcome wrong = FirstOptionProblem({
            {"openvpn.proto", Unless<std::string (*)(std::string_view)>(ovpn.Proto, none, OpenVPNProtoProblem)},
            {"openvpn.cipher", Unless<std::string (*)(std::string_view)>(ovpn.Cipher, none, OpenVPNCipherProblem)},
            {"openvpn.auth", Unless<std::string (*)(std::string_view)>(ovpn.Auth, none, OpenVPNAuthProblem)},
            {"openvpn.compress",
             Unless<std::string (*)(std::string_view)>(ovpn.Compress, none, OpenVPNCompressProblem)},
            {"openvpn.mtu", Unless(ovpn.MTU, int64_t{0}, OpenVPNMtuProblem)},
            {"openvpn.mssfix", Unless(ovpn.Mssfix, int64_t{0}, OpenVPNMssFixProblem)},
        });
        !wrong.IsDone()) {
      return wrong;
    }
  }
  if (nw.IKEv2) {
    const NetworkIKEv2& ikev2 = *nw.IKEv2;
    const std::string none;
    Outcome wrong = FirstOptionProblem({
        {"ikev2.esp", Unless<std::string (*)(std::string_view)>(ikev2.Esp, none, IKEv2EspProblem)},
        {"ikev2.ike", Unless<std::string (*)(std::string_view)>(ikev2.Ike, none, IKEv2IkeProblem)},
        {"ikev2.ikelifetime", Unless(ikev2.Ikelifetime, int64_t{0}, IKEv2IkelifetimeProblem)},
        {"ikev2.lifetime", Unless(ikev2.Lifetime, int64_t{0}, IKEv2LifetimeProblem)},
        {"ikev2.dpddelay", Unless(ikev2.Dpddelay, int64_t{0}, IKEv2DpddelayProblem)},
        {"ikev2.dpdtimeout", Unless(ikev2.Dpdtimeout, int64_t{0}, IKEv2DpdtimeoutProblem)},
    });
    if (!wrong.IsDone()) return wrong;
  }
  return CheckAgainstServiceFallbacks(nw, services);
}

bool OpenVPNPortReachable(const Network& nw) { return nw.OpenVPN->Port > 0 && nw.OpenVPN->Port <= 65535; }

// Who holds the OpenVPN port in `census` besides the network itself: any
// service of its transport, or any other OpenVPN server whatever its
// transport. A port no socket can have is checked apart.
PortOwner OpenVPNPortHolder(const Network& nw, const PortCensus& census) {
  return OpenVpnPortOwner(static_cast<int>(nw.OpenVPN->Port), OpenVpnTransport(nw.OpenVPN->Proto), nw.Name.Text(),
                          census);
}

// The OpenVPN port is one a socket can have, and no service of the panel
// nor another network of `census` holds it.
bool OpenVPNPortFree(const Network& nw, const PortCensus& census) {
  return OpenVPNPortReachable(nw) && !OpenVPNPortHolder(nw, census).in_use;
}

// The network's own WireGuard and OpenVPN servers on one UDP port: the
// second to bind gets nothing. IsPortInUse leaves the network's own ports
// out (an edit must not clash with the network's earlier self), so this is
// asked apart. The refusal names the field that moved onto the other's
// port (`old` is the stored record of an edit, nullptr otherwise).
Outcome CheckOwnPorts(const Network& nw, const Network* old) {
  if (!nw.WireGuardOn() || !nw.OpenVPNOn()) return Outcome::Done();
  const std::string& proto = nw.OpenVPN->Proto.empty() ? OpenVPNSettings.Get().Proto : nw.OpenVPN->Proto;
  if (!proto.starts_with("udp")) return Outcome::Done();
  if (nw.WireGuard->ListenPort.Number().value_or(-1) != nw.OpenVPN->Port) return Outcome::Done();
  const bool openvpnMoved = old == nullptr || !old->OpenVPNOn() || old->OpenVPN->Port != nw.OpenVPN->Port ||
                            old->OpenVPN->Proto != nw.OpenVPN->Proto;
  const bool wireguardMoved =
      old != nullptr && (!old->WireGuardOn() || old->WireGuard->ListenPort != nw.WireGuard->ListenPort);
  // Two servers that shared a port before this edit left both as they were
  // are the stored record's (the start reports them), not this edit's.
  if (!openvpnMoved && !wireguardMoved) return Outcome::Done();
  const std::string& name = nw.Name.Text();
  if (wireguardMoved && !openvpnMoved) {
    return Outcome::Refused("WireGuard port already in use by OpenVPN (network: " + name + ")",
                            "wireguard.listen_port");
  }
  return Outcome::Refused("OpenVPN port already in use by WireGuard (network: " + name + ")", "openvpn.port");
}

// A network without a port, or on one another service holds, gets the next
// free one; an empty transport becomes the settings' one. Settled before
// the routing numbers are checked, since the OpenVPN side's follows the port.
// The next port is asked of the host as it will be with the network's
// other ports (its WireGuard port, its forwards) taken. Refused when the
// network's own forward holds the port asked for, or when no port is free.
Outcome SettleOpenVPNSection(Network& nw, const PortCensus& census, bool logChange) {
  if (!nw.OpenVPNOn()) return Outcome::Done();
  NetworkOpenVPN& openvpn = *nw.OpenVPN;
  if (openvpn.Proto.empty()) openvpn.Proto = OpenVPNSettings.Get().Proto;
  if (OpenVPNPortFree(nw, census)) return Outcome::Done();
  const int64_t taken = openvpn.Port;
  if (taken != 0) {
    if (Outcome own = UnlessOwnForwardHolds(nw, taken, "OpenVPN", "openvpn.port"); !own.IsDone()) return own;
  }
  PortCensus withOwnPorts = census;
  NetworkPortUse ownPorts = PortUseOf(nw);
  ownPorts.has_openvpn = false;
  withOwnPorts.Put(std::move(ownPorts));
  const std::optional<int64_t> next = OpenVPNNextPort(withOwnPorts, OpenVpnTransport(openvpn.Proto));
  if (!next) {
    return Outcome::Refused("No free OpenVPN port from " + std::to_string(OpenVPNPortStart()) + " to 65535",
                            "openvpn.port");
  }
  openvpn.Port = *next;
  if (logChange && taken != 0) {
    LogINFO("Network Edit: " + nw.Name.Text() + " OpenVPN port " + std::to_string(taken) + " in use, assigned " +
            std::to_string(openvpn.Port));
  }
  return Outcome::Done();
}

// Puts the address into network form.
Outcome NormaliseSubnet(Network& nw) {
  // The subnet is IPv4: an IPv6 prefix belongs in address_ipv6.
  if (!nw.Address.Prefix() || !nw.Address.Prefix()->Is4()) {
    return Outcome::Refused("Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)", "address");
  }
  nw.Address = Cidr::FromText(nw.Address.Network());
  return Outcome::Done();
}

// The subnet of `nw` overlaps another network's: the one whose record
// cannot be read is named, as the user cannot see it in any list.
Outcome SubnetInUse(const Network& nw) {
  if (Outcome held = UnlessHeldByUnreadable("Subnet", nw.Address.Text(), SNetworks.UnreadableHolderOfSubnet(nw.Address),
                                            "address");
      !held.IsDone()) {
    return held;
  }
  return Outcome::Refused("Subnet already in use", "address");
}

// A DNS server is pushed to every client as it stands ("dhcp-option DNS",
// "rightdns"): an IPv4 address, never a prefix.
Outcome CheckDNS(const Network& nw) {
  if (!nw.DNS1.empty() && !nw.DNS1.Is4()) return Outcome::Refused("Wrong DNS1 IP format", "dns_1");
  if (!nw.DNS2.empty() && !nw.DNS2.Is4()) return Outcome::Refused("Wrong DNS2 IP format", "dns_2");
  return Outcome::Done();
}

// The shortened form of an IPv6 DNS server, or nothing when the text is
// not an address: shortening empties what it cannot read, and an empty
// server would then pass as none.
std::optional<HostAddress> ShortenedServer(const HostAddress& server) {
  if (server.empty()) return server;
  std::string shortened = shortenIPv6Address(server.Text());
  if (shortened.empty()) return std::nullopt;
  return HostAddress::FromText(shortened);
}

// `old` is the stored record of an edit, nullptr on an add: an unchanged
// prefix is not tested against the other networks of `networks` again.
Outcome CheckIPv6(Network& nw, const Network* old, const NetworkStore& networks) {
  if (!nw.IPv6) {
    nw.AddressIPv6 = Cidr();
    nw.DNS1IPv6 = HostAddress();
    nw.DNS2IPv6 = HostAddress();
    return Outcome::Done();
  }
  const std::optional<HostAddress> dns1 = ShortenedServer(nw.DNS1IPv6);
  const std::optional<HostAddress> dns2 = ShortenedServer(nw.DNS2IPv6);
  nw.AddressIPv6 = Cidr::FromText(shortenIPv6Address(nw.AddressIPv6.Text()));
  // An IPv4 prefix passes isValidIPv6, and the WireGuard link and every
  // client would then lose their IPv6 addresses.
  if (!isValidIPv6(nw.AddressIPv6.Text()) || !nw.AddressIPv6.Prefix() || nw.AddressIPv6.Prefix()->Is4()) {
    return Outcome::Refused("Wrong Address IPv6 format", "address_ipv6");
  }
  bool changed = old == nullptr || old->AddressIPv6 != nw.AddressIPv6;
  if (changed && nw.ExistAddressIPv6(networks)) {
    return Outcome::Refused("IPv6 subnet already in use", "address_ipv6");
  }
  if (!dns1 || (!dns1->empty() && !dns1->Is6())) return Outcome::Refused("Wrong DNS1 IPv6 format", "dns_1_ipv6");
  if (!dns2 || (!dns2->empty() && !dns2->Is6())) return Outcome::Refused("Wrong DNS2 IPv6 format", "dns_2_ipv6");
  nw.DNS1IPv6 = *dns1;
  nw.DNS2IPv6 = *dns2;
  return Outcome::Done();
}

// Routing numbers are folded from ports and names, so two networks of
// `networks` can land on the same one; such a network would never get its
// routing set up.
Outcome CheckRoutingNumbers(const Network& nw, const NetworkStore& networks) {
  struct Claim {
    RoutingSide side;
    int64_t number;
    bool claimed;
    const char* field;
  };
  const bool policy = nw.WireGuardOn() && nw.OpenVPNOn();
  const auto upstream = WgUpstreamInterfaceOf(nw);
  const Claim claims[] = {
      {RoutingSide::kWireGuard, WgPolicyMark(nw), policy, "wireguard.listen_port"},
      {RoutingSide::kOpenVPN, OvpnPolicyMark(nw), policy, "openvpn.port"},
      {RoutingSide::kUpstream, UpstreamRoutingTable(nw.Name.Text()),
       upstream && !upstream->empty() && !NetworkSubnet(nw).empty(), "name"},
  };
  for (const Claim& claim : claims) {
    if (!claim.claimed) continue;
    if (auto rival = RoutingNumberRival(nw, claim.side, claim.number, networks)) {
      return Outcome::Refused("Routing number " + std::to_string(claim.number) + " is already used by " + *rival,
                              claim.field);
    }
  }
  return Outcome::Done();
}

// Chain names are cut from the network name and hashed (ChainName): a name
// may derive a chain of another network, readable or not, whose rules a
// refill of either would then take.
Outcome CheckOwnChains(const Network& nw, const NetworkStore& networks) {
  std::set<std::string> others = networks.Unreadable().NetworkNames();
  for (const NetworkSettings& other : networks.GetAllSettings()) others.insert(other.Name.Text());
  const std::optional<std::string> holder = NetworkSharingChains(nw.Name.Text(), others);
  if (!holder) return Outcome::Done();
  return Outcome::Refused("The name gives the firewall chains of network " + *holder, "name");
}

// Values that reach a command line, a daemon's file or a client profile.
Outcome CheckTexts(const Network& nw) {
  std::vector<TextProblem> problems = CheckNetworkTexts(nw);
  if (problems.empty()) return Outcome::Done();
  return Outcome::Refused(problems.front().field + " " + problems.front().reason, problems.front().field);
}

void NormaliseBandwidths(Network& nw) {
  nw.BDownload = nw.BDownload.OrUnlimited();
  nw.BUpload = nw.BUpload.OrUnlimited();
}

// The checks of an add after the status test against `census`, in order,
// then the values the host takes as they are; the first refusal, or done.
Outcome CheckNewNetwork(Network& nw, const PortCensus& census) {
  if (Outcome kept = SNetworks.UnlessUnreadableNetwork(nw.Name.Text()); !kept.IsDone()) return kept;
  if (SNetworks.NetworkNameTaken(nw.Name.Text())) return Outcome::Refused("The name is already in use", "name");
  if (!nw.Name.IsValid()) return Outcome::Refused(WrongNameMessage(nw.Name.Text()), "name");
  if (IsScriptLogName(nw.Name.Text())) return Outcome::Refused(kScriptLogName, "name");
  if (Outcome chains = CheckOwnChains(nw, SNetworks); !chains.IsDone()) return chains;
  if (nw.WireGuardOn()) {
    if (Outcome wireguard = CheckWireGuardOnAdd(nw, census); !wireguard.IsDone()) return wireguard;
  }
  if (Outcome switches = CheckServiceSwitches(nw); !switches.IsDone()) return switches;
  if (Outcome options = CheckProtocolOptions(nw, LiveServiceFallbacks()); !options.IsDone()) return options;
  if (Outcome openvpn = SettleOpenVPNSection(nw, census, /*logChange=*/false); !openvpn.IsDone()) return openvpn;
  if (Outcome own = CheckOwnPorts(nw, nullptr); !own.IsDone()) return own;
  if (Outcome upstream = CheckUpstream(nw, nullptr); !upstream.IsDone()) return upstream;
  if (Outcome subnet = NormaliseSubnet(nw); !subnet.IsDone()) return subnet;
  if (nw.ExistAddress(SNetworks)) return SubnetInUse(nw);
  if (Outcome gateways = nw.validateProtocolIPs(); !gateways.IsDone()) return gateways;
  if (Outcome dns = CheckDNS(nw); !dns.IsDone()) return dns;
  if (Outcome ipv6 = CheckIPv6(nw, nullptr, SNetworks); !ipv6.IsDone()) return ipv6;
  if (Outcome host = JudgeNetworkOnHost(nw, nullptr); !host.IsDone()) return host;
  NormaliseBandwidths(nw);
  if (Outcome routing = CheckRoutingNumbers(nw, SNetworks); !routing.IsDone()) return routing;
  return CheckTexts(nw);
}

// A client that already holds a new gateway address would share it with the
// server.
Outcome CheckGatewaysAgainstClients(const Network& nw, const Network& old) {
  const std::pair<const HostAddress*, const char*> gateways[] = {
      {&nw.AddressWireGuard, "address_wireguard"},
      {&nw.AddressOpenVPN, "address_openvpn"},
      {&nw.AddressIKEv2, "address_ikev2"},
  };
  for (const auto& [gateway, field] : gateways) {
    if (gateway->empty()) continue;
    for (const auto& [name, client] : old.Clients) {
      if (client.IPv4.Text() == gateway->Text()) {
        return Outcome::Refused("Protocol IP " + gateway->Text() + " is already assigned to client " + name, field);
      }
    }
  }
  return Outcome::Done();
}

bool IsForwardPort(int64_t port) { return port >= 1 && port <= Port::kMax; }

std::string ForwardField(const std::string& key) { return "port_forwarding." + key + "."; }

// A forward's values as the forward route takes them, its client one of
// the network's, and its key the one the route derives from its port and
// protocol (another would hide a second rule of one port, which no delete
// by port and protocol finds). `prefix` leads each field's name.
Outcome CheckForwardValues(const Network& nw, const std::string& key, const PortForwarding& forward,
                           const std::string& prefix) {
  if (forward.Protocol != "tcp" && forward.Protocol != "udp") {
    return Outcome::Refused("Protocol must be tcp or udp", prefix + "protocol");
  }
  if (!IsForwardPort(forward.DstPort)) {
    return Outcome::Refused("Invalid destination port", prefix + "dst_port", "Invalid destination port (1-65535)");
  }
  if (!IsForwardPort(forward.ToPort)) {
    return Outcome::Refused("Invalid target port", prefix + "to_port", "Invalid target port (1-65535)");
  }
  if (!nw.Clients.contains(forward.ToClient)) {
    return Outcome::Refused("Client not found in network", prefix + "to_client");
  }
  if (const std::string named = PortForwardKey(forward.DstPort, forward.Protocol); key != named) {
    return Outcome::Refused("Port forward key must be its destination port and protocol: " + named,
                            prefix + "dst_port");
  }
  return Outcome::Done();
}

// A forward's DNAT rule takes its port from every listener of the host.
Outcome CheckForwardOwner(const Network& nw, const std::string& key, const PortForwarding& forward,
                          const PortCensus& census, const std::string& prefix) {
  if (PortOwner owner =
          ForwardPortOwner(static_cast<int>(forward.DstPort), forward.Protocol, nw.Name.Text(), key, census);
      owner.in_use) {
    return Outcome::Refused("Destination port already in use by " + owner.owner, prefix + "dst_port");
  }
  return Outcome::Done();
}

// The checks of an edit of the stored record `old` against `census`, in
// order, then the values the host takes as they are; the first refusal, or
// done. An edit without forwards keeps the stored ones; its servers' ports
// are checked against the forwards it leaves (the census holds the network
// as the edit makes it; its own servers are left out by name).
Outcome CheckChangedNetwork(Network& nw, const Network& old, PortCensus census) {
  if (nw.PortForwards.empty()) nw.PortForwards = old.PortForwards;
  census.Put(PortUseOf(nw));
  if (nw.WireGuardOn()) {
    if (Outcome wireguard = CheckWireGuardOnEdit(nw, census); !wireguard.IsDone()) return wireguard;
  }
  if (Outcome switches = CheckServiceSwitches(nw); !switches.IsDone()) return switches;
  if (Outcome options = CheckProtocolOptions(nw, LiveServiceFallbacks()); !options.IsDone()) return options;
  if (Outcome openvpn = SettleOpenVPNSection(nw, census, /*logChange=*/true); !openvpn.IsDone()) return openvpn;
  if (Outcome own = CheckOwnPorts(nw, &old); !own.IsDone()) return own;
  if (Outcome subnet = NormaliseSubnet(nw); !subnet.IsDone()) return subnet;
  if (nw.Address != old.Address && nw.ExistAddress(SNetworks)) return SubnetInUse(nw);
  if (Outcome gateways = nw.validateProtocolIPs(); !gateways.IsDone()) return gateways;
  if (Outcome clients = CheckGatewaysAgainstClients(nw, old); !clients.IsDone()) return clients;
  if (Outcome upstream = CheckUpstream(nw, &old); !upstream.IsDone()) return upstream;
  if (Outcome dns = CheckDNS(nw); !dns.IsDone()) return dns;
  if (Outcome ipv6 = CheckIPv6(nw, &old, SNetworks); !ipv6.IsDone()) return ipv6;
  // A network left off the host was never judged clear of it.
  const Network* judgedBefore = SNetworksOffHost.Why(nw.Name.Text()) ? nullptr : &old;
  if (Outcome host = JudgeNetworkOnHost(nw, judgedBefore); !host.IsDone()) return host;
  NormaliseBandwidths(nw);
  if (Outcome routing = CheckRoutingNumbers(nw, SNetworks); !routing.IsDone()) return routing;
  if (Outcome texts = CheckTexts(nw); !texts.IsDone()) return texts;
  // The forwards are checked with the network's clients and against the
  // host as it will be, with this network's new ports and forwards.
  Network withClients = nw;
  withClients.Clients = old.Clients;
  census.Put(PortUseOf(nw));
  return CheckPortForwards(withClients, &old, census);
}

// --- Apply step of an edit ---

// The network's server files written and its server started, then its
// device awaited: Ok when the server runs.
Result<void> StartOpenVPNServer(const Network& nw) {
  Result<void> started = CommitNetworkServer(nw);
  if (!started) return Error{"OpenVPN server " + nw.Name.Text() + " not running: " + started.error().message};
  // A device that is slow to come is logged; the server runs, and the
  // server-started step follows it once it is there.
  (void)WaitForOvpnInterface(nw);
  return Ok();
}

// The answer of a change that is stored but whose host steps did not all
// take: the rest is applied, and the message names the first that failed.
Outcome NotApplied(const char* operation, const std::string& name, const HostSteps& steps) {
  const std::string why = steps.Answer().error().message;
  LogERROR(std::string(operation) + ": " + name + " not applied: " + why);
  return Outcome::SavedNotApplied("the network " + name, why);
}

// The shaping of a network's link goes with the link; a host device under
// its name keeps its own.
Result<void> DeleteLinkShaping(const std::string& link) {
  if (ForeignLinkKind(link)) return Ok();
  return TC.CommitDeleteInterface(link);
}

Result<void> RemoveOldLink(const Network& nw, const Network& old) {
  if (!old.WireGuardOn()) return Ok();
  HostSteps steps;
  steps.Note(WGConf.CommitDeleteInterface(old));
  if (!nw.WireGuardOn()) steps.Note(DeleteLinkShaping(old.WireGuard->InterfaceName));
  return steps.Answer();
}

// Clients added while the network had no WireGuard have no keys.
void GiveClientsKeys(const Network& nw) {
  for (auto [name, client] : nw.Clients) {
    if (client.WireGuard) continue;
    client.GetKeys();
    (void)SNetworks.SaveClient(client);
  }
}

bool SubnetMoved(const Network& nw, const Network& old) {
  return old.Address.Network() != nw.Address.Network();
}

bool IPv6PrefixMoved(const Network& nw, const Network& old) {
  auto before = getIPv6NetworkAddress(old.AddressIPv6.Text());
  auto after = getIPv6NetworkAddress(nw.AddressIPv6.Text());
  return nw.IPv6 && before && after && *before != *after;
}

// The network's WireGuard link, by which the IPv6 peering accepts pass its
// traffic, came, went or was renamed.
bool WireGuardLinkChanged(const Network& nw, const Network& old) {
  const std::string before = old.WireGuard ? old.WireGuard->InterfaceName : "";
  const std::string after = nw.WireGuard ? nw.WireGuard->InterfaceName : "";
  return before != after;
}

// Each client is stored before the next one is given an address, so the
// addresses handed out never repeat; a client whose values stay as they
// were keeps its file as it is. The link was built anew just before, so
// its peers go in all at once, as do the clients' classes.
Result<void> ReaddressClients(const Network& nw, const Network& old) {
  const bool subnetMoved = SubnetMoved(nw, old);
  const bool prefixMoved = IPv6PrefixMoved(nw, old);
  std::optional<NetworkSettings> stored = SNetworks.GetNetworkSettings(nw.Name.Text());
  std::vector<Client> readdressed;
  for (auto [name, client] : nw.Clients) {
    const Client& before = nw.Clients.at(name);
    if (subnetMoved) {
      client.SuggestedIP();
      if (client.IPv4.empty()) client.Status = ClientStatus::Disabled();
    }
    if (prefixMoved) {
      (void)client.SuggestedIPv6();
      if (client.IPv6.empty()) client.Status = ClientStatus::Disabled();
    }
    if (!nw.IPv6) client.IPv6 = HostAddress();
    const bool changed =
        client.IPv4 != before.IPv4 || client.IPv6 != before.IPv6 || client.Status != before.Status;
    // A client whose new address could not be written keeps its old one.
    if (changed && !SNetworks.SaveClient(client).IsDone()) client = before;
    readdressed.push_back(client);
  }
  HostSteps steps;
  if (stored) {
    Network readdressedNetwork{*stored, {}};
    for (const Client& client : readdressed) readdressedNetwork.Clients[client.Name.Text()] = client;
    steps.Note(CommitLinkPeers(readdressedNetwork));
  }
  steps.Note(TC.CommitAddSpeedLimits(readdressed));
  return steps.Answer();
}

// Ok, or the first step that did not take; every step runs. `wasOffHost`:
// the network was left off the host until this edit.
Result<void> ApplyNetworkEdit(Network nw, const Network& old, bool wasOffHost) {
  HostSteps steps;
  steps.Note(RemoveOldLink(nw, old));
  if (!old.WireGuardOn() && nw.WireGuardOn()) {
    GiveClientsKeys(nw);
    nw = SNetworks.GetNetwork(nw.Name.Text()).value_or(nw);
  }
  steps.Note(WGConf.CommitNetworkInterface(nw));
  if (old.OpenVPNOn() && !nw.OpenVPNOn()) {
    steps.Note(openvpnStop(nw.Name.Text()));
    steps.Note(RemoveNetworkServerFiles(nw.Name.Text()));
    // With the server gone its tun went too: a device of that name now is
    // the host's, and its root stays.
    if (old.OpenVPN->Port > 0 && !OpenVpnDeviceHeldByHost(old)) {
      steps.Note(TC.CommitDeleteInterface(OvpnDevice(*old.OpenVPN)));
    }
  }
  if (nw.OpenVPNOn()) {
    // Clients added while the network had no OpenVPN have no certificate.
    if (!old.OpenVPNOn()) {
      for (const auto& [_, client] : nw.Clients) {
        if (Outcome issued = OpenVPNConf.GenClientCert(client.Name); !issued.IsDone()) {
          steps.Note(Error{"OpenVPN certificate of " + client.Name.Text() + ": " + issued.message()});
        }
      }
    }
    steps.Note(openvpnStop(nw.Name.Text()));
    steps.Note(commitSingleNetworkConfig(nw.Name.Text(), nw));
  }
  if (old.IKEv2On() && !nw.IKEv2On()) {
    for (const auto& [name, client] : old.Clients) steps.Note(IKEv2Conf.IpsecDown(name));
  }
  steps.Note(TrafficControlAddInterface(nw));
  steps.Note(ReaddressClients(nw, old));
  // A network whose IKEv2 was switched off loses its connection blocks.
  if (old.IKEv2On() || nw.IKEv2On()) steps.Note(IKEv2Conf.Reload());
  const Network stored = SNetworks.GetNetwork(nw.Name.Text()).value_or(nw);
  if (nw.OpenVPNOn()) steps.Note(StartOpenVPNServer(stored));
  steps.Note(CommitNetworkFirewall(stored));
  const bool subnetChanged = nw.Address != old.Address;
  const bool prefix6Changed = nw.AddressIPv6 != old.AddressIPv6 || nw.IPv6 != old.IPv6;
  if (subnetChanged || prefix6Changed) steps.Note(createVpnNetsIpset());
  // The isolation drops and the intra-network accepts of the global filter
  // name the subnets and IPv6 prefixes; the IPv6 peering accepts name the
  // WireGuard links.
  if (subnetChanged || prefix6Changed || nw.ClientToClient != old.ClientToClient || WireGuardLinkChanged(nw, old)) {
    steps.Note(FRules.CommitGlobalFilterFast());
  } else {
    // The INPUT accepts name the network's ports (the rebuild writes them).
    steps.Note(CommitPanelServiceAccepts());
  }
  // The DNS server's access list names the prefixes, gateways and public
  // address of the networks on the host.
  if (wasOffHost || subnetChanged || nw.AddressIPv6 != old.AddressIPv6 || nw.IPv6 != old.IPv6 || nw.Upstream != old.Upstream ||
      nw.AddressWireGuard != old.AddressWireGuard || nw.AddressOpenVPN != old.AddressOpenVPN ||
      nw.AddressIKEv2 != old.AddressIKEv2) {
    steps.Note(DnsRefreshACL());
  }
  if (nw.OpenVPNOn() && nw.OpenVPN->Port > 0) steps.Note(AddOpenVPNShaping(stored));
  return steps.Answer();
}

// The apply step holds the change lock, so that a change that skips the
// status gate (the bandwidth of all clients) waits for it.
void editCommit(const Network& nw, const Network& old, bool wasOffHost) {
  auto lock = LockVpnChanges();
  const std::string loading = NetworkCommitStatus(nw.Name.Text());
  PanelStatus.SetStatus(loading);
  LogINFO(loading);
  try {
    // The edit was answered before this step ran: what did not take is
    // said in the log (and the audit sees it).
    HostSteps steps;
    steps.Note(ApplyNetworkEdit(nw, old, wasOffHost));
    steps.Note(TLConfig.UpdateIPMapping());
    const Result<void> applied = steps.Answer();
    if (applied) {
      LogINFO("Network Edit: " + nw.Name.Text() + " completed successfully");
    } else {
      LogERROR("Network Edit: " + nw.Name.Text() + " not applied: " + applied.error().message);
    }
  } catch (const std::exception& e) {
    LogERROR("Network Edit: " + nw.Name.Text() + " apply failed: " + e.what());
  }
  PanelStatus.SetStatus(kStatusOK);
}

bool RemoveNetworkDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return !error;
}

}  // namespace

void VpnChangeMutex::lock() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void VpnChangeMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  free_.notify_all();
}

bool VpnChangeMutex::lock_unless_stopping() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [this] { return !held_ || stopping_; });
  if (stopping_) return false;
  held_ = true;
  return true;
}

void VpnChangeMutex::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  free_.notify_all();
}

bool VpnChangeMutex::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

VpnChangeLock LockVpnChanges() { return VpnChangeLock(VpnChanges()); }

std::optional<VpnChangeLock> LockVpnChangesUnlessStopping() {
  if (!VpnChanges().lock_unless_stopping()) return std::nullopt;
  return VpnChangeLock(VpnChanges(), std::adopt_lock);
}

std::optional<VpnChangeLock> LockVpnChangesIfOK() {
  if (!PanelStatus.IsOK()) return std::nullopt;
  auto lock = LockVpnChangesUnlessStopping();
  if (!lock || !PanelStatus.IsOK()) return std::nullopt;
  return lock;
}

Outcome NoVpnChangeTurn() {
  return VpnChanges().stopping() ? Outcome::Stopping() : Outcome::Refused(kNotOKMessage);
}

void StopVpnChanges() { VpnChanges().Stop(); }

Outcome NetworkAdd(Network& nw) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  if (Outcome kept = UnlessIkev2FilesReadable(nw.IKEv2On()); !kept.IsDone()) return kept;
  nw.Clients.clear();
  nw.PortForwards.clear();
  {
    auto censusLock = LockPortCensus();
    if (Outcome checked = CheckNewNetwork(nw, BuildPortCensus(SNetworks)); !checked.IsDone()) return checked;
    if (Outcome saved = SNetworks.SaveNetwork(nw); !saved.IsDone()) return saved;
  }
  LogINFO("Network Add: " + nw.Name.Text() + " address=" + nw.Address.Text());

  HostSteps steps;
  steps.Note(WGConf.CommitNetworkInterface(nw));
  // The OpenVPN server starts before the chains are built: the policy
  // routing of its side needs its device.
  if (nw.OpenVPNOn()) {
    steps.Note(CommitAuthScript());
    steps.Note(StartOpenVPNServer(nw));
  }
  steps.Note(CreateNetworkChains(nw.Name.Text()));
  steps.Note(CommitNetworkFirewall(nw));
  steps.Note(createVpnNetsIpset());
  // The new chain's jump was appended behind the isolation drops and the
  // post-rules: only the rebuild puts it in its place.
  steps.Note(FRules.CommitGlobalFilterFast());
  if (nw.IKEv2On()) steps.Note(IKEv2Conf.Reload());
  steps.Note(TrafficControlAddInterface(nw));
  steps.Note(DnsRefreshACL());
  if (!steps.ok()) return NotApplied("Network Add", nw.Name.Text(), steps);
  LogINFO("Network Add: " + nw.Name.Text() + " completed successfully");
  return Outcome::Done();
}

Outcome NetworkEdit(Network& nw) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  std::optional<Network> old = SNetworks.GetNetwork(nw.Name.Text());
  // The network went away between the request's look-up and this one.
  if (!old) return Outcome::Refused("Network not found", "name");
  if (Outcome kept = UnlessIkev2FilesReadable(old->IKEv2On() || nw.IKEv2On()); !kept.IsDone()) return kept;
  LogINFO("Network Edit: " + nw.Name.Text());
  {
    auto censusLock = LockPortCensus();
    if (Outcome checked = CheckChangedNetwork(nw, *old, BuildPortCensus(SNetworks)); !checked.IsDone()) {
      return checked;
    }
    nw.Clients = old->Clients;
    // The status test and the loading text are one step: a change started
    // elsewhere since the test above (a reload) wins, and nothing is stored.
    if (!PanelStatus.TrySetStatusFrom(kStatusOK, NetworkCommitStatus(nw.Name.Text()))) {
      return Outcome::Refused(kNotOKMessage);
    }
    if (Outcome saved = SNetworks.SaveNetwork(nw); !saved.IsDone()) {
      PanelStatus.SetStatus(kStatusOK);
      return saved;
    }
  }
  // Judged clear of the host above: the apply puts it onto the host.
  const bool wasOffHost = !OnHost(nw.Name.Text());
  SNetworksOffHost.Release(nw.Name.Text());
  NetworkTasks().Start([nw, old = *old, wasOffHost](std::stop_token) { editCommit(nw, old, wasOffHost); });
  return Outcome::Done();
}

namespace {

// The network's OpenVPN server and WireGuard link, with their shaping
// roots: a link is the network's to remove only while it is on the host.
void TakeDownServers(const Network& nw, HostSteps& steps) {
  if (nw.OpenVPNOn()) {
    steps.Note(openvpnStop(nw.Name.Text()));
    if (nw.OpenVPN->Port > 0 && !OpenVpnDeviceHeldByHost(nw)) {
      steps.Note(TC.CommitDeleteInterface(OvpnDevice(*nw.OpenVPN)));
    }
  }
  if (nw.WireGuardOn()) {
    steps.Note(WGConf.CommitDeleteInterface(nw));
    steps.Note(DeleteLinkShaping(nw.WireGuard->InterfaceName));
  }
}

}  // namespace

Outcome NetworkDelete(const std::string& name) {
  auto lock = LockVpnChangesIfOK();
  if (!lock) return NoVpnChangeTurn();
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  if (!nw) return Outcome::Refused("Network with this name does not exist", "name");
  if (Outcome kept = UnlessIkev2FilesReadable(nw->IKEv2On()); !kept.IsDone()) return kept;
  LogINFO("Network Delete: " + name);
  if (!nw->Clients.empty()) {
    return Outcome::Refused("Cannot be deleted. There are active clients. Count: " +
                            std::to_string(nw->Clients.size()));
  }
  // Its peer and mark rules would go with the network, and the mended file
  // would name a network that is gone.
  if (std::optional<std::string> held = SNetworks.UnreadableClientOf(name)) {
    return KeptUnreadable("Cannot be deleted: it may hold " + *held);
  }

  // The chains and routing go while the record stands (change_steps.h):
  // its routing is found through the store, and a crash after the record
  // went would leave them to nobody. A directory that cannot be removed
  // leaves the network stored, written and filtered as it was, for the
  // user to delete again.
  DeleteNetworkChains(name);
  const std::string dir = NetworkDirectory(nw->Name);
  if (!RemoveNetworkDirectory(dir)) {
    const std::string message = "Failed to delete dir: " + dir;
    LogERROR(message);
    // Putting back what was there: a step that fails here is logged where
    // it fails, and the refusal already says the delete did not happen.
    (void)nw->Write();
    (void)CreateNetworkChains(name);
    (void)CommitNetworkFirewall(*nw);
    (void)FRules.CommitGlobalFilterFast();
    return Outcome::Refused(message);
  }
  // Only its own files change, and they are gone already.
  SNetworks.DeleteNetwork(name);

  HostSteps steps;
  TakeDownServers(*nw, steps);
  // Also the files an earlier switch-off of its OpenVPN may have left.
  steps.Note(RemoveNetworkServerFiles(name));
  if (nw->IKEv2On()) steps.Note(IKEv2Conf.Reload());
  steps.Note(createVpnNetsIpset());
  steps.Note(DnsRefreshACL());
  // Its intra-network accept and isolation drops stay in FORWARD until the
  // global filter is rebuilt.
  steps.Note(FRules.CommitGlobalFilterFast());
  RefreshGatewayDevicesInBackground();
  SNetworksOffHost.Release(name);
  if (!steps.ok()) return NotApplied("Network Delete", name, steps);
  LogINFO("Network Delete: " + name + " completed successfully");
  return Outcome::Done();
}

bool LeaveNetworkOffHost(const std::string& name) {
  auto lock = LockVpnChanges();
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  if (!nw) return false;
  if (!OnHost(name)) return true;
  // Judged again under the change lock: an edit may have moved it, or the
  // host freed the subnet, since the audit looked.
  const Outcome judged = JudgeNetworkOnHost(*nw, nullptr);
  if (!IsHostSubnetRefusal(judged)) return false;
  HostSteps steps;
  // The clients' classes on the shared devices are found through the
  // network's devices, which it has only while on the host.
  for (const auto& [_, client] : nw->Clients) steps.Note(TC.CommitDeleteSpeedLimit(client));
  DeleteNetworkChains(name);
  TakeDownServers(*nw, steps);
  SNetworksOffHost.Leave(name, judged.message());
  LogERROR("Network " + name + ": " + judged.message() + "; left off the host");
  if (nw->IKEv2On()) steps.Note(IKEv2Conf.Reload());
  steps.Note(createVpnNetsIpset());
  // Its intra-network accept, isolation drops and peering accepts.
  steps.Note(FRules.CommitGlobalFilterFast());
  // The DNS server's access list leaves its subnet out: the host's LAN
  // holds it now.
  steps.Note(DnsRefreshACL());
  RefreshGatewayDevicesInBackground();
  if (!steps.ok()) LogERROR("Network " + name + " left off the host, not all taken down: " + steps.Answer().error().message);
  return true;
}

Outcome SetBandwidthForAllClients(const std::string& name) {
  auto lock = LockVpnChangesUnlessStopping();
  if (!lock) return Outcome::Stopping();
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  if (!nw) return Outcome::Done();
  // The classes of the clients stored so far are replaced even when a later
  // one cannot be written, so the kernel follows what the files say.
  std::vector<std::pair<Client, Client>> changes;
  Outcome outcome = Outcome::Done();
  for (auto [clientName, client] : nw->Clients) {
    client.BDownload = nw->BDownload;
    client.BUpload = nw->BUpload;
    const Client& before = nw->Clients.at(clientName);
    // Only the clients whose bandwidth changes have a file to rewrite.
    const bool changed = client.BDownload != before.BDownload || client.BUpload != before.BUpload;
    if (Outcome saved = changed ? SNetworks.SaveClient(client) : Outcome::Done(); !saved.IsDone()) {
      outcome = std::move(saved);
      break;
    }
    changes.emplace_back(before, client);
  }
  Result<void> shaped = TC.CommitReplaceSpeedLimits(changes);
  if (outcome.IsDone() && !shaped) {
    return Outcome::SavedNotApplied("the bandwidth of the clients of " + name, shaped.error().message);
  }
  return outcome;
}

Result<void> TrafficControlAddInterface(const Network& nw) {
  HostSteps steps;
  if (nw.WireGuardOn()) steps.Note(TC.CommitAddInterface(nw.WireGuard->InterfaceName));
  if (nw.OpenVPNOn() && nw.OpenVPN->Port > 0 && !OpenVpnDeviceHeldByHost(nw)) {
    steps.Note(TC.CommitAddInterface(OvpnDevice(*nw.OpenVPN)));
  }
  if (nw.IsWgUpstream()) {
    if (std::string upstream = nw.GetUpstreamInterface(); !upstream.empty()) {
      steps.Note(TC.CommitAddInterface(upstream));
    }
  }
  RefreshGatewayDevicesInBackground();
  return steps.Answer();
}

Result<void> AddOpenVPNShaping(const Network& nw) {
  // A device of the host's under the tun's name has no server of the
  // panel on it (openvpnStart refused it) and gets no root.
  if (!nw.OpenVPNOn() || nw.OpenVPN->Port <= 0 || OpenVpnDeviceHeldByHost(nw)) return Ok();
  HostSteps steps;
  steps.Note(TC.CommitAddInterface(OvpnDevice(*nw.OpenVPN)));
  std::vector<Client> clients;
  for (const auto& [name, client] : nw.Clients) clients.push_back(client);
  steps.Note(TC.CommitAddSpeedLimits(clients));
  return steps.Answer();
}

void CommitOpenVPNServerStarted(const Network& nw) {
  HostSteps steps;
  steps.Note(CommitNetworkFirewall(nw));
  steps.Note(AddOpenVPNShaping(nw));
  // The server started on its own (a start or reload of the service, which
  // answer for the servers): what did not follow it is logged.
  if (!steps.ok()) {
    LogERROR("OpenVPN server " + nw.Name.Text() + " started, not applied: " + steps.Answer().error().message);
  }
}

Outcome CheckUpstream(const Network& nw, const Network* stored) {
  if (nw.Upstream.empty()) return Outcome::Refused("Upstream is required", "upstream");
  // The stored choice stays the operator's while the host misses its
  // address: the network leaves from the primary one meanwhile and returns
  // to its own when it is back.
  if (stored != nullptr && nw.Upstream == stored->Upstream) return Outcome::Done();
  if (UpstreamChoices().Offers(nw.Upstream)) return Outcome::Done();
  return Outcome::Refused("Selected upstream is not available", "upstream");
}

Outcome CheckPortForward(const Network& nw, const std::string& key, const PortForwarding& forward,
                         const PortCensus& census, const std::string& prefix) {
  if (Outcome values = CheckForwardValues(nw, key, forward, prefix); !values.IsDone()) return values;
  return CheckForwardOwner(nw, key, forward, census, prefix);
}

Outcome CheckPortForwards(const Network& nw, const Network* old, const PortCensus& census) {
  const auto unchanged = [&](const std::string& key, const PortForwarding& forward) {
    if (old == nullptr) return false;
    auto before = old->PortForwards.find(key);
    return before != old->PortForwards.end() && before->second.DstPort == forward.DstPort &&
           before->second.Protocol == forward.Protocol && before->second.ToClient == forward.ToClient &&
           before->second.ToPort == forward.ToPort;
  };
  // Every forward's own values first: a second forward of one port and
  // protocol is refused under its own key (which cannot name it), not the
  // first one's.
  for (const auto& [key, forward] : nw.PortForwards) {
    if (unchanged(key, forward)) continue;
    if (Outcome values = CheckForwardValues(nw, key, forward, ForwardField(key)); !values.IsDone()) return values;
  }
  for (const auto& [key, forward] : nw.PortForwards) {
    if (unchanged(key, forward)) continue;
    if (Outcome free = CheckForwardOwner(nw, key, forward, census, ForwardField(key)); !free.IsDone()) return free;
  }
  return Outcome::Done();
}

std::string CheckStoredNetwork(const Network& stored, const NetworkStore& networks, const PortCensus& census,
                               const ServiceFallbacks& services) {
  Network nw = stored;
  if (!nw.Name.IsValid()) return WrongNameMessage(nw.Name.Text());
  if (IsScriptLogName(nw.Name.Text())) return kScriptLogName;
  if (Outcome chains = CheckOwnChains(nw, networks); !chains.IsDone()) return chains.message();
  if (nw.WireGuardOn()) {
    if (Outcome formats = CheckWireGuardKeyFormats(nw); !formats.IsDone()) return formats.message();
    if (!nw.WireGuard->ListenPort.InRange()) return "Wrong Port format";
    if (PortOwner owner = ListenPortOwner(nw, nw.Name.Text(), census); owner.in_use) {
      return WireGuardPortTaken(owner);
    }
    // An add and an edit name the link after the port; links of the same
    // name would be one link.
    if (nw.WireGuard->InterfaceName != WireGuardInterfaceName(nw.WireGuard->ListenPort)) {
      return "WireGuard interface must be wg followed by the listen port";
    }
  }
  if (nw.OpenVPNOn()) {
    if (!OpenVPNPortReachable(nw)) return "OpenVPN port is not a free port";
    if (PortOwner owner = OpenVPNPortHolder(nw, census); owner.in_use) return "OpenVPN port already in use by " + owner.owner;
  }
  if (Outcome own = CheckOwnPorts(nw, nullptr); !own.IsDone()) return own.message();
  if (Outcome options = CheckProtocolOptions(nw, services); !options.IsDone()) return options.message();
  if (Outcome subnet = NormaliseSubnet(nw); !subnet.IsDone()) return subnet.message();
  if (nw.ExistAddress(networks)) return "Subnet already in use";
  for (const Outcome& checked : {nw.CheckProtocolIPs(), CheckGatewaysAgainstClients(nw, stored), CheckDNS(nw),
                                 CheckIPv6(nw, nullptr, networks)}) {
    if (!checked.IsDone()) return checked.message();
  }
  NormaliseBandwidths(nw);
  if (Outcome routing = CheckRoutingNumbers(nw, networks); !routing.IsDone()) return routing.message();
  if (Outcome texts = CheckTexts(nw); !texts.IsDone()) return texts.message();
  return CheckPortForwards(nw, nullptr, census).message();
}

void ReportStoredNetworks() {
  const PortCensus census = BuildPortCensus(SNetworks);
  const ServiceFallbacks services = LiveServiceFallbacks();
  std::map<std::string, std::string> offHost;
  for (const auto& [name, nw] : SNetworks.GetNetworks()) {
    if (std::string why = CheckStoredNetwork(nw, SNetworks, census, services); !why.empty()) {
      LogERROR("Network " + name + ": " + why + "; loaded as stored");
    }
    // A subnet the host took meanwhile (or had before an older panel
    // stored the network) is no reason to drop the network, nor to take
    // the host's neighbours from it.
    if (Outcome host = JudgeNetworkOnHost(nw, nullptr); !host.IsDone()) {
      if (IsHostSubnetRefusal(host)) {
        LogERROR("Network " + name + ": " + host.message() + "; loaded as stored and left off the host");
        offHost[name] = host.message();
      } else {
        LogERROR("Network " + name + ": " + host.message() + "; loaded as stored");
      }
    }
  }
  SNetworksOffHost.Replace(std::move(offHost));
}

ServiceFallbacks ServiceFallbacksOf(const WireGuardSettings& wireguard, const OpenVpnSettings& openvpn) {
  return {wireguard.MTU, openvpn.Mtu, openvpn.Proto, openvpn.Fragment};
}

ServiceFallbacks LiveServiceFallbacks() { return ServiceFallbacksOf(WGSettings.Get(), OpenVPNSettings.Get()); }

void WaitForNetworkTasks() {
  // The tasks do not look at the stop request: Stop only waits for them.
  (void)NetworkTasks().Stop(std::chrono::hours(1));
}

}  // namespace corvatel
