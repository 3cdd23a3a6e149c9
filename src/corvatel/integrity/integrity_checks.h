// The check groups of an integrity run and the state they read.
//
// A group turns a copy of the configuration (`IntegrityState`, read once per
// run under each store's own lock) into its checks, in the order their
// entries appear: each check is an entry with its category, network, client
// and description, a probe bound to the values the group computed, and the
// repair a fix run may make. Probes and repairs run later, on these copies,
// with no store lock held. They refer to the state they were made from,
// which must outlive them.
//
// Repairs never double what is there. A missing network chain is filled
// again by a refill of the network's chains, which declares and fills the
// chains in one batch and adds no jump (the jumps have checks of their own);
// a missing rule of a network chain is put back by the same refill, so it
// stands where a load puts it; a jump is appended only when, under the
// host-state lock, the chain still holds none.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/firewall/service_accepts.h"
#include "corvatel/integrity/integrity.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/upstreams.h"

namespace corvatel {

// What the host's own answers add to a network for the checks.
struct NetworkEgressFacts {
  std::string UpstreamIP;  // GetUpstreamIP of the network
  std::string PublicIP;    // GetPublicIP of the network
  // The interface of its WireGuard upstream ("" when that has none); nullopt
  // when the upstream is no WireGuard upstream.
  std::optional<std::string> WgUpstreamInterface;
};

struct IntegrityState {
  FirewallConfig Firewall;
  std::vector<FirewallRuleFilter> PreRules;
  std::vector<FirewallRuleFilter> PostRules;
  std::vector<NetworkPeering> Peerings;
  NetworkMap Networks;  // with their clients, in store order
  std::map<std::string, NetworkEgressFacts> Egress;  // by network name
  std::vector<WgUpstream> Upstreams;
  std::vector<std::string> GatewayDevices;  // of the shaping holder
  bool IpsetInstalled = false;
  // The record files the network store could not read at its last load.
  NetworkStore::UnreadableRecords Unreadable;
  // The networks the load left off the host, with why: their links,
  // servers and shaping roots are not there to check.
  std::map<std::string, std::string> OffHost;
  // The networks on the host whose subnet the host now holds, with the
  // judgement naming the holder: a fix leaves them off.
  std::map<std::string, std::string> HostHeld;
  // The INPUT accepts of the panel's own services for the INPUT policy.
  std::vector<ServiceAccept> ServiceAccepts;
  // The service switches: a service switched off has no links or servers,
  // nor their roots and classes, by design.
  bool WireGuardOn = true;
  bool OpenVpnOn = true;
  // The networks whose WireGuard link name a device of the host's holds,
  // with what holds it: that device is neither checked nor repaired as the
  // network's link.
  std::map<std::string, std::string> HeldLinks;

