// One configured host interface (`NetIface`) as the ifupdown interfaces file
// and the netplan view give it, its kinds (`NetIfaceType`), and the route
// commands that persist a `NetRoute` as an interface hook.
//
// Plain values: nothing here locks or touches the host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.h"
#include "corvatel/host/live_network.h"

namespace corvatel {

// The kinds an interface can have ("loopback", "alias", "vlan", "bond",
// "bridge", "eth", "other").
using NetIfaceType = std::string;

struct NetIface {
  std::string Name;
  NetIfaceType Type;
  bool Auto = false;
  bool AllowHotplug = false;
  std::string Method;   // of the inet stanza; empty when there is none
  std::string Method6;  // of the inet6 stanza; empty when there is none
  std::string Address;
  std::string Netmask;
  std::string Gateway;
  std::string DNS;  // dns-nameservers: servers separated by blanks
  std::string DNSSearch;
  std::string Address6;
  std::string Netmask6;
  std::string Gateway6;
  int64_t MTU = 0;  // 0: not set
  std::string VlanRawDev;
  int64_t VlanID = 0;  // from the name; never written as an option
  std::string BridgePorts;
  std::string BridgeSTP;
  std::string BondSlaves;
  std::string BondMode;
  int64_t BondMiimon = 0;
  std::string BondPrimary;
  // The hooks, which ifupdown runs as root through a shell.
  std::vector<std::string> PreUp;
  std::vector<std::string> Up;
  std::vector<std::string> PostUp;
  std::vector<std::string> PreDown;
  std::vector<std::string> Down;
  std::vector<std::string> PostDown;
  std::map<std::string, std::string> Extra;  // every other option, key to value
  // The comment lines that belong to the interface, each beginning with "#",
  // joined by line feeds.
  std::string Comment;
  std::vector<NetRoute> Routes;  // persisted as up hooks of the inet stanza
  // Not part of the JSON: the sourced file the interface's stanzas stand in;
  // empty for the main interfaces file. Writing keeps the interface there.
  std::string SourceFile;

  static const RecordFields<NetIface>& Fields();
  // The hooks and `extra` come from JSON bodies only, never from a form.
  static std::span<const std::string_view> JsonOnlyKeys();
};

// The kind of a configured interface, from its name and its bridge ports
// and bond slaves.
NetIfaceType DetectIfaceType(const NetIface& iface);

// A whole decimal number of an option value; 0 for anything else.
int64_t OptionNumber(std::string_view text);

// "ip route add DEST[ via GW][ dev DEV][ metric N]".
std::string BuildRouteCmd(const NetRoute& route);

// The route that a pre-up, up or post-up command adds ("ip route add ..."
// anywhere in it, the ip program perhaps by its full path), or nullopt.
std::optional<NetRoute> ParseRouteFromHook(std::string_view command);

// Whether `command` adds exactly `route` (the same destination, gateway,
// device and metric, compared as parsed words, never as substrings: the
// route to 10.0.0.1 is not held by a hook that adds 10.0.0.10).
bool HookAddsRoute(std::string_view command, const NetRoute& route);

}  // namespace corvatel
