#include "corvatel/operations/network_changes.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/address.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/strings.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/ikev2/ikev2_conf.h"
#include "corvatel/ikev2/ipsec_files.h"
#include "corvatel/networks/network_entries.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

constexpr const char* kRuleNotFound = "Rule not found";
constexpr const char* kInvalidRuleType = "Invalid rule type";
constexpr const char* kNetworkWireGuardNotEnabled = "WireGuard is not enabled";

using Change = std::function<Outcome(Network&)>;
using Apply = std::function<Result<void>(const Network&)>;
// A check against all networks, run under the change lock and the census
// lock (ports.h) before the network is changed under the store's write lock
// (where the other networks cannot be read).
using Precheck = std::function<Outcome()>;

// Which turn a change waits for: any but a stop's, or only one with the
// status "OK" (LockVpnChangesIfOK).
enum class ChangeTurn { UnlessStopping, IfOK };

ChangedNetwork ChangeStoredNetwork(const std::string& name, const Change& change, const Apply& apply,
                                   const Precheck& precheck = {}, ChangeTurn turn = ChangeTurn::UnlessStopping);

// The network's chains depend on all its entries.
ChangedNetwork ChangeEntries(const std::string& name, const Change& change, const Precheck& precheck = {}) {
  return ChangeStoredNetwork(
      name, change, [](const Network& nw) { return CommitNetworkFirewall(nw); }, precheck);
}

// The connection file of an IKEv2 network lists its routes.
ChangedNetwork ChangeRoutes(const std::string& name, const Change& change) {
  ChangedNetwork result = ChangeStoredNetwork(
      name, change,
      [](const Network& nw) {
        return nw.OpenVPNOn() ? ReloadNetworkConfig(nw.Name.Text(), nw) : CommitNetworkFirewall(nw);
      },
      [&] {
        std::optional<Network> nw = SNetworks.GetNetwork(name);
        return UnlessIkev2FilesReadable(nw && nw->IKEv2On());
      });
  if (result.outcome.IsDone() && result.network.IKEv2On()) {
    if (Result<void> written = CommitServersIPsecConfig(); !written) {
      result.outcome = Outcome::SavedNotApplied("the network " + name, written.error().message);
    }
  }
  return result;
}

}  // namespace

ChangedNetwork AddPortForward(const std::string& name, const PortForwarding& forward) {
  const std::string key = PortForwardKey(forward.DstPort, forward.Protocol);
  return ChangeEntries(
      name,
      [&](Network& nw) {
        nw.PortForwards.insert_or_assign(key, forward);
        return Outcome::Done();
      },
      // Under the change lock, which every change of the network's clients
      // holds too: the client checked is still there when the forward is
      // stored.
      [&] {
        std::optional<Network> nw = SNetworks.GetNetwork(name);
        if (!nw) return Outcome::NotFound(kNetworkNotFound);
        return CheckPortForward(*nw, key, forward, BuildPortCensus(SNetworks), "");
      });
}

ChangedNetwork DeletePortForward(const std::string& name, const std::string& key) {
  return ChangeEntries(name, [&](Network& nw) {
    if (nw.PortForwards.erase(key) == 0) return Outcome::NotFound("Port forwarding rule not found");
    return Outcome::Done();
  });
}

ChangedNetwork AddNetworkRoute(const std::string& name, const NetworkRoute& asSent) {
  NetworkRoute route = asSent;
  if (route.Destination.empty()) return {Outcome::Refused("Destination CIDR is required", "destination"), {}};
  std::optional<std::string> subnet = RouteSubnet(route.Destination);
  if (!subnet) {
    return {Outcome::Refused("Invalid CIDR format", "destination", "Invalid CIDR format (e.g. 192.168.1.0/24)"), {}};
  }
  // Stored in its network form, so that a second spelling of one subnet is
  // the route that already exists.
  route.Destination = *subnet;
  return ChangeRoutes(name, [&](Network& nw) {
    for (const NetworkRoute& existing : nw.Routes) {
      if (existing.Destination == route.Destination) {
        return Outcome::Refused("Route already exists", "destination", "Route already exists: " + route.Destination);
      }
    }
    nw.Routes.push_back(route);
    return Outcome::Done();
  });
}

