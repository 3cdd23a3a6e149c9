#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvatel/firewall/network_firewall.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/integrity/integrity_probes.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

namespace {

constexpr char kNatCategory[] = "nat";

// What one rule writes against the address it should write, read when the
// probe runs: a refill in between resolves the address anew, and the probe
// after a repair must judge the rule by the same answer.
struct AddressFinding {
  std::optional<std::string> written;  // none: no rule
  std::string expected;

  bool ok() const { return written && *written == expected; }
};

// The rule's `option` value, without a "/32".
std::optional<std::string> WrittenAddress(const std::string& chain, const std::string& comment,
                                          const std::string& option) {
  std::optional<std::string> value = iptablesRuleOptionByComment("nat", chain, comment, option);
  if (value) value = value->substr(0, value->find('/'));
  return value;
}

IntegrityCheck AddressCheck(const Network& nw, std::string description,
                            std::function<AddressFinding()> find,
                            std::function<std::string(const AddressFinding&)> describe) {
  auto last = std::make_shared<AddressFinding>();
  IntegrityCheck check;
  check.entry.Category = kNatCategory;
  check.entry.Network = nw.Name.Text();
  check.entry.Description = std::move(description);
  check.probe = [find = std::move(find), last] {
    *last = find();
    return last->ok();
  };
  check.repair = [nw = &nw] { (void)CommitNetworkChains(*nw); };
  // Without a rule its absence is the whole story.
  check.describeFailure = [last, describe = std::move(describe)] {
    return last->written ? describe(*last) : std::string();
  };
  return check;
}

// The reason of the entries whose rules are missing for want of the host's
// public address.
constexpr char kNoPublicAddressNoRule[] =
    "The host has no public IPv4 address and no rule holds one: none is written until it returns";

// No public address to resolve to. Rules written with one before stay as
// they are (`held`); without them the network has none (a start before the
// uplink's lease), which fails, so that the fix the return of the address
// needs is seen to be needed.
IntegrityCheck NoPublicAddress(const Network& nw, std::string description, bool held) {
  IntegrityCheck check;
  check.entry.Category = kNatCategory;
  check.entry.Network = nw.Name.Text();
  check.entry.Description = std::move(description);
  check.entry.Status = std::string(held ? kCheckSkipped : kCheckFailed);
  check.entry.Detail = held ? kNoPublicAddress : kNoPublicAddressNoRule;
  return check;
}

IntegrityCheck SourceNatCheck(const Network& nw, const std::string& upstreamIP) {
  const std::string name = nw.Name.Text();
  const std::string upstream = nw.Upstream;
  auto find = [name, upstream] {
    return AddressFinding{WrittenAddress(NetworkChainNames(name).Nat, "auto_nat_" + name, "--to-source"),
                          UpstreamChoices().UpstreamIP(upstream)};
  };
  auto describe = [upstream](const AddressFinding& found) {
    std::string detail = "Source NAT writes " + *found.written + "; the network leaves from " + found.expected;
    // A system upstream is named by its address.
    if (upstream != found.expected && upstream.find('.') != std::string::npos) {
      detail += ", its upstream " + upstream + " not being an address of the host now";
    }
    return detail;
  };
  return AddressCheck(nw, "SNAT to " + upstreamIP, find, describe);
}

IntegrityCheck ForwardCheck(const Network& nw, const PortForwarding& forward, const std::string& publicIP) {
  const std::string comment = "auto_dnat_" + forward.ToClient + "_" + std::to_string(forward.DstPort);
  const std::string protocol = forward.Protocol.empty() ? "tcp" : forward.Protocol;
  const std::string chain = NetworkChainNames(nw.Name.Text()).DNat;
  auto find = [chain, comment, upstream = nw.Upstream] {
    return AddressFinding{WrittenAddress(chain, comment, "-d"), UpstreamChoices().PublicIP(upstream)};
  };
  auto describe = [](const AddressFinding& found) {
    return "The forward listens on " + *found.written + "; the network's public address is " + found.expected;
  };
  return AddressCheck(nw, "DNAT " + protocol + " " + std::to_string(forward.DstPort) + " on " + publicIP, find,
                      describe);
}

}  // namespace

std::vector<IntegrityCheck> PublicAddressChecks(const Network& nw, const NetworkEgressFacts& egress) {
  std::vector<IntegrityCheck> checks;
  if (!nw.DisableNat) {
    checks.push_back(egress.UpstreamIP.empty()
                         ? NoPublicAddress(nw, "SNAT to the public address", !HeldSourceNatAddress(nw.Name.Text()).empty())
                         : SourceNatCheck(nw, egress.UpstreamIP));
  }
  bool forwards = false;
  for (const auto& [key, forward] : nw.PortForwards) {
    // A forward to a client that is gone has no rule (see AddDNatRules).
    if (!nw.Clients.contains(forward.ToClient)) continue;
    if (egress.PublicIP.empty()) {
      forwards = true;
      continue;
    }
    checks.push_back(ForwardCheck(nw, forward, egress.PublicIP));
  }
  if (forwards) {
    checks.push_back(NoPublicAddress(nw, "DNAT on the public address", !HeldForwardAddress(nw.Name.Text()).empty()));
  }
  return checks;
}

}  // namespace corvatel
