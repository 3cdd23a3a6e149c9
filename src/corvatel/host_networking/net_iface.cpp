/*
 * Gives NetIface its JSON fields, derives an interface's kind, and turns routes into "ip route
 * add" commands and back. BuildRouteCmd and ParseRouteFromHook are a pair: what one writes the
 * other must read into an equal route, because HookAddsRoute uses that to tell whether a hook
 * already holds a route. Numbers from option text go through OptionNumber, where 0 doubles as "not
 * set".
 */
#include "corvatel/host_networking/net_iface.h"

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"

namespace corvatel {

namespace {

// An interface without routes shows them as null, not [].
FieldDef<NetIface> RoutesField() {
  // Only the encoder is replaced; whatever else Field() set up stays in force.
  FieldDef<NetIface> field = Field("routes", &NetIface::Routes);
  field.encode = [](const NetIface& iface) {
    return iface.Routes.empty() ? Json(nullptr) : JsonCodec<std::vector<NetRoute>>::Encode(iface.Routes);
  };
  return field;
}

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The table is built on the first call and shared afterwards. The interfaces writer finds changes
// by comparing records encoded through it, so a member missing here can change without being
// noticed, unless it is compared separately as SourceFile is.
const RecordFields<NetIface>& NetIface::Fields() {
  static const RecordFields<NetIface> fields = {
      Field("name", &NetIface::Name),
      Field("type", &NetIface::Type),
      Field("auto", &NetIface::Auto),
      Field("allow_hotplug", &NetIface::AllowHotplug),
      Field("method", &NetIface::Method),
      Field("method6", &NetIface::Method6),
      Field("address", &NetIface::Address),
      Field("netmask", &NetIface::Netmask),
      Field("gateway", &NetIface::Gateway),
      Field("dns", &NetIface::DNS),
      Field("dns_search", &NetIface::DNSSearch),
      Field("address6", &NetIface::Address6),
      Field("netmask6", &NetIface::Netmask6),
      Field("gateway6", &NetIface::Gateway6),
      Field("mtu", &NetIface::MTU),
      Field("vlan_raw_device", &NetIface::VlanRawDev),
      Field("vlan_id", &NetIface::VlanID),
      Field("bridge_ports", &NetIface::BridgePorts),
      Field("bridge_stp", &NetIface::BridgeSTP),
      Field("bond_slaves", &NetIface::BondSlaves),
      Field("bond_mode", &NetIface::BondMode),
      Field("bond_miimon", &NetIface::BondMiimon),
      Field("bond_primary", &NetIface::BondPrimary),
      Field("pre_up", &NetIface::PreUp, kOmitEmpty),
      Field("up", &NetIface::Up, kOmitEmpty),
      Field("post_up", &NetIface::PostUp, kOmitEmpty),
      Field("pre_down", &NetIface::PreDown, kOmitEmpty),
      Field("down", &NetIface::Down, kOmitEmpty),
      Field("post_down", &NetIface::PostDown, kOmitEmpty),
      Field("extra", &NetIface::Extra, kOmitEmpty),
      Field("comment", &NetIface::Comment),
      RoutesField(),
  };
  return fields;
}

// The array is static, so the span stays valid after the return. The names must match the keys in
// Fields().
std::span<const std::string_view> NetIface::JsonOnlyKeys() {
  static constexpr std::string_view keys[] = {"pre_up", "up", "post_up", "pre_down", "down", "post_down",
                                              "extra", "routes"};
  return keys;
}

// The order of the tests decides: "eth0.100:1" is an alias although it has a dot, and "br0.10" is
// a vlan although it begins with "br". Ports and slaves come before the name prefixes, so a bridge
// may have any plain name. iface.Type is not consulted.
NetIfaceType DetectIfaceType(const NetIface& iface) {
  const std::string& name = iface.Name;
  if (name == "lo") return "loopback";
  if (Contains(name, ":")) return "alias";
  if (Contains(name, ".")) return "vlan";
  if (!iface.BridgePorts.empty()) return "bridge";
  if (!iface.BondSlaves.empty()) return "bond";
  if (StartsWithAny(name, {"br", "vmbr"})) return "bridge";
  if (name.starts_with("bond")) return "bond";
  if (StartsWithAny(name, {"eth", "ens", "enp", "enx"})) return "eth";
  return "other";
}

// Callers cannot tell a written 0 from text that is no number, such as "-5" or "12x"; both give 0.
int64_t OptionNumber(std::string_view text) {
  if (!IsDigits(text)) return 0;
  return ParseDecimal(text).value_or(0);
}

// Empty parts and a metric of 0 are left out. Destination "default", device "eth0" and metric 100
// give "ip route add default dev eth0 metric 100".
std::string BuildRouteCmd(const NetRoute& route) {
  std::string command = "ip route add " + route.Destination;
  if (!route.Gateway.empty()) command += " via " + route.Gateway;
  if (!route.Device.empty()) command += " dev " + route.Device;
  if (route.Metric > 0) command += " metric " + std::to_string(route.Metric);
  return command;
}

std::optional<NetRoute> ParseRouteFromHook(std::string_view command) {
  std::optional<std::string> rest = FindRouteAdd(command);
  if (!rest) return std::nullopt;
  std::vector<std::string_view> words = corvatel::Fields(*rest);
  if (words.empty()) return std::nullopt;
  NetRoute route;
  route.Destination = std::string(words[0]);
  // Each word is tested, not each pair, so unknown words between the known ones do no harm. In
  // "default dev eth0 metric 100" index 1 sets the device and index 3 the metric. The bound i + 1
  // makes a keyword at the very end, without a value, count for nothing. A repeated keyword keeps
  // its last value.
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "via") route.Gateway = std::string(words[i + 1]);
    if (words[i] == "dev") route.Device = std::string(words[i + 1]);
    if (words[i] == "metric") route.Metric = OptionNumber(words[i + 1]);
  }
  return route;
}

// Parts missing from the command parse as empty or 0, so a hook without "dev" does not hold a
// route that names a device. Words other than the four parts are not compared.
bool HookAddsRoute(std::string_view command, const NetRoute& route) {
  std::optional<NetRoute> added = ParseRouteFromHook(command);
  return added && added->Destination == route.Destination && added->Gateway == route.Gateway &&
         added->Device == route.Device && added->Metric == route.Metric;
}

}  // namespace corvatel
