// What a network's WireGuard link is on the host, beside the check that it
// is up: a link of a service switched off on purpose is off by design, not
// failed; a device of the host's under the link's name (a bridge or veth
// "wg" + port) is the host's, named as such and never repaired as the
// network's; and a link of the panel's listens on the network's port, which
// another program may have held when the link came up, leaving it on no
// port at all. The repair gives the link its port once nothing else holds
// it; while a program does, the entry names the program.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvatel/host/listening_sockets.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/wireguard/wireguard.h"

namespace corvatel {

namespace {

constexpr char kCategory[] = "interface";

IntegrityCheck LinkEntry(const std::string& network, std::string description) {
  IntegrityCheck check;
  check.entry.Category = kCategory;
  check.entry.Network = network;
  check.entry.Description = std::move(description);
  return check;
}

IntegrityCheck ServiceOffEntry(const std::string& network, const std::string& link) {
  IntegrityCheck check = LinkEntry(network, "WG interface " + link + " is UP");
  check.entry.Status = std::string(kCheckSkipped);
  check.entry.Detail = "The WireGuard service is switched off";
  return check;
}

IntegrityCheck HeldLinkEntry(const std::string& network, const std::string& link, const std::string& problem) {
  IntegrityCheck check = LinkEntry(network, "WG interface " + link + " is a WireGuard link");
  // The host's device stays until its owner removes it.
  check.probe = [link] { return !ForeignLinkKind(link).has_value(); };
  check.failedDetail = problem + "; change the network's WireGuard port or free the name, then reload";
  return check;
}

// Nothing for a link that is not there: the check that it is up says so.
std::optional<IntegrityCheck> ListenPortEntry(const Network& nw) {
  const NetworkWireGuard& section = *nw.WireGuard;
  const std::string link = section.InterfaceName;
  const int64_t port = section.ListenPort.Number().value_or(0);
  const std::optional<int64_t> listening = LinkListenPort(link);
  if (!listening) return std::nullopt;
  IntegrityCheck check =
      LinkEntry(nw.Name.Text(), "WG interface " + link + " listens on port " + section.ListenPort.Text());
  check.probe = [link, port] { return LinkListenPort(link) == port; };
  check.describeFailure = [section] { return ListenPortProblem(section); };
  // A port another program holds is not the panel's to take: the entry
  // names the program and stays failed until it has gone. The repair
  // refers to the run's own copy of the network, which outlives it.
  if (*listening == port || !UdpPortHolder(static_cast<int>(port))) {
    check.repair = [shared = &nw] { (void)RestoreListenPort(*shared); };
  }
  return check;
}

}  // namespace

std::map<std::string, std::string> HostHeldLinks(const NetworkMap& networks) {
  std::map<std::string, std::string> held;
  for (const auto& [name, nw] : networks) {
    if (!nw.WireGuardOn() || nw.WireGuard->InterfaceName.empty()) continue;
    if (std::optional<std::string> kind = ForeignLinkKind(nw.WireGuard->InterfaceName)) {
      held.emplace(name, ForeignLinkProblem(nw.WireGuard->InterfaceName, *kind));
    }
  }
  return held;
}

std::vector<IntegrityCheck> checkWireGuardLinks(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const auto& [name, nw] : state.Networks) {
    if (state.OffHost.contains(name) || !nw.WireGuardOn() || nw.WireGuard->InterfaceName.empty()) continue;
    const std::string& link = nw.WireGuard->InterfaceName;
    if (!state.WireGuardOn) {
      checks.push_back(ServiceOffEntry(name, link));
    } else if (auto held = state.HeldLinks.find(name); held != state.HeldLinks.end()) {
      checks.push_back(HeldLinkEntry(name, link, held->second));
    } else if (std::optional<IntegrityCheck> port = ListenPortEntry(nw)) {
      checks.push_back(std::move(*port));
    }
  }
  return checks;
}

}  // namespace corvatel
