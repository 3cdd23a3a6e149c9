/*
 * Keeps the loopback device holding the IPv4 gateway of the IKEv2 networks. The wanted addresses
 * come from copies of the store's networks, the present ones from the live interfaces, and a
 * planning step that touches nothing compares the two lists. The commit then runs the differences
 * as `ip addr` commands, removals before additions.
 */
#include "corvatel/ikev2/ikev2_gateways.h"

#include <algorithm>
#include <set>

#include "base/address.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/ikev2/ipsec_files.h"

namespace corvatel {

namespace {

constexpr const char* kLoopback = "lo";

// An entry may carry an address label as its name, so "lo:corvatel" counts too. The colon in the
// prefix keeps a device such as "lowpan0" out.
bool OnLoopback(const LiveIfaceInfo& entry) {
  return entry.Name == kLoopback || entry.Name.starts_with(std::string(kLoopback) + ":");
}

}  // namespace

std::string Ikev2GatewayIPv4(const Network& nw) {
  return nw.AddressIKEv2.empty() ? SubnetSecondLastUsableIP(nw.Address) : nw.AddressIKEv2.Text();
}

std::vector<std::string> Ikev2GatewayAddresses(const std::vector<Network>& networks) {
  std::set<std::string> addresses;
  for (const Network& nw : networks) {
    if (!nw.IKEv2On()) continue;
    const std::string gateway = Ikev2GatewayIPv4(nw);
    // The text goes to `ip` as it stands: only a dotted IPv4 address does.
    if (IsIPv4Address(gateway)) addresses.insert(gateway + "/32");
  }
  return {addresses.begin(), addresses.end()};
}

GatewayAddressChanges PlanGatewayAddresses(const std::vector<std::string>& wanted,
                                           const std::vector<LiveIfaceInfo>& live) {
  std::set<std::string> held;
  std::set<std::string> labelled;
  for (const LiveIfaceInfo& entry : live) {
    if (!OnLoopback(entry)) continue;
    held.insert(entry.Addresses.begin(), entry.Addresses.end());
    if (entry.Name == kIkev2GatewayLabel) labelled.insert(entry.Addresses.begin(), entry.Addresses.end());
  }
  GatewayAddressChanges changes;
  for (const std::string& address : wanted) {
    if (!held.contains(address)) changes.add.push_back(address);
  }
  for (const std::string& address : labelled) {
    if (std::find(wanted.begin(), wanted.end(), address) == wanted.end()) changes.remove.push_back(address);
  }
  return changes;
}

Result<void> CommitIkev2GatewayAddresses(bool serviceOn) {
  // With the service off the wanted list is empty, so every labelled address lands in the
  // removals.
  const std::vector<std::string> wanted =
      serviceOn ? Ikev2GatewayAddresses(Ikev2Networks()) : std::vector<std::string>{};
  auto live = GetLiveInterfaces();
  // An unread host must not pass for an empty one: each wanted address would look missing.
  if (!live) {
    LogERROR("IKEv2: the gateway addresses are left as they are: " + live.error().message);
    return live.error();
  }
  const GatewayAddressChanges changes = PlanGatewayAddresses(wanted, *live);
  HostSteps steps;
  for (const std::string& address : changes.remove) {
    steps.Note(Host().ipExec({"ip", "addr", "del", address, "dev", kLoopback}));
  }
  for (const std::string& address : changes.add) {
    steps.Note(Host().ipExec({"ip", "addr", "add", address, "dev", kLoopback, "label", kIkev2GatewayLabel}));
  }
  return steps.Answer();
}

}  // namespace corvatel
