// The host's interfaces and routes as the kernel has them right now, read
// through `ip` in its JSON mode. Nothing is cached and nothing is kept: every
// call runs `ip` again, so callers always see the present state. Safe to call
// from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.h"
#include "base/result.h"

namespace corvatel {

// The live state of one link, or of one address label of a link (an alias
// entry such as eth0:1, which carries its link's state).
struct LiveIfaceInfo {
  std::string Name;    // the link name, or the label of an alias entry
  std::string Status;  // the operational state as `ip` prints it: UP, DOWN, UNKNOWN...
  std::string MAC;
  int64_t MTU = 0;
  std::vector<std::string> Addresses;  // "ADDRESS/LENGTH"; written as null when empty
  std::vector<std::string> Flags;
  std::string Type;  // the link type as `ip` prints it: ether, loopback, none...

  static const RecordFields<LiveIfaceInfo>& Fields();
};

// One route: read from the kernel, or persisted with a host interface (then
// its protocol is empty).
struct NetRoute {
  std::string Destination;  // a prefix, an address or "default"
  std::string Gateway;      // empty when none
  std::string Device;       // empty when none
  int64_t Metric = 0;       // 0: none
  std::string Protocol;     // kernel, boot, static, dhcp... as the kernel reports it

  static const RecordFields<NetRoute>& Fields();
};

// Runs `ip -j addr show`: per link, in `ip`'s order, one entry with the
// addresses whose label is empty or the link's own name, followed by one
// entry per further label of that link with the addresses of that label.
// An error when `ip` is missing, cannot run, fails or prints something that
// is not the expected JSON.
Result<std::vector<LiveIfaceInfo>> GetLiveInterfaces();

// Runs `ip -j route show` (the main IPv4 table): one NetRoute per route, in
// `ip`'s order. Errors as GetLiveInterfaces.
Result<std::vector<NetRoute>> GetLiveRoutes();

// A route of any routing table.
struct TableRoute {
  NetRoute route;     // of a multipath route without gateway and device
  std::string table;  // "main", "local", a name from rt_tables or a number
  std::string type;   // "unicast", or the kind `ip` names (local, broadcast, unreachable...)
  // The hops of a multipath route, each with its gateway (empty for a
  // device hop) and device; empty for a route of one hop.
  std::vector<NetRoute> nexthops;
};

// Runs `ip -4|-6 -j route show table all`: every route of every table of
// the family, in `ip`'s order. Errors as GetLiveInterfaces.
Result<std::vector<TableRoute>> GetLiveRoutesOfEveryTable(bool ipv6);

// The decoding steps of the readers, for `ip`'s printed JSON.
Result<std::vector<LiveIfaceInfo>> ParseLiveInterfaces(std::string_view ip_json);
Result<std::vector<NetRoute>> ParseLiveRoutes(std::string_view ip_json);
Result<std::vector<TableRoute>> ParseLiveTableRoutes(std::string_view ip_json);

// Whether the host has a network interface of this name at this moment.
bool InterfaceExists(const std::string& name);
// Whether that interface is a tun device (an OpenVPN server's kind).
bool IsTunDevice(const std::string& name);

}  // namespace corvatel
