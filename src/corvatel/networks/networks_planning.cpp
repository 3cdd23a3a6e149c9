// Address planning of a network's subnet: gateway defaults, the OpenVPN
// pool, free client addresses and the checks that keep networks apart.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

namespace {

// Bits of the 16-byte form that belong to the prefix.
int PrefixBits(const IpPrefix& prefix) {
  // An IPv4 address fills the last four of the 16 bytes, so its prefix length shifts by 96: a /24
  // counts as 120 bits.
  return prefix.Is4() ? prefix.length() + 96 : prefix.length();
}

std::optional<IpPrefix> NetworkOf(const Cidr& subnet) {
  if (!subnet.Prefix()) return std::nullopt;
  return subnet.Prefix()->Masked();
}

IpAddress Broadcast(const IpPrefix& network) {
  IpAddress::Bytes bytes = network.address().bytes();
  const int bits = PrefixBits(network);
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits of byte i that belong to the prefix; the rest are set to one. An
    // IPv4 /26 has 122 bits, so byte 15 keeps 2 and gets 0xff >> 2 = 0x3f: a network ending in .0
    // has a broadcast ending in .63. Bytes wholly inside the prefix keep 8 and stay as they are.
    int kept = std::clamp(bits - i * 8, 0, 8);
    bytes[i] |= static_cast<uint8_t>(0xff >> kept);
  }
  return IpAddress(bytes);
}

// Gateways live at the ends of the last byte: the arithmetic wraps inside
// that byte and never carries into the one before it.
std::string WithLastByte(const IpAddress& address, int delta) {
  IpAddress::Bytes bytes = address.bytes();
  bytes[15] = static_cast<uint8_t>(bytes[15] + delta);
  return IpAddress(bytes).ToString();
}

IpAddress NextAddress(const IpAddress& address) {
  IpAddress::Bytes bytes = address.bytes();
  for (int i = 15; i >= 0 && ++bytes[i] == 0; --i) {
  }
  return IpAddress(bytes);
}

// The addresses of the subnet that the free-address walk visits: all of a
// subnet of up to kMaxAddressWalk addresses, else that many from its start.
struct AddressWalk {
  uint64_t count;
  bool whole;
};

AddressWalk WalkOf(const IpPrefix& network) {
  const int hostBits = 128 - PrefixBits(network);
  // The test for 64 bits must come first, since shifting a 64-bit value by 64 or more is undefined
  // and large IPv6 subnets would reach that.
  if (hostBits < 64 && (uint64_t{1} << hostBits) <= kMaxAddressWalk) {
    return {uint64_t{1} << hostBits, true};
  }
  return {kMaxAddressWalk, false};
}

// Every client address and every set gateway address of every network.
std::unordered_set<std::string> AddressesInUse() {
  // Addresses are compared as text, so an entry hides an address from the walk only if it is
  // spelled as IpAddress::ToString spells it.
  std::unordered_set<std::string> used = SNetworks.WithNetworks([](const auto& networks) {
    std::unordered_set<std::string> found;
    for (const auto& [_, nw] : networks) {
      for (const std::string& gateway : nw.ReservedNetworkIPs()) found.insert(gateway);
      for (const auto& [__, client] : nw.Clients) found.insert(client.IPv4.Text());
    }
    return found;
  });
  const std::set<std::string> held = SNetworks.HeldIPv4Addresses();
  used.insert(held.begin(), held.end());
  return used;
}

// Text without a slash comes back whole, because find then gives npos and substr takes everything.
std::string BeforeSlash(const std::string& text) { return text.substr(0, text.find('/')); }

// One row of the gateway check: label starts the message, field is passed along with the refusal,
// and address points into the NetworkSettings being checked, which must outlive the row.
struct Gateway {
  const char* label;
  const char* field;
  const HostAddress* address;
};

