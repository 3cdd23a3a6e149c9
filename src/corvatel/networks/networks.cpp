/*
 * Keeps the VPN networks and their clients in memory behind one read-write lock, and derives from
 * them what a new network or client may take: names, subnets, ports and marks. A change first goes
 * through the refusals for unreadable records, then to the record's file, and last into the map
 * and the index that mirrors it, so memory does not run ahead of the disk. Records that could not
 * be read live on as placeholders, which the look-ups of taken values and the port census count
 * too. The field tables near the top tie the members of the records to their JSON keys. Look-ups
 * lock by themselves and return copies, so they must not be called while the store's lock is held.
 */
#include "corvatel/networks/networks.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/host/public_addresses.h"
#include "corvatel/host/host.h"

namespace corvatel {

// The suggestions in this file (free name, free subnet) are made against this store, while the
// port census takes the store to read as an argument.
NetworkStore SNetworks;

namespace {

// The search for a free listen port starts here and runs upwards, so lower ports are not
// suggested.
constexpr int kFirstWireGuardPort = 51820;

// Candidates 10.0.0.0/24, 10.0.1.0/24, ... 10.255.255.0/24, in that order.
std::optional<std::string> FirstFreeSubnet(const std::vector<IpPrefix>& taken) {
  for (int a = 0; a <= 255; ++a) {
    for (int b = 0; b <= 255; ++b) {
      // Both numbers stay within 0 to 255, so the text is a valid prefix and the result is
      // dereferenced below without a check.
      auto candidate =
          IpPrefix::Parse("10." + std::to_string(a) + "." + std::to_string(b) + ".0/24");
      bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const IpPrefix& other) {
        return other.Contains(candidate->address()) || candidate->Contains(other.address());
      });
      if (!overlaps) return candidate->ToString();
    }
  }
  // All 65536 candidates overlap a taken subnet; the caller turns this into an empty address.
  return std::nullopt;
}


// Tries "Default", then "Default_1", "Default_2" and so on. Names of unreadable records count as
// taken. Each try takes the store's read lock, and nothing reserves the name that is returned.
std::string FirstFreeNetworkName() {
  std::string name = "Default";
  for (uint64_t n = 1; SNetworks.NetworkNameTaken(name); ++n) name = "Default_" + std::to_string(n);
  return name;
}

