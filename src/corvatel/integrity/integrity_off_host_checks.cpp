// The networks whose subnet the host holds, judged as the start judges
// them. One left off the host by the load, or by an earlier repair, has one
// entry without repair: it stands until the network is moved or the host
// gives the subnet up, and nothing but the operator knows which. One the
// host took while the panel ran (a bridge added on its subnet) has one
// entry naming the holder, whose repair does what a start would: it leaves
// the network off the host. The checks of either network's parts are
// passed over (executeChecks): they are not there, or are about to go.
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/operations/host_judgement.h"
#include "corvatel/operations/network_operations.h"

namespace corvatel {

std::map<std::string, std::string> NetworksTheHostHolds(const NetworkMap& networks,
                                                        const std::map<std::string, std::string>& offHost) {
  std::map<std::string, std::string> held;
  for (const auto& [name, nw] : networks) {
    if (offHost.contains(name)) continue;
    if (Outcome judged = JudgeNetworkOnHost(nw, nullptr); IsHostSubnetRefusal(judged)) held[name] = judged.message();
  }
  return held;
}

std::vector<IntegrityCheck> checkNetworksOffHost(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& [name, why] : state.OffHost) {
    IntegrityCheck check;
    check.entry.Category = "system";
    check.entry.Network = name;
    check.entry.Description = "Network " + name + " is left off the host: " + why;
    check.probe = [] { return false; };
    check.failedDetail = "Move the network to a subnet the host does not use, or free it on the host, then reload";
    checks.push_back(std::move(check));
  }
  for (const auto& [name, why] : state.HostHeld) {
    IntegrityCheck check;
    check.entry.Category = "system";
    check.entry.Network = name;
    check.entry.Description = "Network " + name + " is on a subnet the host holds: " + why;
    check.probe = [name] { return !OnHost(name); };
    check.repair = [name] { (void)LeaveNetworkOffHost(name); };
    check.failedDetail = "The fix leaves the network off the host, as a start would";
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace corvatel
