// The host-wide side of the firewall.
//
// Owns the settings record `FConfig` (forwarding switch and the policies of
// the built-in filter chains, DataDir + "firewall/config"), the global rule
// lists `FRules` (DataDir + "firewall/rules", both files mode 0644), the
// system rule that keeps the console reachable, and the global rebuild that
// rewrites the filter table in one fixed order: pre-rules, peering accepts,
// intra-network accepts, isolation drops, the networks' own chains,
// post-rules. The same rebuild refills the panel's own ip6tables chain,
// which keeps the networks apart over IPv6 (ipv6_isolation.h); ip6tables'
// built-in filter chains stay the host's.
//
// Locking: `FConfig` is handed out as a copy and replaced whole. The lists
// of `FRules` change only under `FRules.mu`. A rebuild holds
// HostStateMutex() from start to end, so two rebuilds (or a rebuild and a
// network's refill) never interleave their rules; it takes the network
// store's, the peering list's and `FRules.mu` only to copy, never while
// another of them is held.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/settings_file.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/networks/networks.h"
#include "corvatel/firewall/peering.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

// DataDir + "firewall/config" and DataDir + "firewall/rules".
std::filesystem::path FirewallConfigFile();

struct FirewallConfig {
  bool IpForward = false;      // drives both the IPv4 and the IPv6 switch
  bool IpForwardIPv6 = false;  // stored and returned only
  std::string PolicyInput;     // "ACCEPT" or "DROP"
  std::string PolicyForward;
  std::string PolicyOutput;
  // What is known of the file, never stored. While File.unreadable names
  // it, the record holds the policies and the forwarding switch the host
  // has, nothing is written over the file and nothing of the host is
  // changed: a default would open FORWARD.
  SettingsFileState File;

  static const RecordFields<FirewallConfig>& Fields();

  // Creates the file with the defaults when it is missing (all policies
  // "ACCEPT", forwarding on), then decodes it over this value; an empty
  // policy counts as "ACCEPT". False when the file is there but cannot be
  // read (not JSON, not the record's shape, empty, a folder, a link to
  // nothing): the policies and the forwarding switch are then those the
  // host has, and File.unreadable says why.
  bool Read();
  // Decodes a settings file's content over this value, as Read does.
  void Decode(const std::string& content);
  // Writes the record to its file: done, a conflict naming the file when
  // the file there cannot be read, or could not save; a failure is logged.
  // Write says whether it was done.
  Outcome Save() const;
  bool Write() const;
  // The policy checks of an edit: done, or the first wrong policy's
  // refusal.
  Outcome Check() const;

  // CommitIpForward, then the three policies, each whatever the others
  // did: Ok, or the first that failed. Each of these touches nothing while
  // the file cannot be read, and answers an error naming it.
  Result<void> Commit() const;
  // sysctl net.ipv4.ip_forward and the two /proc forwarding switches.
  Result<void> CommitIpForward() const;
  // `iptables -P chain policy`, only for "ACCEPT" and "DROP"; any other
  // policy leaves the chain as it is.
  Result<void> CommitPolicy(const std::string& policy_name, const std::string& policy) const;
  Result<void> CommitPolicyInput() const;
  Result<void> CommitPolicyForward() const;
  Result<void> CommitPolicyOutput() const;

 private:
  // Ok, or while the file cannot be read the error that keeps the host as
  // it is.
  Result<void> KeptOnHost() const;
};

class LiveFirewallConfig : public LiveRecord<FirewallConfig> {
 public:
  // Checks the three policies of `candidate` (the live record with a request
  // bound over it); on success it is written, becomes the live record and is
  // committed, and the full rebuild runs, all under HostStateMutex. Refused
  // with the first wrong policy's message; a conflict naming the file when
  // it cannot be read; could not save when the file could not be written:
  // then the live record and the host are as they were. Failed ("Could not
  // apply the firewall settings: ...") when a policy, the forwarding switch
  // or the rebuild did not take: the settings are stored and the rest is
  // applied.
  Outcome Edit(const FirewallConfig& candidate);
  // Commit of the live record.
  Result<void> Commit() const;
};

extern LiveFirewallConfig FConfig;