// The lowest "<prefix>N", N from 1, for which `taken` says no.
template <class Taken>
std::string FirstFreeName(const std::string& prefix, Taken taken) {
  // Gaps are filled: with prefix "c" and c1 and c3 taken, the answer is c2. The loop ends because
  // the taken names are finite in number.
  for (uint64_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

// Readable and held networks are gathered in two steps, each with its own copy of the data. An
// address that does not parse is passed over, so it blocks no suggestion.
std::vector<IpPrefix> VpnNetworkSubnets() {
  std::vector<IpPrefix> subnets = SNetworks.WithNetworks([](const auto& networks) {
    std::vector<IpPrefix> found;
    for (const auto& [_, nw] : networks) {
      if (const auto& parsed = nw.Address.Prefix()) found.push_back(parsed->Masked());
    }
    return found;
  });
  // The loop runs over a member of the returned temporary, which keeps the whole temporary alive
  // until the loop ends.
  for (const auto& [_, nw] : SNetworks.Unreadable().networkPlaceholders) {
    if (const auto& parsed = nw.Address.Prefix()) subnets.push_back(parsed->Masked());
  }
  return subnets;
}

// A section that is switched off is still recorded, with its flag, so that the reader of the
// census decides whether its port counts.
NetworkPortUse PortUseOf(const NetworkSettings& nw) {
  NetworkPortUse use;
  use.name = nw.Name.Text();
  if (nw.WireGuard) {
    use.has_wireguard = true;
    use.wireguard_enabled = nw.WireGuard->Enabled;
    use.wireguard_listen_port = nw.WireGuard->ListenPort;
  }
  if (nw.OpenVPN) {
    use.has_openvpn = true;
    use.openvpn_enabled = nw.OpenVPN->Enabled;
    use.openvpn_protocol = OpenVpnTransport(nw.OpenVPN->Proto);
    // A port no socket can have holds nothing.
    use.openvpn_port = nw.OpenVPN->Port >= 0 && nw.OpenVPN->Port <= 65535
                           ? static_cast<int>(nw.OpenVPN->Port)
                           : -1;
  }
  for (const auto& [key, forward] : nw.PortForwards) {
    // A forward with a port out of range is left out altogether, where an OpenVPN port out of
    // range becomes -1. The check must come before the cast, which would otherwise cut a 64-bit
    // value down to some other port.
    if (forward.DstPort >= 0 && forward.DstPort <= Port::kMax) {
      use.forwards.push_back({key, forward.Protocol, static_cast<int>(forward.DstPort)});
    }
  }
  return use;
}

namespace {

// IKEv2's switch and the upstream links' ports, handed in by the start-up
// wiring: the IKEv2 and upstream areas sit above this one.
std::atomic<bool (*)()> ikev2Switch{nullptr};
// Null until the wiring hands in a reader; a census built before that has no upstream ports. The
// pointer is atomic so that a census built on another thread sees either null or the complete
// pointer.
std::atomic<std::vector<UpstreamPort> (*)()> upstreamPorts{nullptr};
// Null likewise means that no host listeners are counted. BuildPanelPortCensus does not read this
// one.
std::atomic<std::vector<HostListener> (*)()> hostListeners{nullptr};

// With 51820 and 51821 in use the answer is 51822. When nothing up to the highest port is free,
// the empty Port tells the caller that none was found.
Port FirstFreeWireGuardPort(const std::string& ownName, const PortCensus& census) {
  for (int port = kFirstWireGuardPort; port <= Port::kMax; ++port) {
    // Asked for UDP, the transport WireGuard runs on. The network's own name is passed along so
    // that its present ports do not count against it.
    if (!IsPortInUse(port, "udp", ownName, census).in_use) return Port::Of(port);
  }
  return Port();
}

}  // namespace

// The table is a local static, as in the other Fields methods: built on the first call, once even
// when threads race for it, and usable while other files still initialise their globals. The keys
// are part of the stored format, so a member can be renamed freely but a changed key no longer
// finds the value in existing files.
const RecordFields<NetworkRoute>& NetworkRoute::Fields() {
  static const RecordFields<NetworkRoute> fields = {
      Field("destination", &NetworkRoute::Destination),
      Field("description", &NetworkRoute::Description),
  };
  return fields;
}

// Both ports are plain 64-bit integers, so the type sets no limit on them; PortUseOf checks the
// range of the destination port before it is used.
const RecordFields<PortForwarding>& PortForwarding::Fields() {
  static const RecordFields<PortForwarding> fields = {
      Field("protocol", &PortForwarding::Protocol),
      Field("dst_port", &PortForwarding::DstPort),
      Field("to_client", &PortForwarding::ToClient),
      Field("to_port", &PortForwarding::ToPort),
  };
  return fields;
}

// The private key is a row like the others, so whatever encodes NetworkSettings through its table
// carries the key along. NetworkAPIView has no such section.
const RecordFields<NetworkWireGuard>& NetworkWireGuard::Fields() {
  static const RecordFields<NetworkWireGuard> fields = {
      Field("enabled", &NetworkWireGuard::Enabled),
      Field("interface_name", &NetworkWireGuard::InterfaceName),
      Field("listen_port", &NetworkWireGuard::ListenPort),
      Field("private_key", &NetworkWireGuard::PrivateKey),
      Field("public_key", &NetworkWireGuard::PublicKey),
      Field("allowed_ips", &NetworkWireGuard::AllowedIPs),
      Field("mtu", &NetworkWireGuard::MTU),
      Field("keep_alive", &NetworkWireGuard::KeepAlive),
  };
  return fields;
}

const RecordFields<NetworkOpenVPN>& NetworkOpenVPN::Fields() {
  static const RecordFields<NetworkOpenVPN> fields = {
      Field("enabled", &NetworkOpenVPN::Enabled), Field("port", &NetworkOpenVPN::Port),
      Field("proto", &NetworkOpenVPN::Proto),     Field("cipher", &NetworkOpenVPN::Cipher),
      Field("auth", &NetworkOpenVPN::Auth),       Field("compress", &NetworkOpenVPN::Compress),
      Field("mtu", &NetworkOpenVPN::MTU),         Field("mssfix", &NetworkOpenVPN::Mssfix),
  };
  return fields;
}

const RecordFields<NetworkIKEv2>& NetworkIKEv2::Fields() {
  static const RecordFields<NetworkIKEv2> fields = {
      Field("enabled", &NetworkIKEv2::Enabled),
      Field("esp", &NetworkIKEv2::Esp),
      Field("ike", &NetworkIKEv2::Ike),
      Field("ikelifetime", &NetworkIKEv2::Ikelifetime),
      Field("lifetime", &NetworkIKEv2::Lifetime),
      Field("dpddelay", &NetworkIKEv2::Dpddelay),
      Field("dpdtimeout", &NetworkIKEv2::Dpdtimeout),
  };
  return fields;
}

// Name, auto and action are written even when empty. The other rows are left out then, so an
// absent key and an empty text mean the same.
const RecordFields<NetworkFirewallRule>& NetworkFirewallRule::Fields() {
  static const RecordFields<NetworkFirewallRule> fields = {
      Field("name", &NetworkFirewallRule::Name),
      Field("auto", &NetworkFirewallRule::Auto),
      Field("chain", &NetworkFirewallRule::Chain, kOmitEmpty),
      Field("action", &NetworkFirewallRule::Action),
      Field("protocol", &NetworkFirewallRule::Protocol, kOmitEmpty),
      Field("s_ip", &NetworkFirewallRule::Sip, kOmitEmpty),
      Field("d_ip", &NetworkFirewallRule::Dip, kOmitEmpty),
      Field("s_port", &NetworkFirewallRule::Sport, kOmitEmpty),
      Field("d_port", &NetworkFirewallRule::Dport, kOmitEmpty),
      Field("to_source", &NetworkFirewallRule::ToSource, kOmitEmpty),
      Field("to_ip", &NetworkFirewallRule::ToIp, kOmitEmpty),
      Field("to_port", &NetworkFirewallRule::ToPort, kOmitEmpty),
      Field("set_mark", &NetworkFirewallRule::SetMark, kOmitEmpty),
      Field("log_prefix", &NetworkFirewallRule::LogPrefix, kOmitEmpty),
  };
  return fields;
}

// An empty list leaves no key at all, so a firewall section without rules encodes to an empty
// object.
const RecordFields<NetworkFirewall>& NetworkFirewall::Fields() {
  static const RecordFields<NetworkFirewall> fields = {
      Field("top_filter", &NetworkFirewall::TopFilter, kOmitEmpty),
      Field("custom_filter", &NetworkFirewall::CustomFilter, kOmitEmpty),
      Field("top_nat", &NetworkFirewall::TopNat, kOmitEmpty),
      Field("custom_nat", &NetworkFirewall::CustomNat, kOmitEmpty),
      Field("top_dnat", &NetworkFirewall::TopDNat, kOmitEmpty),
      Field("custom_dnat", &NetworkFirewall::CustomDNat, kOmitEmpty),
      Field("top_mangle", &NetworkFirewall::TopMangle, kOmitEmpty),
      Field("custom_mangle", &NetworkFirewall::CustomMangle, kOmitEmpty),
  };
  return fields;
}

// The keys are the same as in the settings' table, so a reader finds a value under one name in
// both forms. A new member needs a row here and a line in Network::APIView, or it stays at its
// default.
const RecordFields<NetworkAPIView>& NetworkAPIView::Fields() {
  static const RecordFields<NetworkAPIView> fields = {
      Field("name", &NetworkAPIView::Name),
      Field("description", &NetworkAPIView::Description),
      Field("address", &NetworkAPIView::Address),
      Field("address_wireguard", &NetworkAPIView::AddressWireGuard),
      Field("address_openvpn", &NetworkAPIView::AddressOpenVPN),
      Field("address_ikev2", &NetworkAPIView::AddressIKEv2),
      Field("disable_nat", &NetworkAPIView::DisableNat),
      Field("client_to_client", &NetworkAPIView::ClientToClient),
      Field("vpn_domain", &NetworkAPIView::VPNDomain),
      Field("upstream", &NetworkAPIView::Upstream),
      Field("dns_1", &NetworkAPIView::DNS1),
      Field("dns_2", &NetworkAPIView::DNS2),
      Field("ipv6", &NetworkAPIView::IPv6),
      Field("address_ipv6", &NetworkAPIView::AddressIPv6),
      Field("dns_1_ipv6", &NetworkAPIView::DNS1IPv6),
      Field("dns_2_ipv6", &NetworkAPIView::DNS2IPv6),
      Field("b_download", &NetworkAPIView::BDownload),
      Field("b_upload", &NetworkAPIView::BUpload),
      Field("routes", &NetworkAPIView::Routes),
      Field("port_forwarding", &NetworkAPIView::PortForwards),
      Field("protocols", &NetworkAPIView::Protocols),
      Field("client_count", &NetworkAPIView::ClientCount),
  };
  return fields;
}

// The derived protocols and upstream_ip are left out while they are unset, so filling them before
// an encode is what makes them appear. The client count has no such flag and is written even when
// it is zero.
const RecordFields<NetworkSettings>& NetworkSettings::Fields() {
  static const RecordFields<NetworkSettings> fields = {
      Field("name", &NetworkSettings::Name),
      Field("description", &NetworkSettings::Description),
      Field("address", &NetworkSettings::Address),
      Field("address_wireguard", &NetworkSettings::AddressWireGuard),
      Field("address_openvpn", &NetworkSettings::AddressOpenVPN),
      Field("address_ikev2", &NetworkSettings::AddressIKEv2),
      Field("disable_nat", &NetworkSettings::DisableNat),
      Field("client_to_client", &NetworkSettings::ClientToClient),
      Field("vpn_domain", &NetworkSettings::VPNDomain),
      Field("upstream", &NetworkSettings::Upstream),
      Field("dns_1", &NetworkSettings::DNS1),
      Field("dns_2", &NetworkSettings::DNS2),
      Field("ipv6", &NetworkSettings::IPv6),
      Field("address_ipv6", &NetworkSettings::AddressIPv6),
      Field("dns_1_ipv6", &NetworkSettings::DNS1IPv6),
      Field("dns_2_ipv6", &NetworkSettings::DNS2IPv6),
      Field("b_download", &NetworkSettings::BDownload),
      Field("b_upload", &NetworkSettings::BUpload),
      Field("routes", &NetworkSettings::Routes),
      Field("wireguard", &NetworkSettings::WireGuard),
      Field("openvpn", &NetworkSettings::OpenVPN),
      Field("ikev2", &NetworkSettings::IKEv2),
      Field("port_forwarding", &NetworkSettings::PortForwards),
      Field("firewall", &NetworkSettings::Firewall),
      Field("protocols", &NetworkSettings::Protocols, kOmitEmpty),
      Field("client_count", &NetworkSettings::ClientCount),
      Field("upstream_ip", &NetworkSettings::UpstreamInUse, kOmitEmpty),
  };
  return fields;
}

// Each row of the settings' table, reaching the settings part of a network.
const RecordFields<Network>& Network::Fields() {
  // The rows are derived from the settings' table rather than listed again, so a row added there
  // reaches Network by itself.
  static const RecordFields<Network> fields = [] {
    RecordFields<Network> rows;
    for (const FieldDef<NetworkSettings>& row : NetworkSettings::Fields()) {
      // The settings' functions are copied into the lambdas, so the new rows do not depend on the
      // old ones. Passing the network where settings are expected binds to its base part: decode
      // writes straight into it and leaves the clients alone.
      rows.push_back(FieldDef<Network>{
          row.key,
          row.omit_empty,
          [encode = row.encode](const Network& nw) { return encode(nw); },
          [decode = row.decode](const Json& value, Network& nw) { return decode(value, nw); },
          [isEmpty = row.is_empty](const Network& nw) { return isEmpty(nw); },
      });
    }
    return rows;
  }();
  return fields;
}

// Calls store look-ups that lock, so it must not run inside WithNetworks or ChangeNetwork. Nothing
// is reserved: two calls in a row can suggest the same name and subnet, and the add has to check
// them again.
void NetworkSettings::SuggestedData() {
  Name = NetworkName::FromText(FirstFreeNetworkName());
  // Once every 10.x.y.0/24 overlaps a network there is no suggestion: the
  // address stays empty and the add refuses it.
  Address = Cidr::FromText(FirstFreeSubnet(VpnNetworkSubnets()).value_or(""));
  AddressWireGuard = HostAddress::FromText(SubnetFirstUsableIP(Address));
  AddressOpenVPN = HostAddress::FromText(SubnetLastUsableIP(Address));
  AddressIKEv2 = HostAddress::FromText(SubnetSecondLastUsableIP(Address));
  // An upstream that was already chosen is kept, unlike the other members set here, which are
  // overwritten.
  if (Upstream.empty()) Upstream = GetPrimaryUpstreamIP(VpnNetworkSubnets());
  BDownload = Bandwidth::Unlimited();
  BUpload = Bandwidth::Unlimited();
  // The panel's own DNS service, when enabled, answers on the WireGuard
  // gateway; until that service exists the public resolvers are offered.
  DNS1 = HostAddress::FromText("8.8.8.8");
  DNS2 = HostAddress::FromText("1.1.1.1");
}

void NetworkSettings::SuggestWireGuardDefaults(const PortCensus& census) {
  if (!WireGuard) return;
  // The private key alone decides: when it is empty both halves are made anew, and a public key
  // that stood there is replaced.
  if (WireGuard->PrivateKey.empty()) GetWireGuardKeys();
  if (WireGuard->ListenPort.empty()) WireGuard->ListenPort = FirstFreeWireGuardPort(Name.Text(), census);
  // Set again on every call and after the port, so that the link name follows a port that was just
  // assigned or edited.
  WireGuard->InterfaceName = WireGuardInterfaceName(WireGuard->ListenPort);
}

// Port 51820 gives "wg51820". Since the port alone makes the name, two networks on one port would
// claim the same link.
std::string WireGuardInterfaceName(const Port& listenPort) { return "wg" + listenPort.Text(); }

// Compared exactly, so "Auth" is not one of these names.
bool IsScriptLogName(std::string_view name) { return name == "auth" || name == "connections"; }

// Runs a host program when WireGuard is on, so it belongs on a copy of the settings, outside the
// store's lock.
bool NetworkSettings::ValidKeys() const {
  if (!WireGuardOn()) return true;
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return false;
  // Deriving the key again catches a pair whose halves do not belong together, which a check of
  // their format alone would miss.
  return wgDerivePublicKeyFromPrivate(*wg, WireGuard->PrivateKey) == WireGuard->PublicKey;
}

// Both halves are replaced together. Clients know the network by its public key, so after a new
// pair their existing profiles no longer connect.
void NetworkSettings::GetWireGuardKeys() {
  if (!WireGuard) return;
  auto [privateKey, publicKey] = WGGenKeys();
  WireGuard->PrivateKey = std::move(privateKey);
  WireGuard->PublicKey = std::move(publicKey);
}

// Overwrites a chosen upstream, where SuggestedData would keep it.
void NetworkSettings::GetExternalIP() { Upstream = GetPrimaryUpstreamIP(VpnNetworkSubnets()); }

// The order counts: the three values are of one type, so a swap would still compile and report the
// wrong protocol.
ClientProtocols NetworkSettings::ProtocolFlags() const { return {WireGuardOn(), OpenVPNOn(), IKEv2On()}; }

// A snapshot of the switches; it has to be filled again after one of them changes.
void NetworkSettings::FillProtocols() { Protocols = ProtocolFlags(); }

// Typed members are turned into their text, and the sections with their keys are not copied.
NetworkAPIView Network::APIView() const {
  NetworkAPIView view;
  view.Name = Name.Text();
  view.Description = Description;
  view.Address = Address.Text();
  view.AddressWireGuard = AddressWireGuard.Text();
  view.AddressOpenVPN = AddressOpenVPN.Text();
  view.AddressIKEv2 = AddressIKEv2.Text();
  view.DisableNat = DisableNat;
  view.ClientToClient = ClientToClient;
  view.VPNDomain = VPNDomain;
  view.Upstream = Upstream;
  view.DNS1 = DNS1.Text();
  view.DNS2 = DNS2.Text();
  view.IPv6 = IPv6;
  view.AddressIPv6 = AddressIPv6.Text();
  view.DNS1IPv6 = DNS1IPv6.Text();
  view.DNS2IPv6 = DNS2IPv6.Text();
  view.BDownload = BDownload.Text();
  view.BUpload = BUpload.Text();
  view.Routes = Routes;
  view.PortForwards = PortForwards;
  // Taken from the switches and the client map as they stand now, not from the stored Protocols
  // and ClientCount, which may be unset or out of date.
  view.Protocols = ProtocolFlags();
  view.ClientCount = static_cast<int64_t>(Clients.size());
  return view;
}

// --- Store ---

std::vector<Client> NetworkStore::AllClients() const {
  // The clients are copied under the read lock and sorted after it is released, so a long list
  // does not hold up writers. The sort is needed because the map orders clients within one
  // network, not across networks.
  std::vector<Client> clients = WithNetworks([](const auto& networks) {
    std::vector<Client> all;
    for (const auto& [_, nw] : networks) {
      for (const auto& [__, client] : nw.Clients) all.push_back(client);
    }
    return all;
  });
  std::sort(clients.begin(), clients.end(),
            [](const Client& a, const Client& b) { return a.Name < b.Name; });
  return clients;
}

// A copy with all its clients. Changes to it reach the store only through a later SetNetwork or
// SaveNetwork.
std::optional<Network> NetworkStore::GetNetwork(const std::string& name) const {
  std::shared_lock lock(Mu);
  auto it = Networks.find(name);
  if (it == Networks.end()) return std::nullopt;
  return it->second;
}

std::optional<NetworkSettings> NetworkStore::GetNetworkSettings(const std::string& name) const {
  std::shared_lock lock(Mu);
  auto it = Networks.find(name);
  if (it == Networks.end()) return std::nullopt;
  // The cast picks the settings part on purpose, so the client map is not copied.
  return static_cast<const NetworkSettings&>(it->second);
}

std::map<std::string, Network> NetworkStore::GetNetworks() const {
  std::shared_lock lock(Mu);
  return Networks;
}

std::vector<NetworkSettings> NetworkStore::GetAllSettings() const {
  std::shared_lock lock(Mu);
  std::vector<NetworkSettings> settings;
  settings.reserve(Networks.size());
  // Storing a Network in a vector of settings keeps its base part alone, again without the
  // clients.
  for (const auto& [_, nw] : Networks) settings.push_back(nw);
  return settings;
}

// The index tells the network, then two map look-ups find the client. Held clients are in the
// index but not in the maps, so a name can be taken by ClientNameTaken and still give nullopt
// here.
std::optional<Client> NetworkStore::GetClient(const std::string& name) const {
  std::shared_lock lock(Mu);
  std::optional<std::string> network = Index.NetworkOf(name);
  if (!network) return std::nullopt;
  auto nw = Networks.find(*network);
  if (nw == Networks.end()) return std::nullopt;
  auto client = nw->second.Clients.find(name);
  if (client == nw->second.Clients.end()) return std::nullopt;
  return client->second;
}

bool NetworkStore::ClientNameTaken(const std::string& name) const {
  std::shared_lock lock(Mu);
  // The index counts the clients whose record cannot be read: a new client
  // of such a name would write over it and be handed its certificate.
  return Index.HasName(name);
}

bool NetworkStore::NetworkNameTaken(const std::string& name) const {
  std::shared_lock lock(Mu);
  // A new network of the name of an unreadable record would write over it
  // and take its chains, link and server.
  return Networks.contains(name) || Unread.networks.contains(name);
}

// Covers readable clients and the user names told for held ones. A held client whose user name is
// unknown shows up only in UnreadableHolderOfUsername, so a full check asks both.
bool NetworkStore::UsernameTaken(const std::string& username) const {
  std::shared_lock lock(Mu);
  return Index.HasUsername(username);
}

bool NetworkStore::MarkTaken(const TrafficMark& mark) const {
  std::shared_lock lock(Mu);
  return Index.HasMark(mark);
}

bool NetworkStore::IPv4Taken(const std::string& ip) const {
  std::shared_lock lock(Mu);
  if (Index.HasIPv4(ip)) return true;
  // A few networks, three gateways each.
  for (const auto& [_, nw] : Networks) {
    for (const std::string& gateway : nw.ReservedNetworkIPs()) {
      if (gateway == ip) return true;
    }
  }
  return false;
}

bool NetworkStore::IPv6Taken(const std::string& ip) const {
  std::shared_lock lock(Mu);
  return Index.HasIPv6(ip);
}

// Free at this moment only; nothing reserves the mark until a client carrying it is stored.
std::optional<TrafficMark> NetworkStore::FreeMark() const {
  std::shared_lock lock(Mu);
  return Index.LowestFreeMark();
}

std::string NetworkStore::FirstFreeClientName(const std::string& prefix) const {
  std::shared_lock lock(Mu);
  // The lambda reads the index directly because the lock is already held; ClientNameTaken would
  // lock the mutex a second time on the same thread.
  return FirstFreeName(prefix, [this](const std::string& name) { return Index.HasName(name); });
}

std::string NetworkStore::FirstFreeUsername(const std::string& prefix) const {
  std::shared_lock lock(Mu);
  return FirstFreeName(prefix,
                       [this](const std::string& name) { return Index.HasUsername(name); });
}

// The client map that `nw` carries replaces the stored one, so a network passed with an empty map
// loses its clients in memory.
void NetworkStore::SetNetwork(const Network& nw) {
  std::unique_lock lock(Mu);
  auto [it, added] = Networks.try_emplace(nw.Name.Text());
  // The old entries must leave the index while the old record is still there to tell them. After
  // the overwrite they could no longer be found and would stay taken.
  if (!added) Index.RemoveNetwork(it->second);
  it->second = nw;
  Index.AddNetwork(nw);
}

// Clearing first keeps entries of vanished networks from lingering. Only client placeholders go
// into the index; the held networks are read directly from Unread by the look-ups that need them.
void NetworkStore::RebuildIndex() {
  Index.Clear();
  for (const auto& [_, nw] : Networks) Index.AddNetwork(nw);
  for (const auto& [_, client] : Unread.clientPlaceholders) Index.AddPlaceholder(client);
}

// The values a held record holds are the ones its record, its files or the
// host told. A value of a kind none of them told for a record that cannot
// be read could be any value of that kind the record could hold, so while
// it cannot be read none of them is handed out (a client of an unreadable
// network has a readable record: what it leaves empty it holds none of). Every check of "is this value taken" reads these, the
// index counts the told ones.

Cidr NetworkStore::SubnetOfLocked(const std::string& network) const {
  if (auto nw = Networks.find(network); nw != Networks.end()) return nw->second.Address;
  if (auto held = Unread.networkPlaceholders.find(network); held != Unread.networkPlaceholders.end()) {
    return held->second.Address;
  }
  // Empty stands for "not known", also for a client whose network name was not told.
  // UnreadableHolderOfIPv4 reads it as any subnet.
  return Cidr();
}

std::optional<std::string> NetworkStore::UnreadableHolderOfIPv4(const std::string& ip) const {
  std::shared_lock lock(Mu);
  if (ip.empty()) return std::nullopt;
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (client.IPv4.Text() == ip) return "client " + name;
  }
  // Not told: any address of its network, of any network when that is not
  // told either.
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (!client.IPv4.empty() || !Unread.clients.contains(name)) continue;
    const Cidr subnet = SubnetOfLocked(client.NetworkName.Text());
    if (subnet.empty() || IPInSubnet(HostAddress::FromText(ip), subnet)) return "client " + name;
  }
  return std::nullopt;
}

