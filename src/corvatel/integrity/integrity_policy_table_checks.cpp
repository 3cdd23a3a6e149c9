// The routes of a network's policy tables. A network with WireGuard and
// OpenVPN on routes the replies to each side's clients by that side's table:
// the subnet through the side's device, everything else by the default
// route. The kernel drops the subnet route with its device (a link deleted
// and made again, a server restarted), while the mark rules that send the
// replies to the table stay: every reply to that side's clients then leaves
// by the default route, and the rule's own check still passes. Each route
// is checked on its own, named in its entry, and put back by the side's
// commit.
#include <functional>
#include <string>
#include <vector>

#include "corvatel/firewall/network_firewall.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host.h"
#include "corvatel/host/live_network.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/integrity/integrity_probes.h"

namespace corvatel {

namespace {

constexpr char kPolicyTableCategory[] = "policy_routing";

// Whether the table holds the route to `destination` through `device`.
bool TableRoutesThrough(const std::string& table, const std::string& destination, const std::string& device) {
  auto listing = Host().OutputOrError("ip", {"-j", "route", "show", "table", table});
  if (!listing) return false;
  auto routes = ParseLiveRoutes(*listing);
  if (!routes) return false;
  for (const NetRoute& route : *routes) {
    if (route.Destination == destination && route.Device == device) return true;
  }
  return false;
}

IntegrityCheck PolicyTableCheck(const std::string& network, std::string description, std::function<bool()> probe,
                          std::function<void()> repair, std::string failedDetail) {
  IntegrityCheck check;
  check.entry.Category = kPolicyTableCategory;
  check.entry.Network = network;
  check.entry.Description = std::move(description);
  check.probe = std::move(probe);
  check.repair = std::move(repair);
  check.failedDetail = std::move(failedDetail);
  return check;
}

// The two routes of one side's table: the subnet through `device`, and the
// default route.
void AddPolicySideChecks(std::vector<IntegrityCheck>& checks, const Network& nw, const std::string& label,
                   int64_t mark, const std::string& device, const std::function<void()>& repair) {
  const std::string name = nw.Name.Text();
  const std::string table = std::to_string(mark);
  const std::string subnet = NetworkSubnet(nw);
  const std::string route = subnet + " dev " + device;
  checks.push_back(PolicyTableCheck(name, label + " policy table " + table + " routes " + route,
                              [=] { return TableRoutesThrough(table, subnet, device); }, repair,
                              "The table lacks " + route + ": replies to the network's " + label +
                                  " clients leave by the default route"));
  checks.push_back(PolicyTableCheck(name, label + " policy table " + table + " has default",
                              [=] { return ipRouteTableHasDefault(table); }, repair,
                              "The table lacks its default route"));
}

}  // namespace

std::vector<IntegrityCheck> checkPolicyTableRoutes(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& [name, nw] : state.Networks) {
    if (!nw.WireGuardOn() || !nw.OpenVPNOn() || NetworkSubnet(nw).empty()) continue;
    // The repairs refer to the run's own copy of the network, which
    // outlives them. A service switched off has no device by design.
    const Network* shared = &nw;
    if (state.WireGuardOn) {
      AddPolicySideChecks(checks, nw, "WG", WgPolicyMark(nw), nw.WireGuard->InterfaceName,
                    [shared] { (void)commitWireGuardPolicyRouting(*shared); });
    }
    if (state.OpenVpnOn) {
      AddPolicySideChecks(checks, nw, "OVPN", OvpnPolicyMark(nw), OvpnDevName(nw),
                    [shared] { (void)commitOpenVPNPolicyRouting(*shared); });
    }
  }
  return checks;
}

}  // namespace corvatel