  // Whether the network is left off the host, or is to be: the checks of
  // its parts are passed over.
  bool OffTheHost(const std::string& network) const {
    return OffHost.contains(network) || HostHeld.contains(network);
  }
};

// Copies of the stores, each taken under its own lock, and the host's
// answers about egress, gateway devices and ipset.
IntegrityState ReadIntegrityState();

struct IntegrityCheck {
  CheckEntry entry;
  // Unset for a check that is not possible: the entry (status "skipped" and
  // its reason) is added as it stands.
  std::function<bool()> probe;
  std::function<void()> repair;  // unset: the check has no repair
  // The detail of the entry when it ends "failed"; empty: none.
  std::string failedDetail;
  // The same for a check whose words depend on what its probe found; set,
  // it is asked in place of failedDetail.
  std::function<std::string()> describeFailure;
};

std::vector<IntegrityCheck> checkSystem(const IntegrityState& state);
std::vector<IntegrityCheck> checkGlobalRules(const IntegrityState& state);
std::vector<IntegrityCheck> checkIpset(const IntegrityState& state);
std::vector<IntegrityCheck> checkNetworkChains(const IntegrityState& state);
std::vector<IntegrityCheck> checkNetworkRules(const IntegrityState& state);
std::vector<IntegrityCheck> checkPolicyRouting(const IntegrityState& state);
std::vector<IntegrityCheck> checkConnmarkRules(const IntegrityState& state);
std::vector<IntegrityCheck> checkTrafficControl(const IntegrityState& state);
std::vector<IntegrityCheck> checkInterfaces(const IntegrityState& state);
// integrity_link_checks.cpp: per network with WireGuard on, what its link
// is: the service switched off (skipped), a host device under its name
// (failed, naming the device; no repair), or its listen port against the
// record (the repair sets the port once no other program holds it; a
// failed entry names the holder).
std::vector<IntegrityCheck> checkWireGuardLinks(const IntegrityState& state);
// The networks of `networks` whose link name a host device holds, with the
// refusal that names it.
std::map<std::string, std::string> HostHeldLinks(const NetworkMap& networks);
// integrity_nat_checks.cpp: the entries of what a network's rules build
// from the address it leaves from and is reached on, resolved from its
// upstream and the host's addresses now (the record is never changed):
// its source NAT and the destination of each port forward. A repair
// refills the network's chains. While the host has no public IPv4 address
// there is nothing to resolve to: one skipped entry says so, and the rules
// stay as they are; without such rules the entry fails.
std::vector<IntegrityCheck> PublicAddressChecks(const Network& nw, const NetworkEgressFacts& egress);
// The reason of the entries that cannot be made without the host's public
// address.
inline constexpr char kNoPublicAddress[] =
    "The host has no public IPv4 address: the rules and servers are left as they are";
// integrity_policy_table_checks.cpp: per network with WireGuard and
// OpenVPN on, each side's policy table holds the subnet's route through
// the side's device and a default route (the repair commits the side's
// policy routing again); a side whose service is switched off is left out.
std::vector<IntegrityCheck> checkPolicyTableRoutes(const IntegrityState& state);
// integrity_ipv6_isolation_checks.cpp: the one entry of the IPv6 isolation
// of `networks` (those on the host, without their clients) while it drops
// anything, whose repair refills it.
std::optional<IntegrityCheck> IPv6IsolationCheck(const IntegrityState& state, const NetworkMap& networks);
// integrity_openvpn_checks.cpp
std::vector<IntegrityCheck> checkOpenVpn(const IntegrityState& state);
// integrity_record_checks.cpp: one entry per record file that cannot be
// read, without repair: the file is to be mended or restored.
std::vector<IntegrityCheck> checkRecordFiles(const IntegrityState& state);
// integrity_off_host_checks.cpp: the networks of `networks` not in
// `offHost` whose subnet the host holds, judged as the start judges them,
// with the refusal naming the holder.
std::map<std::string, std::string> NetworksTheHostHolds(const NetworkMap& networks,
                                                        const std::map<std::string, std::string>& offHost);
// One entry per network left off the host, without repair, and one per
// network of HostHeld, whose repair leaves it off the host.
std::vector<IntegrityCheck> checkNetworksOffHost(const IntegrityState& state);
// integrity_store_file_checks.cpp: one entry per file of the users, groups,
// tokens, upstreams, peering, rules and DNS stores that is there but cannot
// be read, read from the disk now, and one per older WireGuard server or
// peer the start's conversion set aside; without repair.
std::vector<IntegrityCheck> checkStoreFiles(const IntegrityState& state);
// integrity_dns_checks.cpp: named's access list against the networks.
std::vector<IntegrityCheck> checkDnsAccessList(const IntegrityState& state);
// The OpenVPN client certificates against the clients: one per client of an
// OpenVPN network (repair: issue it), one per certificate that no client
// owns (repair: revoke it), and one per name with valid certificates that
// the panel does not hold (repair: revoke those). None without a CA; the
// names of unreadable records are left alone.
std::vector<IntegrityCheck> checkClientCertificates(const IntegrityState& state);

}  // namespace corvatel