std::optional<std::string> NetworkStore::UnreadableHolderOfUsername(const std::string& username) const {
  std::shared_lock lock(Mu);
  if (username.empty()) return std::nullopt;
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (client.Username == username) return "client " + name;
  }
  // A single client with an unreadable record and no told user name is enough to have every user
  // name reported as held.
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (client.Username.empty() && Unread.clients.contains(name)) return "client " + name;
  }
  return std::nullopt;
}

std::optional<std::string> NetworkStore::UnreadableHolderOfMark(const TrafficMark& mark) const {
  std::shared_lock lock(Mu);
  // Known and possible holders are looked for in one pass, so the client named is the first of
  // either kind in name order.
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (client.Mangle.Text() == mark.Text() || (client.Mangle.empty() && Unread.clients.contains(name))) {
      return "client " + name;
    }
  }
  return std::nullopt;
}

// Only a told key: a key pair made now cannot meet an untold one by chance.
std::optional<std::string> NetworkStore::UnreadableHolderOfPublicKey(const std::string& publicKey) const {
  std::shared_lock lock(Mu);
  for (const auto& [name, client] : Unread.clientPlaceholders) {
    if (!publicKey.empty() && client.WireGuard && client.WireGuard->PublicKey == publicKey) return "client " + name;
  }
  return std::nullopt;
}