ChangedNetwork DeleteNetworkRoute(const std::string& name, const std::string& destination) {
  return ChangeRoutes(name, [&](Network& nw) {
    if (std::erase_if(nw.Routes, [&](const NetworkRoute& route) { return route.Destination == destination; }) == 0) {
      return Outcome::NotFound("Route not found: " + destination);
    }
    return Outcome::Done();
  });
}

// Rules are refused when the chains' builder would refuse them, so that
// what is stored is what the kernel gets.
ChangedNetwork AddNetworkFirewallRule(const std::string& name, std::string_view ruleType, bool top,
                                           NetworkFirewallRule rule) {
  if (rule.Name.empty()) return {Outcome::Refused("Rule name is required", "name"), {}};
  // A blank action would be stored empty once trimmed.
  if (TrimSpace(rule.Action).empty()) return {Outcome::Refused("Action is required", "action"), {}};
  NormaliseNewRule(rule);
  // The lists hold the user's rules only; a rule marked automatic would be
  // shown as one that cannot be deleted.
  rule.Auto = false;
  if (!IsNetworkRuleType(ruleType)) return {Outcome::Refused(kInvalidRuleType), {}};
  rule = StoredNetworkFirewallRule(ruleType, rule);
  if (Outcome checked = ValidateNetworkFirewallRule(ruleType, rule); !checked.IsDone()) return {checked, {}};
  if (Outcome named = CheckNewRuleName(rule.Name); !named.IsDone()) return {named, {}};
  return ChangeEntries(name, [&](Network& nw) {
    if (!nw.Firewall) nw.Firewall.emplace();
    // A delete names the rule: two of one name would go together.
    for (bool list : {true, false}) {
      for (const NetworkFirewallRule& listed : *NetworkRuleList(*nw.Firewall, ruleType, list)) {
        if (listed.Name == rule.Name) return Outcome::Refused("Rule name already exists", "name");
      }
    }
    NetworkRuleList(*nw.Firewall, ruleType, top)->push_back(rule);
    return Outcome::Done();
  });
}

ChangedNetwork DeleteNetworkFirewallRule(const std::string& name, std::string_view ruleType,
                                              const std::string& ruleName) {
  std::optional<Network> stored = SNetworks.GetNetwork(name);
  if (!stored) return {Outcome::NotFound(kNetworkNotFound), {}};
  if (!stored->Firewall) return {Outcome::NotFound(kRuleNotFound), {}};
  if (!IsNetworkRuleType(ruleType)) return {Outcome::Refused(kInvalidRuleType), {}};
  return ChangeEntries(name, [&](Network& nw) {
    if (!nw.Firewall || RemoveNetworkRules(*nw.Firewall, ruleType, ruleName) == 0) {
      return Outcome::NotFound(kRuleNotFound);
    }
    return Outcome::Done();
  });
}

ChangedNetwork RegenerateNetworkKeys(const std::string& name) {
  std::optional<Network> stored = SNetworks.GetNetwork(name);
  if (!stored) return {Outcome::NotFound(kNetworkNotFound), {}};
  if (!stored->WireGuardOn()) return {Outcome::Refused(kNetworkWireGuardNotEnabled), {}};
  const WGKeyPair keys = WGGenKeys();
  // Without the key tool there is no pair, and the stored one stays.
  if (keys.private_key.empty() || keys.public_key.empty()) {
    return {Outcome::Failed("Failed to generate WireGuard keys"), {}};
  }
  return ChangeStoredNetwork(
      name,
      [&](Network& nw) {
        if (!nw.WireGuardOn()) return Outcome::Refused(kNetworkWireGuardNotEnabled);
        nw.WireGuard->PrivateKey = keys.private_key;
        nw.WireGuard->PublicKey = keys.public_key;
        return Outcome::Done();
      },
      // Only this network's link takes the key, where it stands.
      [](const Network& nw) { return WGConf.RefreshNetworkLink(nw); },
      // A network edit's apply writes the link's key from the record it
      // was given: a pair stored between the edit and its apply would be
      // written over by the replaced one. The status "OK" says none runs.
      {}, ChangeTurn::IfOK);
}