// The firewall tools and the live forwarding switches, for the API.
struct FirewallService {
  std::string Iptables;
  std::string Ipset;
  std::string Iproute2;
  std::string IpForward;      // "yes" or "not"
  std::string IpForwardIPv6;  // "yes" or "not"; empty when IPv4 could not be read

  static const RecordFields<FirewallService>& Fields();

  void CheckingInstalledPackages();
};

using NetworkMap = std::map<std::string, Network>;

// The derived FORWARD rules of a rebuild, appended to `batch` from copies
// of the network store and the peering list.
//
// Peering accepts "auto_peering_<name>_AtoB" (and "_BtoA" when
// bidirectional) for peerings whose two networks exist with a subnet (a
// network whose record cannot be read with the subnet the host told), then
// those kept while the peering file cannot be read (KeepPeeringAccepts)
// whose two networks still stand on the subnets the rule joins; a kept
// accept whose network is gone is dropped for good.
void commitGlobalPeeringRules(RuleBatch& batch, const NetworkMap& networks,
                              const std::vector<NetworkPeering>& peerings);
// "auto_intra_<name>" for each network with client_to_client and a subnet,
// then those kept of networks whose record cannot be read.
void commitIntraNetworkAcceptRules(RuleBatch& batch, const NetworkMap& networks);
// The "auto_intra_<name>" rules of the networks `networks` (whose record
// cannot be read) in FORWARD as the host holds them, each the words of its
// listed line: every rebuild of the filter flushes FORWARD, and no record
// says whether such a network lets its clients reach each other. A listing
// that fails lists nothing and is not returned, since the start goes on
// either way and the audit names the unreadable record.
std::vector<std::vector<std::string>> ListIntraNetworkAccepts(const std::set<std::string>& networks);
// Keeps those rules for every later rebuild of the filter; the start hands
// them in before its flush.
void KeepIntraNetworkAccepts(std::vector<std::vector<std::string>> rules);
// With two or more networks: refreshes the VPN-subnet set and drops traffic
// between its members when ipset is installed, else one drop per ordered
// pair of networks that no peering exempts.
void commitGlobalIsolationRules(RuleBatch& batch, const NetworkMap& networks,
                                const std::vector<NetworkPeering>& peerings);

// The rules of an `iptables -S` (or `ip6tables -S`) listing, as words,
// whose comment `keep` takes.
std::vector<std::vector<std::string>> RulesCommented(const std::string& listing,
                                                     const std::function<bool(const std::string&)>& keep);

// A network's subnet of one address family: NetworkSubnet (IPv4) or
// NetworkPrefix6 (network_firewall.h).
using NetworkSubnetOf = std::string (*)(const Network&);
// The subnet of network `name` of `networks`, or else of the placeholder of
// a network whose record cannot be read (its peerings and isolation stay in
// force); "" when neither has one.
std::string SubnetOf(const NetworkMap& networks, const std::string& name, NetworkSubnetOf subnetOf);
// The networks of `networks` and those whose record cannot be read: the
// isolation drops stand from two on.
size_t NetworkCountWithHeld(const NetworkMap& networks);
// One DROP of the isolation rules used without ipset: from network a's
// subnet to network b's.
struct IsolationPair {
  std::string a, b, from, to;
};
// Every ordered pair of networks with a subnet that no peering exempts,
// those whose record cannot be read among them by their placeholder's
// subnet: their clients stay apart from the others' as before the start.
std::vector<IsolationPair> IsolationPairs(const NetworkMap& networks, const std::vector<NetworkPeering>& peerings,
                                          NetworkSubnetOf subnetOf);

// Whether a peering lets traffic from network `from` to network `to` pass.
bool PeeringExempts(const std::vector<NetworkPeering>& peerings, const std::string& from,
                    const std::string& to);


// The system pre-rules, the user's pre-rules, then the peering accepts and
// the isolation drops that the rebuild derives from the networks and
// peerings. Reads copies taken under each list's lock.
std::vector<GlobalFirewallRule> GetGlobalPreRules();

// The user's post-rules in their order, none of them automatic; a copy taken
// under the list's lock.
std::vector<GlobalFirewallRule> GetGlobalPostRules();

}  // namespace corvatel