// An untold subnet counts as overlapping whatever is asked, so one such network blocks every new
// subnet until its record is mended.
std::optional<std::string> NetworkStore::UnreadableHolderOfSubnet(const Cidr& subnet) const {
  std::shared_lock lock(Mu);
  for (const auto& [name, nw] : Unread.networkPlaceholders) {
    if (nw.Address.empty() || SubnetsOverlap(subnet, nw.Address)) return "network " + name;
  }
  return std::nullopt;
}

std::optional<std::string> NetworkStore::UnreadableHolderOfIPv6Prefix(const Cidr& prefix) const {
  std::shared_lock lock(Mu);
  auto own = getIPv6NetworkAddress(prefix.Text());
  // A text without an IPv6 network address conflicts with nothing. An untold prefix on the other
  // side is passed over too, unlike an untold IPv4 subnet.
  if (!own) return std::nullopt;
  for (const auto& [name, nw] : Unread.networkPlaceholders) {
    auto theirs = getIPv6NetworkAddress(nw.AddressIPv6.Text());
    if (theirs && *theirs == *own) return "network " + name;
  }
  return std::nullopt;
}

std::optional<std::string> NetworkStore::UnreadableClientOf(const std::string& network) const {
  std::shared_lock lock(Mu);
  for (const auto& [name, file] : Unread.clients) {
    auto held = Unread.clientPlaceholders.find(name);
    // A client without a placeholder counts as not told, so it is reported for whichever network
    // is asked about.
    const std::string told = held == Unread.clientPlaceholders.end() ? "" : held->second.NetworkName.Text();
    if (told.empty() || told == network) return "client " + name + ", whose file " + file + " cannot be read";
  }
  return std::nullopt;
}