// Under the change lock: a re-apply that raced a delete would bring back
// the chains of a network that is gone.
Outcome ReloadNetworkFirewall(const std::string& name) {
  auto changes = LockVpnChangesUnlessStopping();
  if (!changes) return Outcome::Stopping();
  std::optional<Network> stored = SNetworks.GetNetwork(name);
  if (!stored) return Outcome::NotFound(kNetworkNotFound);
  if (Result<void> applied = CommitNetworkFirewall(*stored); !applied) {
    return Outcome::Failed("Could not apply the network " + name + ": " + applied.error().message);
  }
  return Outcome::Done();
}

namespace {

// The form field a problem is about: the last member of its path
// ("routes[1].destination" gives "destination").
std::string ProblemField(const std::string& path) {
  std::string field = path.substr(path.rfind('.') + 1);
  return field.substr(0, field.find('['));
}

// The first problem, in the words of the network operations.
Outcome TextsOutcome(const Network& nw) {
  std::vector<TextProblem> problems = CheckNetworkTexts(nw);
  if (problems.empty()) return Outcome::Done();
  const TextProblem& first = problems.front();
  return Outcome::Refused(first.field + " " + first.reason, ProblemField(first.field));
}

// `change` works on a copy of the record under the store's write lock; the
// copy replaces the stored network only when it and the text check pass.
// The change lock is held from before the look-up until `apply` has run.
ChangedNetwork ChangeStoredNetwork(const std::string& name, const Change& change, const Apply& apply,
                                   const Precheck& precheck, ChangeTurn turn) {
  auto changes = turn == ChangeTurn::IfOK ? LockVpnChangesIfOK() : LockVpnChangesUnlessStopping();
  if (!changes) return {NoVpnChangeTurn(), {}};
  if (Outcome kept = SNetworks.UnlessUnreadableNetwork(name); !kept.IsDone()) return {kept, {}};
  // A check against the census holds it until the change is stored.
  std::unique_lock<std::mutex> census;
  if (precheck) census = LockPortCensus();
  if (precheck) {
    if (!SNetworks.GetNetworkSettings(name)) return {Outcome::NotFound(kNetworkNotFound), {}};
    if (Outcome checked = precheck(); !checked.IsDone()) return {checked, {}};
  }
  ChangedNetwork result{Outcome::Done(), {}};
  std::optional<Network> stored = SNetworks.ChangeNetwork(name, [&](Network* nw) {
    std::optional<Network> changed;
    if (nw == nullptr) {
      result.outcome = Outcome::NotFound(kNetworkNotFound);
      return changed;
    }
    changed = *nw;
    result.outcome = change(*changed);
    if (result.outcome.IsDone()) result.outcome = TextsOutcome(*changed);
    if (!result.outcome.IsDone()) return std::optional<Network>();
    // The file first: a change that could not be written is not made.
    if (!changed->WriteOwnFile()) {
      result.outcome = WriteFailed(UnreadableNetworkFile(changed->Name), CouldNotSave("the network"));
      return std::optional<Network>();
    }
    *nw = *changed;
    return changed;
  });
  if (census.owns_lock()) census.unlock();
  if (!stored) return result;
  // Stored: a step that did not take is reported, the others are applied.
  if (Result<void> applied = apply(*stored); !applied) {
    result.outcome = Outcome::SavedNotApplied("the network " + name, applied.error().message);
  }
  result.network = std::move(*stored);
  return result;
}

}  // namespace

}  // namespace corvatel
