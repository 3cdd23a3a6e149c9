// Routing state of the VPN networks: policy routing for a network whose
// WireGuard and OpenVPN sides carry the same subnet, and upstream routing for
// a network that leaves the host through a WireGuard upstream tunnel.
//
// Owns, per network, the mangle rules commented "wg_connmark_", "wg_restore_",
// "wg_output_", "ovpn_connmark_", "ovpn_restore_" and "ovpn_output_" followed
// by the network's name, the routing rules and the routing tables numbered by
// the network's routing numbers: W (WireGuard side), O (OpenVPN side) and T
// (upstream table). A number is also the packet mark of its side.
//
// No state of its own: every function works on the copy of the network it is
// given and changes the kernel under HostStateMutex. Outcomes are logged,
// never returned. Names, devices and addresses enter the commands as single
// arguments, and only once they passed their check.
//
// Routing numbers are not one-to-one (a hash of the name, ports shifted into
// overlapping ranges), so two networks, or the two sides of one network, can
// land on the same number. Such a number is contested: nobody sets up
// objects under it, and no cleanup removes the routing rule or the table of a
// number that another network's side still claims. A contested side is
// logged at ERROR and left without its routing, rather than routing one
// network's traffic by the other's table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

// The OpenVPN port a network's policy routing uses: 1194 when the network has
// no OpenVPN section or its port is below 1.
inline constexpr int64_t kDefaultOpenVPNPort = 1194;
// The WireGuard listen port W falls back to when the port is not a number
// above 0.
inline constexpr int64_t kDefaultWireGuardPort = 51820;

// "ovpn" followed by the OpenVPN port (see kDefaultOpenVPNPort).
std::string OvpnDevName(const NetworkSettings& nw);
// O: the OpenVPN port + kOpenVPNMarkOffset. The mark is restored onto every
// packet of an OpenVPN connection, and routing follows it: it must never
// equal a client's traffic mark (1..16383) nor a traffic-control mark
// derived from one (up to 0xffff), or that client's upload would be routed
// by the OpenVPN table. Port + 100000 stays above both, and above W and T.
inline constexpr int64_t kOpenVPNMarkOffset = 100000;
int64_t OvpnPolicyMark(const NetworkSettings& nw);
// W: the WireGuard listen port + 20000.
int64_t WgPolicyMark(const NetworkSettings& nw);
// T is UpstreamRoutingTable(nw.Name) of upstreams.h.

// The priorities of the routing rules the panel adds. The main table's rule
// sits at 32766 and T runs up to 39999, so a rule numbered by its table
// would come after main for most names and never be used; and a rule added
// without a priority gets whatever the kernel picks from the rules already
// there. Every rule therefore gets one of these, ahead of main: the mark
// rules first (a connection that came in through a device is answered
// through it), then the upstream rules. Rules of one kind never overlap
// (one mark, one subnet per network), so they can share a priority.
inline constexpr int64_t kPolicyMarkRulePriority = 10000;
inline constexpr int64_t kUpstreamRulePriority = 20000;

// The gateway and the device of one default route; either may be empty.
struct DefaultGateway {
  std::string gateway;
  std::string device;
};

// The default route the kernel uses among those `ip route show default`
// printed (lowest metric, the first listed among equals), with its gateway
// and device taken from that one route. nullopt when there is none.
std::optional<DefaultGateway> PreferredDefaultRoute(std::string_view ipRouteOutput);

// The IPv4 default route's gateway and device; both empty when `ip` fails or
// the host has no default route.
DefaultGateway getDefaultGateway();

// The interface of the network's WireGuard upstream ("" when that upstream
// has none); nullopt when the network's upstream is no WireGuard upstream.
// The same answer as IsWgUpstream and GetUpstreamInterface of Network, read
// from the upstream store alone (those also read the host's interfaces).
std::optional<std::string> WgUpstreamInterfaceOf(const NetworkSettings& nw);

// Removes the OpenVPN side's mangle rules, routing rule and table, whatever
// the network's state.
void forceCleanupOpenVPNPolicyRouting(const NetworkSettings& nw);
// forceCleanupOpenVPNPolicyRouting when the OpenVPN section is enabled.
void cleanupOpenVPNPolicyRouting(const NetworkSettings& nw);
// Sets up the OpenVPN side when both sections are enabled and the OpenVPN
// device exists; starts with cleanupOpenVPNPolicyRouting. Takes the subnet's
// route through the OpenVPN device out of the main table.
Result<void> commitOpenVPNPolicyRouting(const NetworkSettings& nw);