// Told addresses only. One missing from this set may still be held, which UnreadableHolderOfIPv4
// finds out.
std::set<std::string> NetworkStore::HeldIPv4Addresses() const {
  std::shared_lock lock(Mu);
  std::set<std::string> held;
  for (const auto& [_, client] : Unread.clientPlaceholders) {
    if (!client.IPv4.empty()) held.insert(client.IPv4.Text());
  }
  return held;
}

// A file the store found unreadable is never written over: it is what is
// left of a record, kept until it is mended or restored.
Outcome NetworkStore::UnlessUnreadableFile(const std::map<std::string, std::string>& files,
                                           const std::string& name) const {
  // The callers pass a map of Unread by reference without locking; it is first read here, under
  // the lock. For the same reason this must not be called with Mu held.
  std::shared_lock lock(Mu);
  auto found = files.find(name);
  if (found == files.end()) return Outcome::Done();
  return KeptUnreadable("The record file " + found->second + " cannot be read");
}

Outcome NetworkStore::UnlessUnreadableNetwork(const std::string& name) const {
  return UnlessUnreadableFile(Unread.networks, name);
}

Outcome NetworkStore::UnlessUnreadableClient(const std::string& name) const {
  return UnlessUnreadableFile(Unread.clients, name);
}

// Only the network's own file is written, yet the whole record with its client map goes into
// memory. The caller must therefore pass the current clients, with their files already in place.
Outcome NetworkStore::SaveNetwork(const Network& nw) {
  if (Outcome kept = UnlessUnreadableFile(Unread.networks, nw.Name.Text()); !kept.IsDone()) return kept;
  // The file is examined after the failed write, so one that was damaged while the panel runs is
  // reported by name instead of as a plain failure to save.
  if (!nw.WriteOwnFile()) return WriteFailed(UnreadableNetworkFile(nw.Name), CouldNotSave("the network"));
  SetNetwork(nw);
  return Outcome::Done();
}

