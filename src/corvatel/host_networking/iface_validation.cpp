/*
 * Decides whether an interface record may be written to the interfaces file and whether the caller
 * may set its hooks. ValidateNetIface runs three checks in a fixed order (needed fields, forms of
 * values, free text) and returns the first failure with its message and form field. An empty text
 * or a zero number mostly stands for an option that is not set and passes, unless the interface's
 * type or method needs it. CheckHookRights is a separate step that compares the hooks with the
 * stored record. The record itself is never changed here.
 */
#include "corvatel/host_networking/iface_validation.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <re2/re2.h>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"

namespace corvatel {

namespace {

constexpr size_t kMaxTextBytes = 255;       // one option value
constexpr size_t kMaxCommandBytes = 1024;   // one hook command
constexpr size_t kMaxCommentBytes = 4096;
constexpr size_t kMaxListEntries = 64;      // hooks per list, routes, extra options

NetIfaceCheck Fail(std::string message, std::string field) { return {std::move(message), std::move(field)}; }
NetIfaceCheck Pass() { return {"success", ""}; }

// The interfaces file is read line by line, so a line feed inside a value would start a new
// option. Tabs and DEL are refused as well.
bool HasControl(std::string_view text, bool allow_line_feed = false) {
  return std::any_of(text.begin(), text.end(), [&](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20; the
    // cast makes it 195, so accented text passes.
    const auto c = static_cast<unsigned char>(ch);
    if (allow_line_feed && c == '\n') return false;
    return c < 0x20 || c == 0x7f;
  });
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::optional<IpAddress> ParseAddress(std::string_view text) { return IpAddress::Parse(text); }

bool IsIPv4(std::string_view text) {
  auto address = ParseAddress(text);
  return address && address->Is4() && IsIPv4Address(text);
}

// A ::ffff: mapped address counts as IPv4 and is refused here.
bool IsIPv6(std::string_view text) {
  auto address = ParseAddress(text);
  return address && !address->Is4();
}

// ADDRESS or ADDRESS/LENGTH, the length from 0 to `max_length`.
bool IsAddressWithLength(std::string_view text, bool (*is_address)(std::string_view), int max_length) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return is_address(text);
  return is_address(text.substr(0, slash)) && DigitsInRange(text.substr(slash + 1), 0, max_length);
}

bool IsNetmask(std::string_view text) { return IsIPv4(text) || DigitsInRange(text, 0, 32); }

bool EveryWord(std::string_view text, const std::function<bool(std::string_view)>& valid) {
  std::vector<std::string_view> words = corvatel::Fields(text);
  // all_of is true for an empty list, so without the first test a text of blanks alone would pass.
  return !words.empty() && std::all_of(words.begin(), words.end(), valid);
}

// One first character and up to 252 more allow 253 in all. A word cannot begin with a dot or a
// hyphen.
bool IsSearchDomain(std::string_view word) {
  static const RE2 pattern(R"([A-Za-z0-9]([A-Za-z0-9.-]{0,252}))");
  return RE2::FullMatch(word, pattern);
}

// "none" and "all" are accepted beside interface names, as ifupdown's bridge and bond options know
// these words.
bool IsMemberList(std::string_view text) {
  return EveryWord(text, [](std::string_view word) { return word == "none" || word == "all" || validIfaceName(word); });
}

// Options of a stanza that `extra` may not carry: the ones with fields of
// their own (a second line would shadow the field), the hooks, and the
// words that open or change stanzas.
bool IsReservedOption(std::string_view key) {
  // Compares exactly, which is enough because IsOptionName has already ruled out capitals when
  // CheckFreeText asks. Options known in two spellings are listed in both, and the prefix test
  // covers words such as allow-hotplug. A new field of NetIface with an option of its own needs
  // its entry here.
  return OneOf(key, {"address", "netmask", "gateway", "dns-nameservers", "dns-search", "mtu",
                     "vlan-raw-device", "bridge-ports", "bridge_ports", "bridge-stp", "bridge_stp",
                     "bond-slaves", "slaves", "bond-mode", "bond-miimon", "bond-primary", "pre-up", "up",
                     "post-up", "pre-down", "down", "post-down", "iface", "auto", "source",
                     "source-directory", "mapping", "script", "map"}) ||
         key.starts_with("allow-");
}

// Starting with a letter keeps out "#", which would turn the line into a comment, and the absence
// of blanks keeps the name from running into its value.
bool IsOptionName(std::string_view key) {
  static const RE2 pattern(R"([a-z][a-z0-9_-]{0,63})");
  return RE2::FullMatch(key, pattern);
}

// Ties a form field to the record's list through a member pointer, so that CheckFreeText and
// CheckHookRights can go over the same table.
struct HookList {
  const char* field;
  std::vector<std::string> NetIface::*commands;
  bool may_add_routes;  // the panel persists routes as pre-up, up and post-up lines
};

// A hook list missing from this table would escape both the text check and the rights check. The
// order decides which field is named when several are wrong.
constexpr std::array<HookList, 6> kHookLists = {{
    {"pre_up", &NetIface::PreUp, true},
    {"up", &NetIface::Up, true},
    {"post_up", &NetIface::PostUp, true},
    {"pre_down", &NetIface::PreDown, false},
    {"down", &NetIface::Down, false},
    {"post_down", &NetIface::PostDown, false},
}};

// Parses the command, builds it anew from the parsed route and demands the same text byte for
// byte. Whatever the parser might pass over, such as a second command after ";", is missing from
// the rebuilt text, so the line does not count as a route line.
bool IsPanelRouteLine(const std::string& command) {
  std::optional<NetRoute> route = ParseRouteFromHook(command);
  return route && IsValidRoute(*route) && BuildRouteCmd(*route) == command;
}

NetIfaceCheck CheckSpecificFields(const NetIface& iface) {
  if (!validIfaceName(iface.Name)) return Fail("Invalid interface name", "name");
  // Only the IPv4 method asks for an address; a static Method6 without Address6 passes.
  if (iface.Method == "static") {
    if (iface.Address.empty()) return Fail("Address is required for static configuration", "address");
  }
  if (!iface.Address.empty() && !IsAddressWithLength(iface.Address, IsIPv4, 32)) {
    return Fail("Invalid IPv4 address/CIDR format", "address");
  }
  if (!iface.Gateway.empty() && !IsAddressWithLength(iface.Gateway, IsIPv4, 32)) {
    return Fail("Invalid gateway format", "gateway");
  }
  if (iface.Type == "vlan") {
    if (iface.VlanRawDev.empty()) return Fail("VLAN raw device is required", "vlan_raw_device");
    // The VLAN id field has 12 bits, 0 to 4095, and the standard reserves both ends. An id left at
    // 0 fails here because a VLAN needs one.
    if (iface.VlanID < 1 || iface.VlanID > 4094) return Fail("VLAN ID must be between 1 and 4094", "vlan_id");
  }
  if (iface.Type == "bridge" && iface.BridgePorts.empty()) return Fail("Bridge ports are required", "bridge_ports");
  if (iface.Type == "bond" && iface.BondSlaves.empty()) return Fail("Bond slaves are required", "bond_slaves");
  if (!iface.BondMode.empty() && !OneOf(iface.BondMode, {"balance-rr", "active-backup", "balance-xor", "broadcast",
                                                         "802.3ad", "balance-tlb", "balance-alb"})) {
    return Fail("Invalid bond mode", "bond_mode");
  }
  return Pass();
}

NetIfaceCheck CheckFormsOfValues(const NetIface& iface) {
  // An empty type passes and also switches off the kind rules at the end of this function.
  // EditNetIface fills in the stored type before it validates.
  if (!iface.Type.empty() && !OneOf(iface.Type, {"loopback", "alias", "vlan", "bond", "bridge", "eth", "other"})) {
    return Fail("Invalid interface type", "type");
  }
  if (!iface.Method.empty() && !OneOf(iface.Method, {"static", "dhcp", "manual", "loopback", "bootp", "tunnel",
                                                     "ppp", "wvdial", "ipv4ll"})) {
    return Fail("Invalid IPv4 method", "method");
  }
  if (!iface.Method6.empty() &&
      !OneOf(iface.Method6, {"static", "dhcp", "auto", "manual", "loopback", "v4tunnel", "6to4"})) {
    return Fail("Invalid IPv6 method", "method6");
  }
  if (!iface.Netmask.empty() && !IsNetmask(iface.Netmask)) return Fail("Invalid netmask format", "netmask");
  // Servers of either address family may be mixed, and the length limit applies to the whole list,
  // not to one address.
  if (!iface.DNS.empty() && (iface.DNS.size() > kMaxTextBytes || !EveryWord(iface.DNS, [](std::string_view w) {
                               return ParseAddress(w).has_value();
                             }))) {
    return Fail("Invalid DNS server address", "dns");
  }
  if (!iface.DNSSearch.empty() && (iface.DNSSearch.size() > kMaxTextBytes || !EveryWord(iface.DNSSearch, IsSearchDomain))) {
    return Fail("Invalid DNS search domain", "dns_search");
  }
  if (!iface.Address6.empty() && !IsAddressWithLength(iface.Address6, IsIPv6, 128)) {
    return Fail("Invalid IPv6 address format", "address6");
  }
  if (!iface.Netmask6.empty() && !DigitsInRange(iface.Netmask6, 0, 128)) return Fail("Invalid IPv6 netmask", "netmask6");
  if (!iface.Gateway6.empty() && !IsIPv6(iface.Gateway6)) return Fail("Invalid IPv6 gateway format", "gateway6");
  // 0 means that no MTU is set. 68 is the smallest MTU IPv4 allows.
  if (iface.MTU != 0 && (iface.MTU < 68 || iface.MTU > 65535)) return Fail("MTU must be between 68 and 65535", "mtu");
  if (!iface.VlanRawDev.empty() && !validIfaceName(iface.VlanRawDev)) {
    return Fail("Invalid VLAN raw device", "vlan_raw_device");
  }
  // 0 is allowed here, unlike in CheckSpecificFields, since interfaces that are no VLAN leave the
  // id unset.
  if (iface.VlanID < 0 || iface.VlanID > 4094) return Fail("VLAN ID must be between 1 and 4094", "vlan_id");
  if (!iface.BridgePorts.empty() && (iface.BridgePorts.size() > kMaxTextBytes || !IsMemberList(iface.BridgePorts))) {
    return Fail("Invalid bridge ports", "bridge_ports");
  }
  if (!iface.BridgeSTP.empty() && !OneOf(iface.BridgeSTP, {"on", "off", "yes", "no"})) {
    return Fail("Invalid bridge STP value", "bridge_stp");
  }
  if (!iface.BondSlaves.empty() && (iface.BondSlaves.size() > kMaxTextBytes || !IsMemberList(iface.BondSlaves))) {
    return Fail("Invalid bond slaves", "bond_slaves");
  }
  if (iface.BondMiimon < 0 || iface.BondMiimon > 1000000) return Fail("Invalid bond miimon", "bond_miimon");
  if (!iface.BondPrimary.empty() && !validIfaceName(iface.BondPrimary)) return Fail("Invalid bond primary", "bond_primary");
  // Each of these options makes the stanza read back as its own kind: on
  // an interface of another kind it would change what was written.
  if (!iface.Type.empty() && iface.Type != "vlan" && !iface.VlanRawDev.empty()) {
    return Fail("VLAN raw device is only for VLAN interfaces", "vlan_raw_device");
  }
  if (!iface.Type.empty() && iface.Type != "bridge" && !iface.BridgePorts.empty()) {
    return Fail("Bridge ports are only for bridge interfaces", "bridge_ports");
  }
  if (!iface.Type.empty() && iface.Type != "bond" && !iface.BondSlaves.empty()) {
    return Fail("Bond slaves are only for bond interfaces", "bond_slaves");
  }
  return Pass();
}

NetIfaceCheck CheckFreeText(const NetIface& iface) {
  if (iface.Extra.size() > kMaxListEntries) return Fail("Too many options", "extra");
  for (const auto& [key, value] : iface.Extra) {
    // The form of the name is tested first, so the reserved list only sees lower-case names.
    if (!IsOptionName(key) || IsReservedOption(key)) return Fail("Invalid option name: " + key, "extra");
    if (value.size() > kMaxTextBytes || HasControl(value)) return Fail("Invalid value of option " + key, "extra");
  }
  // A comment may span lines, so line feeds are the one control character it can hold.
  if (iface.Comment.size() > kMaxCommentBytes || HasControl(iface.Comment, true)) {
    return Fail("Invalid comment", "comment");
  }
  for (const HookList& list : kHookLists) {
    const std::vector<std::string>& commands = iface.*list.commands;
    if (commands.size() > kMaxListEntries) return Fail("Too many hook commands", list.field);
    for (const std::string& command : commands) {
      // Blank commands are refused too, since a hook option without a command says nothing.
      if (TrimSpace(command).empty() || command.size() > kMaxCommandBytes || HasControl(command)) {
        return Fail("A hook command must be one line of text", list.field);
      }
    }
  }
  if (iface.Routes.size() > kMaxListEntries) return Fail("Too many routes", "routes");
  for (const NetRoute& route : iface.Routes) {
    if (!IsValidRoute(route)) return Fail("Invalid route: " + route.Destination, "routes");
  }
  return Pass();
}

}  // namespace

// The order decides which message the user sees: a VLAN with id 5000 fails in CheckSpecificFields,
// and the later checks do not run. A further check must have the same signature to join this list.
NetIfaceCheck ValidateNetIface(const NetIface& iface) {
  for (auto check : {CheckSpecificFields, CheckFormsOfValues, CheckFreeText}) {
    NetIfaceCheck result = check(iface);
    if (!result.ok()) return result;
  }
  return Pass();
}

// Looks only at commands the new record contains, so removing a hook needs no special right.
NetIfaceCheck CheckHookRights(const NetIface& iface, const NetIface* stored, bool may_run_commands) {
  if (may_run_commands) return Pass();
  for (const HookList& list : kHookLists) {
    for (const std::string& command : iface.*list.commands) {
      if (stored != nullptr) {
        const std::vector<std::string>& kept = (*stored).*list.commands;
        // A command is kept only if the same list held the same text before, so a user without the
        // right can save other fields of an interface whose hooks someone else set. Moving a
        // command from up to pre-down counts as setting a new one.
        if (std::find(kept.begin(), kept.end(), command) != kept.end()) continue;
      }
      // Lets such users keep working with routes, which are stored as hook lines; in the down
      // lists even a route line needs the right.
      if (list.may_add_routes && IsPanelRouteLine(command)) continue;
      return Fail("Hook commands may only be set by users with all permissions", list.field);
    }
  }
  return Pass();
}

// Accepts "default", which AddStaticRoute refuses, because records read from the file may hold a
// default route. Neither a gateway nor a device is demanded here; AddStaticRoute asks for one of
// them itself.
bool IsValidRoute(const NetRoute& route) {
  if (route.Destination != "default" && (route.Destination.size() > 64 || !IsAddressOrPrefix(route.Destination))) {
    return false;
  }
  if (!route.Gateway.empty() && !ParseAddress(route.Gateway)) return false;
  if (!route.Device.empty() && !validIfaceName(route.Device)) return false;
  return route.Metric >= 0 && route.Metric <= 0xffffffffLL && !HasControl(route.Protocol);
}

}  // namespace corvatel