// Removes the WireGuard side's objects when the network has a WireGuard
// section, enabled or not.
void forceCleanupWireGuardPolicyRouting(const NetworkSettings& nw);
// forceCleanupWireGuardPolicyRouting when the WireGuard section is enabled.
void cleanupWireGuardPolicyRouting(const NetworkSettings& nw);
// Sets up the WireGuard side when both sections are enabled and the
// WireGuard device exists; starts with cleanupWireGuardPolicyRouting.
Result<void> commitWireGuardPolicyRouting(const NetworkSettings& nw);

// Puts the default route through `link` back into the tables of the
// networks on `upstream` that wait for it (closed by an unreachable
// default while the link was down): called once the upstream connected.
// Ok, or the first route the kernel refused.
Result<void> fillUpstreamTables(const std::string& upstream, const std::string& link);

// Removes the network's upstream rule and table.
void cleanupUpstreamRouting(const NetworkSettings& nw);
// Starts with cleanupUpstreamRouting; for a network on a WireGuard upstream,
// routes everything from its subnet by table T, whose default route leaves
// through the tunnel; while the tunnel's link is down T holds only an
// unreachable default, so nothing leaves another way.
Result<void> commitUpstreamRouting(const NetworkSettings& nw);

// What forceCleanupWireGuardPolicyRouting (for a network with a WireGuard
// section), forceCleanupOpenVPNPolicyRouting (with an OpenVPN section) and
// cleanupUpstreamRouting do for each network of `networks`, in a handful of
// commands whatever their number: one listing of each mangle chain the
// sides' rules live in, one batch that removes the rules found there, and
// one `ip -force -batch` for the routing rules and tables. For the load and
// the global rebuild, which clear every network's routing at once.
void cleanupNetworksRouting(const std::map<std::string, Network>& networks);

// What commitWireGuardPolicyRouting, commitOpenVPNPolicyRouting and
// commitUpstreamRouting set up, in this order, without the cleanups they
// start with: for the rebuild, which has just removed every network's
// routing and would otherwise remove it a second time, a dozen commands per
// network that find nothing. Each set-up answers Ok or its first refused
// command; a side left out for want of its device, subnet or gateway is
// logged and is no failure.
Result<void> setUpNetworkRouting(const NetworkSettings& nw);

// The routing objects of one network: its two policy-routing sides and its
// upstream routing.
enum class RoutingSide { kWireGuard, kOpenVPN, kUpstream };

// Who else claims `number` while `side` of `nw` uses it: another network of
// `networks`, or the other side of `nw` itself (then "NAME (WireGuard)",
// "NAME (OpenVPN)" or "NAME (upstream)"); nullopt when nobody does. A side
// claims its number while the record asks for its objects: both policy
// sides while WireGuard and OpenVPN are both enabled, the upstream side
// while the network has a subnet and a WireGuard upstream with an interface.
// Network add and edit can call this to refuse a configuration whose routing
// could never be set up.
std::optional<std::string> RoutingNumberRival(const NetworkSettings& nw, RoutingSide side,
                                              int64_t number, const NetworkStore& networks);

// The policy-routing mangle rules of the networks `networks` whose record
// cannot be read (kept_routing_rules.cpp), as the host holds them, each
// the words of its listed line ("-A PREROUTING ..."): the start's flush of the built-in chains takes
// them and no record puts them back. Listed before that flush, appended
// again after it (one batch; Ok or the first refused rule).
std::vector<std::vector<std::string>> ListKeptRoutingRules(const std::set<std::string>& networks);
Result<void> PutBackRoutingRules(const std::vector<std::vector<std::string>>& rules);

// The rules the start keeps for networks whose record cannot be read, each
// the words of its listed line: FORWARD's accepts ("auto_intra_<name>")
// and the policy-routing mangle rules above.
struct KeptStartRules {
  std::vector<std::vector<std::string>> forward;
  std::vector<std::vector<std::string>> mangle;
};
// Between the start's flush and its rebuild the kept rules live nowhere on
// the host: a start killed there would find none to keep the next time. So
// before the flush they go to a file of their own (DataDir +
// "firewall/kept_start_rules"), and the next start adds those the file
// holds for networks whose record still cannot be read to what it listed.
// Answers the merged rules; the file is removed once no network is kept.
// A file that cannot be written is logged; the start goes on.
KeptStartRules KeepStartRulesOnDisk(const std::set<std::string>& networks, KeptStartRules listed);
// That file's name in the firewall's folder.
inline constexpr const char* kKeptStartRulesFileName = "kept_start_rules";

}  // namespace corvatel