Outcome NetworkStore::SaveClient(const Client& client) {
  {
    // The block ends the read lock before the next check takes it again and before the file is
    // written.
    std::shared_lock lock(Mu);
    if (!Networks.contains(client.NetworkName.Text())) return Outcome::Refused("Network not valid", "network_name");
  }
  if (Outcome kept = UnlessUnreadableFile(Unread.clients, client.Name.Text()); !kept.IsDone()) return kept;
  if (!client.Write()) return WriteFailed(UnreadableClientFile(client.Name), CouldNotSave("the client"));
  // The lock was free during the write, so the network may have gone since the first check;
  // SetClient looks it up again.
  if (!SetClient(client)) return Outcome::Refused("Network not valid", "network_name");
  return Outcome::Done();
}

// An unknown name is no error. The index goes first because it needs the record, with its clients,
// to know what to release.
void NetworkStore::DeleteNetwork(const std::string& name) {
  std::unique_lock lock(Mu);
  auto it = Networks.find(name);
  if (it == Networks.end()) return;
  Index.RemoveNetwork(it->second);
  Networks.erase(it);
}

// Touches only the network the client names. A client that moves must be taken out of its old
// network with DeleteClient, or it stands in both maps.
bool NetworkStore::SetClient(const Client& client) {
  std::unique_lock lock(Mu);
  auto it = Networks.find(client.NetworkName.Text());
  if (it == Networks.end()) return false;
  Network& nw = it->second;
  auto [stored, added] = nw.Clients.try_emplace(client.Name.Text());
  // Releases the values of the old record first; otherwise a changed user name or address would
  // leave the former one taken.
  if (!added) Index.RemoveClient(nw, stored->second);
  stored->second = client;
  Index.AddClient(nw, client);
  return true;
}