// Returns the first refusal found. The rows must come in the order WireGuard, OpenVPN, IKEv2,
// because the comparisons between gateways pick them by index.
Outcome CheckGateways(const Gateway (&gateways)[3], const Cidr& subnet) {
  for (const auto& g : gateways) {
    if (!IsCidr(g.address->Text())) return Outcome::Refused(std::string("Wrong ") + g.label + " Address format", g.field);
  }
  for (const auto& g : gateways) {
    if (!IPInSubnet(*g.address, subnet)) {
      return Outcome::Refused(std::string(g.label) + " Address is not within the subnet", g.field);
    }
  }
  const HostAddress& wireguard = *gateways[0].address;
  const HostAddress& openvpn = *gateways[1].address;
  const HostAddress& ikev2 = *gateways[2].address;
  if (wireguard == openvpn) return Outcome::Refused("WireGuard and OpenVPN addresses must be different", gateways[1].field);
  if (wireguard == ikev2) return Outcome::Refused("WireGuard and IKEv2 addresses must be different", gateways[2].field);
  if (openvpn == ikev2) return Outcome::Refused("OpenVPN and IKEv2 addresses must be different", gateways[2].field);
  auto network = NetworkOf(subnet);
  // IPInSubnet is false for a subnet without a prefix, so the loop above has already refused that
  // case; this test guards the dereferences below.
  if (!network) return Outcome::Done();
  const std::string networkAddress = network->address().ToString();
  const std::string broadcastAddress = Broadcast(*network).ToString();
  for (const auto& g : gateways) {
    if (g.address->Text() == networkAddress) {
      return Outcome::Refused(std::string(g.label) + " Address cannot be the network address", g.field);
    }
    if (g.address->Text() == broadcastAddress) {
      return Outcome::Refused(std::string(g.label) + " Address cannot be the broadcast address", g.field);
    }
  }
  return Outcome::Done();
}

}  // namespace

std::string SubnetNetworkIP(const Cidr& subnet) {
  auto network = NetworkOf(subnet);
  return network ? network->address().ToString() : "";
}

std::string SubnetBroadcastIP(const Cidr& subnet) {
  auto network = NetworkOf(subnet);
  return network ? Broadcast(*network).ToString() : "";
}

std::string SubnetFirstUsableIP(const Cidr& subnet) {
  auto network = NetworkOf(subnet);
  return network ? WithLastByte(network->address(), 1) : "";
}

std::string SubnetLastUsableIP(const Cidr& subnet) {
  auto network = NetworkOf(subnet);
  return network ? WithLastByte(Broadcast(*network), -1) : "";
}

std::string SubnetSecondLastUsableIP(const Cidr& subnet) {
  auto network = NetworkOf(subnet);
  return network ? WithLastByte(Broadcast(*network), -2) : "";
}

std::string SubnetPrefixLen(std::string_view cidr) {
  auto parts = SplitString(cidr, '/');
  // Text that does not split into exactly two parts falls back to 24; the part after the slash is
  // returned unchecked.
  return parts.size() == 2 ? parts[1] : "24";
}

bool IPInSubnet(const HostAddress& ip, const Cidr& subnet) {
  // False when either side did not parse, so a caller can't tell a malformed address from one
  // outside the subnet.
  const auto& prefix = subnet.Prefix();
  const auto& address = ip.Address();
  return prefix && address && prefix->Contains(*address);
}

std::pair<std::string, std::string> OpenVPNPoolRange(const NetworkSettings& nw) {
  auto network = NetworkOf(nw.Address);
  if (!network) return {"", ""};
  const std::vector<std::string> reserved = nw.ReservedNetworkIPs();
  auto isReserved = [&](const std::string& ip) {
    return std::find(reserved.begin(), reserved.end(), ip) != reserved.end();
  };
  // At most three reserved addresses: each loop ends within three steps.
  int firstDelta = 2;
  while (isReserved(WithLastByte(network->address(), firstDelta))) ++firstDelta;
  const IpAddress broadcast = Broadcast(*network);
  int lastDelta = -1;
  while (isReserved(WithLastByte(broadcast, lastDelta))) --lastDelta;
  return {WithLastByte(network->address(), firstDelta), WithLastByte(broadcast, lastDelta)};
}

std::vector<std::string> NetworkSettings::GetAvailableIPs() const {
  auto network = NetworkOf(Address);
  if (!network) return {};
  const std::unordered_set<std::string> used = AddressesInUse();
  const AddressWalk walk = WalkOf(*network);
  std::vector<std::string> free;
  IpAddress address = network->address();
  for (uint64_t i = 0; i < walk.count; ++i, address = NextAddress(address)) {
    std::string text = address.ToString();
    if (!used.contains(text)) free.push_back(std::move(text));
  }
  // With fewer than two entries there is no pair of ends to drop, and erasing from an empty vector
  // would be undefined.
  if (free.size() < 2) return free;
  // The network address and the broadcast address are normally the first
  // and last free ones; a walk cut short never reaches the broadcast address.
  free.erase(free.begin());
  if (walk.whole) free.pop_back();
  return free;
}

