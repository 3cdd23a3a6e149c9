#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/live_network.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/integrity/integrity_probes.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

namespace {

// The IPv4 and IPv6 addresses on the host's links now; none when they
// cannot be read.
std::set<std::string> HostAddresses() {
  std::set<std::string> held;
  auto interfaces = GetLiveInterfaces();
  if (!interfaces) return held;
  for (const LiveIfaceInfo& entry : *interfaces) {
    for (const std::string& address : entry.Addresses) held.insert(address.substr(0, address.find('/')));
  }
  return held;
}

// What a network's source NAT writes against where its traffic should leave
// from, read from the store and the host when asked: the repair moves the
// network, and the probe after it must see the network as it is then.
struct NatSourceFinding {
  std::optional<std::string> written;  // the rule's --to-source; none: no rule
  std::string upstream;                // the network's upstream as stored
  // The address the upstream has on the host now; none while the upstream
  // names an address no choice offers any more.
  std::optional<std::string> expected;
  bool writtenHeld = false;

  bool ok() const { return written && expected && *written == *expected && writtenHeld; }

  // Both addresses, and which of them the host does not hold; "" without a
  // rule (its absence is the whole story).
  std::string Detail() const {
    if (!written) return "";
    std::string detail = "Source NAT writes " + *written;
    if (!writtenHeld) detail += ", an address the host does not hold";
    detail += "; the network's upstream is " + upstream;
    if (!expected) return detail + ", no longer an address of the host";
    return *expected == upstream ? detail : detail + " (" + *expected + ")";
  }
};

NatSourceFinding FindNatSource(const std::string& network) {
  NatSourceFinding finding;
  std::optional<NetworkSettings> nw = SNetworks.GetNetworkSettings(network);
  if (!nw) return finding;
  finding.written = iptablesRuleOptionByComment("nat", NetworkChainNames(network).Nat, "auto_nat_" + network,
                                                "--to-source");
  finding.upstream = nw->Upstream;
  UpstreamChoices choices;
  // A record without an upstream leaves from the primary address.
  if (nw->Upstream.empty() || choices.Offers(nw->Upstream)) finding.expected = choices.UpstreamIP(nw->Upstream);
  // A tunnel's address is on its link only while the tunnel is up, which
  // the interface checks report; its rule is right for when it is.
  finding.writtenHeld = choices.IsWgUpstream(nw->Upstream) || (finding.written && HostAddresses().contains(*finding.written));
  return finding;
}

}  // namespace

IntegrityCheck NatSourceCheck(const std::string& network, const std::string& upstreamIP) {
  auto last = std::make_shared<NatSourceFinding>();
  IntegrityCheck check;
  check.entry.Category = "nat";
  check.entry.Description = "SNAT to " + upstreamIP;
  check.entry.Network = network;
  check.probe = [network, last] {
    *last = FindNatSource(network);
    return last->ok();
  };
  check.repair = [network] { (void)FollowHostUpstream(network); };
  check.describeFailure = [last] { return last->Detail(); };
  return check;
}

}  // namespace corvatel