// A client that is not there still gives true: the result speaks of the network alone.
bool NetworkStore::DeleteClient(const std::string& networkName, const std::string& clientName) {
  std::unique_lock lock(Mu);
  auto it = Networks.find(networkName);
  if (it == Networks.end()) return false;
  Network& nw = it->second;
  if (auto client = nw.Clients.find(clientName); client != nw.Clients.end()) {
    Index.RemoveClient(nw, client->second);
    nw.Clients.erase(client);
  }
  return true;
}

// Counts what is in the map, so held clients and unreadable networks are not included.
NetworkCounts NetworkStore::Count() const {
  std::shared_lock lock(Mu);
  NetworkCounts counts;
  counts.networks = static_cast<int64_t>(Networks.size());
  for (const auto& [_, nw] : Networks) counts.clients += static_cast<int64_t>(nw.Clients.size());
  return counts;
}

// The setters take plain function pointers, which fit into an atomic; passing null takes the
// source out of the census again.
void SetCensusIKEv2Switch(bool (*ikev2On)()) { ikev2Switch = ikev2On; }
void SetCensusUpstreamPorts(std::vector<UpstreamPort> (*reader)()) { upstreamPorts = reader; }
void SetCensusHostListeners(std::vector<HostListener> (*reader)()) { hostListeners = reader; }

