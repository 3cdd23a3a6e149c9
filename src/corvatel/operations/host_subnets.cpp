#include "corvatel/operations/host_subnets.h"

#include <optional>
#include <set>
#include <vector>

#include "base/address.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/live_network.h"
#include "corvatel/openvpn/openvpn_servers.h"

namespace corvatel {

namespace {

// A prefix the host uses and who holds it, as the refusal names it.
struct HeldPrefix {
  IpPrefix prefix;
  std::string holder;
};

// An address without a length is the one address.
std::optional<IpPrefix> PrefixOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string cidr = text;
  if (cidr.find('/') == std::string::npos) cidr += IsIPv4Address(cidr) ? "/32" : "/128";
  auto parsed = IpPrefix::Parse(cidr);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool Overlap(const IpPrefix& one, const IpPrefix& other) {
  const IpPrefix first = one.Masked();
  const IpPrefix second = other.Masked();
  return first.Contains(second.address()) || second.Contains(first.address());
}

std::vector<HeldPrefix> ReservedRanges() {
  std::vector<HeldPrefix> ranges;
  for (const auto& [cidr, holder] : std::initializer_list<std::pair<const char*, const char*>>{
           {"127.0.0.0/8", "loopback"},
           {"169.254.0.0/16", "link-local"},
           {"224.0.0.0/4", "multicast"},
           {"::1/128", "loopback"},
           {"fe80::/10", "link-local"},
           {"ff00::/8", "multicast"}}) {
    ranges.push_back({*IpPrefix::Parse(cidr), holder});
  }
  return ranges;
}

// What the panel made on the host: its links and routing tables carry the
// networks' and the upstreams' own prefixes, judged by the checks among
// records; the networks' subnets tell the routes its daemons add for the
// networks' clients.
struct OwnRouting {
  std::set<std::string> links;
  std::set<std::string> tables;
  std::vector<IpPrefix> subnets;
};

void AddSubnet(const Cidr& subnet, std::vector<IpPrefix>& subnets) {
  if (std::optional<IpPrefix> prefix = PrefixOf(subnet.Text())) subnets.push_back(*prefix);
}

OwnRouting OwnLinksAndTables() {
  OwnRouting own;
  SNetworks.WithNetworks([&own](const std::map<std::string, Network>& networks) {
    for (const auto& [name, nw] : networks) {
      if (nw.WireGuard) own.links.insert(nw.WireGuard->InterfaceName);
      if (nw.OpenVPN) own.links.insert(OpenVpnDevice(nw));
      for (int64_t table : {WgPolicyMark(nw), OvpnPolicyMark(nw), UpstreamRoutingTable(name)}) {
        own.tables.insert(std::to_string(table));
      }
      AddSubnet(nw.Address, own.subnets);
      if (nw.IPv6) AddSubnet(nw.AddressIPv6, own.subnets);
    }
  });
  for (const WgUpstream& upstream : SWgUpstreams.All()) own.links.insert(upstream.InterfaceName);
  // A network whose record cannot be read keeps its link and server, as
  // far as the host tells them: they carry that network's own prefixes.
  for (const auto& [name, held] : SNetworks.Unreadable().networkPlaceholders) {
    if (held.WireGuard && !held.WireGuard->InterfaceName.empty()) own.links.insert(held.WireGuard->InterfaceName);
    if (held.OpenVPN && held.OpenVPN->Port > 0) own.links.insert("ovpn" + std::to_string(held.OpenVPN->Port));
    AddSubnet(held.Address, own.subnets);
    AddSubnet(held.AddressIPv6, own.subnets);
  }
  return own;
}

bool IsLoopback(const std::string& link) { return link == "lo" || link.starts_with("lo:"); }

// charon's own routing table (strongSwan's default, which the panel's
// files keep): for each connected IKEv2 client it routes the client's
// virtual address, inside a network's subnet, through the uplink's gateway.
constexpr std::string_view kCharonTable = "220";

bool InsideAny(const IpPrefix& prefix, const std::vector<IpPrefix>& subnets) {
  for (const IpPrefix& subnet : subnets) {
    if (subnet.Is4() == prefix.Is4() && subnet.length() <= prefix.length() &&
        subnet.Masked().Contains(prefix.address())) {
      return true;
    }
  }
  return false;
}

// The route's hops as `ip` writes them after its destination: "via GW",
// "dev DEV", or "nexthop via GW nexthop via GW..." of a multipath route.
std::string HopsText(const TableRoute& entry) {
  const auto hop = [](const NetRoute& route) {
    return route.Gateway.empty() ? "dev " + route.Device : "via " + route.Gateway;
  };
  if (entry.nexthops.empty()) return hop(entry.route);
  std::string text;
  for (const NetRoute& next : entry.nexthops) text += (text.empty() ? "nexthop " : " nexthop ") + hop(next);
  return text;
}

// Whether every hop of the route leaves through a link of the panel's (or
// loopback): then the route is the panel's own.
bool OnOwnLinks(const TableRoute& entry, const std::set<std::string>& links) {
  std::vector<NetRoute> hops = entry.nexthops;
  if (hops.empty()) hops.push_back(entry.route);
  for (const NetRoute& hop : hops) {
    if (hop.Device.empty() || !(IsLoopback(hop.Device) || links.contains(hop.Device))) return false;
  }
  return true;
}

// The prefixes the host routes, of both families and every table but the
// panel's: through a device (a LAN the host reaches directly), through a
// gateway, or over several hops. A default route reaches everything and
// holds no subnet; the local table holds the host's own addresses, read
// apart; charon's routes to the networks' clients are the panel's.
void AppendRoutes(const OwnRouting& own, std::vector<HeldPrefix>& held) {
  for (bool ipv6 : {false, true}) {
    auto routes = GetLiveRoutesOfEveryTable(ipv6);
    if (!routes) continue;
    for (const TableRoute& entry : *routes) {
      if (entry.type != "unicast" || entry.table == "local" || own.tables.contains(entry.table) ||
          OnOwnLinks(entry, own.links)) {
        continue;
      }
      std::optional<IpPrefix> prefix = PrefixOf(entry.route.Destination);
      if (!prefix || prefix->length() == 0) continue;
      if (entry.table == kCharonTable && InsideAny(*prefix, own.subnets)) continue;
      const std::string table = entry.table == "main" ? "" : " table " + entry.table;
      held.push_back({*prefix, "the host route " + entry.route.Destination + " " + HopsText(entry) + table});
    }
  }
}

// The addresses of the host's own interfaces, the routes of its tables,
// and the upstream tunnels' addresses.
std::vector<HeldPrefix> HostPrefixes() {
  std::vector<HeldPrefix> held = ReservedRanges();
  const OwnRouting routing = OwnLinksAndTables();
  const std::set<std::string>& own = routing.links;
  if (auto interfaces = GetLiveInterfaces()) {
    for (const LiveIfaceInfo& entry : *interfaces) {
      const std::string link = entry.Name.substr(0, entry.Name.find(':'));
      if (IsLoopback(entry.Name) || own.contains(link)) continue;
      for (const std::string& address : entry.Addresses) {
        if (auto prefix = PrefixOf(address)) held.push_back({*prefix, "the host interface " + link + " (" + address + ")"});
      }
    }
  }
  AppendRoutes(routing, held);
  for (const WgUpstream& upstream : SWgUpstreams.All()) {
    if (auto prefix = PrefixOf(upstream.Address)) {
      held.push_back({*prefix, "the upstream " + upstream.Name + " (" + upstream.Address + ")"});
    }
  }
  return held;
}

struct Clash {
  const char* field;
  std::string message;
};

std::optional<Clash> FirstClash(const Network& nw, const Network* old) {
  struct Asked {
    const char* field;
    const char* label;
    std::optional<IpPrefix> prefix;
  };
  std::vector<Asked> asked;
  if (old == nullptr || old->Address != nw.Address) asked.push_back({"address", "Subnet", PrefixOf(nw.Address.Text())});
  if (nw.IPv6 && (old == nullptr || !old->IPv6 || old->AddressIPv6 != nw.AddressIPv6)) {
    asked.push_back({"address_ipv6", "IPv6 subnet", PrefixOf(nw.AddressIPv6.Text())});
  }
  if (asked.empty()) return std::nullopt;
  const std::vector<HeldPrefix> held = HostPrefixes();
  for (const Asked& subnet : asked) {
    if (!subnet.prefix) continue;
    for (const HeldPrefix& prefix : held) {
      if (prefix.prefix.Is4() == subnet.prefix->Is4() && Overlap(*subnet.prefix, prefix.prefix)) {
        return Clash{subnet.field, std::string(subnet.label) + " overlaps " + prefix.holder};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome CheckSubnetsAgainstHost(const Network& nw, const Network* old) {
  if (std::optional<Clash> clash = FirstClash(nw, old)) return Outcome::Refused(clash->message, clash->field);
  return Outcome::Done();
}

Outcome CheckUpstreamAddress(const WgUpstream& record, const std::map<std::string, Network>& networks) {
  const std::optional<IpPrefix> own = PrefixOf(record.Address);
  if (!own) return Outcome::Done();
  for (const auto& [name, nw] : networks) {
    for (const Cidr* subnet : {&nw.Address, &nw.AddressIPv6}) {
      std::optional<IpPrefix> prefix = PrefixOf(subnet->Text());
      if (prefix && prefix->Is4() == own->Is4() && Overlap(*own, *prefix)) {
        return Outcome::Refused("Tunnel address overlaps the subnet " + subnet->Text() + " of network " + name,
                                "address");
      }
    }
  }
  return Outcome::Done();
}

}  // namespace corvatel
