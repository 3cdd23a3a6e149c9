#include "corvatel/host/public_addresses.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/host/live_network.h"

namespace corvatel {

namespace {

struct Range4 {
  std::array<uint8_t, 4> network;
  int length;
};

constexpr std::array<Range4, 6> kNonPublicRanges = {{
    {{10, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
    {{169, 254, 0, 0}, 16},
    {{127, 0, 0, 0}, 8},
    {{100, 64, 0, 0}, 10},
}};

uint32_t ToNumber(const std::array<uint8_t, 4>& bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

bool InRange(uint32_t address, const Range4& range) {
  uint32_t mask = range.length == 0 ? 0 : ~uint32_t{0} << (32 - range.length);
  return (address & mask) == ToNumber(range.network);
}

std::string_view UpTo(std::string_view text, char stop) {
  return text.substr(0, text.find(stop));
}

std::string LiveStatus(const LiveIfaceInfo& entry) {
  return EqualFoldAscii(entry.Status, "UP") || EqualFoldAscii(entry.Status, "UNKNOWN")
             ? "up"
             : "down";
}

// The device of the first default route; "" without one.
std::string DefaultDevice() {
  auto routes = GetLiveRoutes();
  if (!routes) return "";
  for (const NetRoute& route : *routes) {
    if (route.Destination == "default") return route.Device;
  }
  return "";
}

// A link of the host's own that traffic can leave by: not the loopback, no
// link of the VPN services (their names, or a tun's or WireGuard link's
// type "none", whatever it is called).
bool IsUplink(const LiveIfaceInfo& entry) {
  return entry.Name != "lo" && entry.Type != "loopback" && entry.Type != "none" && !isVPNInterface(entry.Name);
}

// The first IPv4 address of `entry` that is neither a loopback address nor
// inside a VPN subnet.
std::optional<std::string> UplinkAddressOf(const LiveIfaceInfo& entry, const std::vector<IpPrefix>& vpnSubnets) {
  for (const std::string& text : entry.Addresses) {
    auto ip = IpAddress::Parse(UpTo(text, '/'));
    if (!ip || !ip->Is4() || ip->bytes()[12] == 127) continue;
    const bool inVpn = std::any_of(vpnSubnets.begin(), vpnSubnets.end(),
                                   [&](const IpPrefix& subnet) { return subnet.Contains(*ip); });
    if (!inVpn) return ip->ToString();
  }
  return std::nullopt;
}

Upstream SystemRow(const std::string& address, const LiveIfaceInfo& entry,
                   const std::string& default_device) {
  Upstream row;
  row.Name = address;
  row.Type = "system";
  row.IP = address;
  row.Interface = entry.Name;
  row.Label = address + " (" + entry.Name + ")";
  row.System = true;
  row.Status = LiveStatus(entry);
  // An address label such as eth0:1 belongs to its link eth0.
  row.Primary = !default_device.empty() && UpTo(entry.Name, ':') == default_device;
  return row;
}

}  // namespace

const RecordFields<Upstream>& Upstream::Fields() {
  static const RecordFields<Upstream> fields = {
      Field("name", &Upstream::Name),
      Field("type", &Upstream::Type),
      Field("ip", &Upstream::IP),
      Field("interface", &Upstream::Interface),
      Field("label", &Upstream::Label),
      Field("system", &Upstream::System),
      Field("status", &Upstream::Status),
      Field("primary", &Upstream::Primary),
  };
  return fields;
}

std::vector<Upstream> GetSystemUpstreams() {
  auto interfaces = GetLiveInterfaces();
  if (!interfaces) return {};
  const std::string default_device = DefaultDevice();
  std::vector<Upstream> rows;
  for (const LiveIfaceInfo& entry : *interfaces) {
    if (isVPNInterface(entry.Name) || entry.Name == "lo") continue;
    for (const std::string& text : entry.Addresses) {
      std::string address(UpTo(text, '/'));
      if (address.empty() || !isPublicIP(address)) continue;
      rows.push_back(SystemRow(address, entry, default_device));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Upstream& a, const Upstream& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.IP < b.IP;
  });
  return rows;
}

std::string GetPrimaryUpstreamIP(const std::vector<IpPrefix>& vpnSubnets) {
  for (const Upstream& row : GetSystemUpstreams()) {
    if (row.Primary) return row.IP;
  }
  // Without a default route there is no uplink: a LAN link's address taken
  // instead would become the source of every network's traffic and the
  // server address of every profile (a DHCP renewal drops the route with
  // the address, and a start may come before the lease).
  const std::string default_device = DefaultDevice();
  if (default_device.empty()) return "";
  auto interfaces = GetLiveInterfaces();
  if (!interfaces) return "";
  for (const LiveIfaceInfo& entry : *interfaces) {
    if (!IsUplink(entry) || UpTo(entry.Name, ':') != default_device) continue;
    if (auto address = UplinkAddressOf(entry, vpnSubnets)) return *address;
  }
  return "";
}

bool IsAddressOfHost(std::string_view address) {
  auto ip = IpAddress::Parse(address);
  auto interfaces = GetLiveInterfaces();
  if (!ip || !interfaces) return false;
  for (const LiveIfaceInfo& entry : *interfaces) {
    for (const std::string& text : entry.Addresses) {
      if (IpAddress::Parse(UpTo(text, '/')) == ip) return true;
    }
  }
  return false;
}

bool isVPNInterface(std::string_view name) {
  for (std::string_view prefix : {"wgup", "wg", "ovpn", "tun", "ipsec"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool isPublicIP(std::string_view address) {
  auto ip = IpAddress::Parse(address);
  if (!ip || !ip->Is4()) return false;
  const auto& bytes = ip->bytes();
  uint32_t v4 = ToNumber({bytes[12], bytes[13], bytes[14], bytes[15]});
  return std::none_of(kNonPublicRanges.begin(), kNonPublicRanges.end(),
                      [&](const Range4& range) { return InRange(v4, range); });
}

}  // namespace corvatel