// Works on an answer that was already looked up and takes no lock itself.
Outcome UnlessHeldByUnreadable(const std::string& what, const std::string& value,
                               const std::optional<std::string>& holder, std::string field) {
  if (!holder) return Outcome::Done();
  return Outcome::Refused(what + " " + value + " is held by " + *holder + ", whose record cannot be read",
                          std::move(field));
}

namespace {

bool CensusIKEv2On() {
  // The pointer is loaded once, so the test and the call use the same one even if it is set in
  // between.
  bool (*ikev2On)() = ikev2Switch;
  return ikev2On != nullptr && ikev2On();
}

}  // namespace

PortCensus BuildPortCensus(const NetworkStore& store) { return BuildPortCensus(store, CensusIKEv2On()); }

PortCensus BuildPortCensus(const NetworkStore& store, bool ikev2On) {
  PortCensus census = BuildPanelPortCensus(store, ikev2On);
  // Read after the panel's part is complete and the store's lock released, so a slow scan of the
  // host's sockets holds up no change.
  if (std::vector<HostListener> (*reader)() = hostListeners; reader != nullptr) census.host_listeners = reader();
  return census;
}

PortCensus BuildPanelPortCensus(const NetworkStore& store) { return BuildPanelPortCensus(store, CensusIKEv2On()); }

PortCensus BuildPanelPortCensus(const NetworkStore& store, bool ikev2On) {
  PortCensus census;
  census.web_port = Config.WebPort;
  // Any text other than exactly "yes" leaves the mode off.
  census.certificate_mode = Config.LetsEncrypSSL == "yes";
  census.ikev2_enabled = ikev2On;
  if (std::vector<UpstreamPort> (*reader)() = upstreamPorts; reader != nullptr) census.upstreams = reader();
  // Each network is reduced to its ports under the lock, so the finished census holds its own data
  // and later changes of the store do not reach it.
  census.networks = store.WithNetworks([](const auto& networks) {
    std::vector<NetworkPortUse> uses;
    for (const auto& [_, nw] : networks) uses.push_back(PortUseOf(nw));
    return uses;
  });
  const NetworkStore::UnreadableRecords unreadable = store.Unreadable();
  // Held networks follow the readable ones in the list. The flag marks those whose forwards are
  // unknown, so that an empty list of forwards is not taken to mean that there are none.
  for (const auto& [name, held] : unreadable.networkPlaceholders) {
    NetworkPortUse use = PortUseOf(held);
    use.forwards_not_told = unreadable.forwardsNotTold.contains(name);
    census.networks.push_back(std::move(use));
  }
  return census;
}

}  // namespace corvatel
