/*
 * Puts back policy routing network by network, then shaping once; HostSteps collects the results,
 * so a failed step does not stop later ones.
 */
#include "corvatel/operations/rebuilt_links.h"

#include "corvatel/firewall/routing.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/shaping/traffic_control.h"

namespace corvatel {

Result<void> MendRebuiltWireGuardLinks(const std::vector<Network>& rebuilt) {
  HostSteps steps;
  for (const Network& nw : rebuilt) steps.Note(commitWireGuardPolicyRouting(nw));
  steps.Note(TC.AddWireGuardShaping());
  return steps.Answer();
}

}  // namespace corvatel