Outcome NetworkSettings::validateProtocolIPs() {
  const std::pair<HostAddress*, std::string> defaults[] = {
      {&AddressWireGuard, SubnetFirstUsableIP(Address)},
      {&AddressOpenVPN, SubnetLastUsableIP(Address)},
      {&AddressIKEv2, SubnetSecondLastUsableIP(Address)},
  };
  for (const auto& [address, fallback] : defaults) {
    *address = HostAddress::FromText(BeforeSlash(address->Text()));
    if (address->empty() || !IPInSubnet(*address, Address)) *address = HostAddress::FromText(fallback);
  }
  return CheckProtocolIPs();
}

// The same checks without filling in defaults, so the settings stay untouched and an empty or
// outside address is refused.
Outcome NetworkSettings::CheckProtocolIPs() const {
  const Gateway gateways[3] = {
      {"WireGuard", "address_wireguard", &AddressWireGuard},
      {"OpenVPN", "address_openvpn", &AddressOpenVPN},
      {"IKEv2", "address_ikev2", &AddressIKEv2},
  };
  return CheckGateways(gateways, Address);
}

// Unset gateways are skipped, so the result holds at most three entries and a position in it does
// not tell which protocol it belongs to.
std::vector<std::string> NetworkSettings::ReservedNetworkIPs() const {
  std::vector<std::string> reserved;
  for (const HostAddress* gateway : {&AddressWireGuard, &AddressOpenVPN, &AddressIKEv2}) {
    if (!gateway->empty()) reserved.push_back(gateway->Text());
  }
  return reserved;
}

// An invalid subnet counts as taken. The network's own stored record is
// skipped by name, so an edited network never clashes with itself.
bool SubnetsOverlap(const Cidr& one, const Cidr& other) {
  auto first = NetworkOf(one);
  auto second = NetworkOf(other);
  return first && second && (first->Contains(second->address()) || second->Contains(first->address()));
}

bool NetworkSettings::ExistAddress(const NetworkStore& store) const {
  // Must be tested here, since SubnetsOverlap answers false for a subnet that does not parse.
  if (!NetworkOf(Address)) return true;
  const bool overlaps = store.WithNetworks([&](const auto& networks) {
    return std::any_of(networks.begin(), networks.end(), [&](const auto& entry) {
      return entry.second.Name != Name && SubnetsOverlap(Address, entry.second.Address);
    });
  });
  return overlaps || store.UnreadableHolderOfSubnet(Address).has_value();
}

// Only identical prefixes clash: a /64 inside another network's /48 does not.
bool NetworkSettings::ExistAddressIPv6(const NetworkStore& store) const {
  auto own = getIPv6NetworkAddress(AddressIPv6.Text());
  // Unlike in ExistAddress, an address that yields no prefix clashes with nothing.
  if (!own) return false;
  const bool taken = store.WithNetworks([&](const auto& networks) {
    for (const auto& [_, other] : networks) {
      if (other.Name == Name) continue;
      auto theirs = getIPv6NetworkAddress(other.AddressIPv6.Text());
      if (theirs && *theirs == *own) return true;
    }
    return false;
  });
  return taken || store.UnreadableHolderOfIPv6Prefix(AddressIPv6).has_value();
}

// The network's own record is not skipped here, so a network already stored under this name gets
// true.
bool NetworkSettings::ExistName() const {
  return SNetworks.WithNetworks([&](const auto& networks) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const auto& entry) { return entry.second.Name == Name; });
  });
}

bool NetworkSettings::ExistInterface() const {
  // Without WireGuard settings there is no interface to clash, and the lambda below dereferences
  // them unchecked.
  if (!WireGuard) return false;
  return SNetworks.WithNetworks([&](const auto& networks) {
    return std::any_of(networks.begin(), networks.end(), [&](const auto& entry) {
      const auto& other = entry.second.WireGuard;
      return other && other->InterfaceName == WireGuard->InterfaceName;
    });
  });
}

// Compares only with the ports of networks that have WireGuard settings; as in ExistInterface, the
// network's own stored record counts too.
bool NetworkSettings::ExistListenPort() const {
  if (!WireGuard) return false;
  return SNetworks.WithNetworks([&](const auto& networks) {
    return std::any_of(networks.begin(), networks.end(), [&](const auto& entry) {
      const auto& other = entry.second.WireGuard;
      return other && other->ListenPort == WireGuard->ListenPort;
    });
  });
}

}  // namespace corvatel
