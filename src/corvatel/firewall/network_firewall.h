// The netfilter chains of each VPN network and their rules.
//
// Every network owns four chains: a filter chain hooked into FORWARD
// ("ZV_"), a source-NAT chain hooked into nat POSTROUTING ("ZVN_"), a
// destination-NAT chain hooked into nat PREROUTING ("ZVD_") and a mangle
// chain hooked into mangle FORWARD in iptables and ip6tables alike ("ZVM_"),
// whose clients' mark rules stand in sub-chains by mark block (below).
// A refill always rewrites all of them, each chain reading: the top rules of
// the network's own lists, the automatic rules derived from the network and
// its clients (comments "auto_..."), the custom rules. The chain names and
// the comments are an interface: the integrity checker probes them and the
// traffic counters read the byte counters of the mark rules.
//
// Nothing here keeps state. Every function works on the copy of a network
// it is given (or copies one out of the network store under its read lock)
// and changes the kernel under HostStateMutex. A refill goes to the kernel
// as one batch per table that declares each chain empty and fills it again,
// so a chain is never seen empty. Values from records enter a rule only
// once they passed their check; a rule with a value that fails is left out
// and logged at ERROR.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/traffic_mark.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/networks/networks.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

inline constexpr std::string_view kFilterChainPrefix = "ZV_";
inline constexpr std::string_view kNatChainPrefix = "ZVN_";
inline constexpr std::string_view kDNatChainPrefix = "ZVD_";
inline constexpr std::string_view kMangleChainPrefix = "ZVM_";

// The prefix followed by the name when both fit in 28 bytes, the longest
// chain name iptables takes; otherwise the prefix, the name's first
// (23 − prefix length) bytes, "_" and the first four hexadecimal digits of
// the MD5 digest of the whole name (28 bytes).
std::string ChainName(std::string_view prefix, std::string_view name);

// The clients' mark rules stand in sub-chains of M, one per block of 256
// marks (marks 1 to 256 in block 0, up to block 63 for mark 16383), each
// reached by a jump from M at the place of the clients' rules, between the
// top and the custom rules, blocks in order. MARK does not end a packet's
// walk: the packet passes the block's rules and returns to M, so it is
// marked as if the rules stood in M. The change of one client rewrites a
// chain of at most 512 rules per family, whatever the number of clients:
// iptables-nft reads, and the kernel commits, the whole chain it changes.
// A block's chain exists in a family while a client of the block has mark
// rules in that family; the client change that empties it removes it with
// M's jump to it.
inline constexpr int64_t kMarkBlockSize = 256;
// Marks 1 to the highest mark fill blocks 0 to 63.
inline constexpr int kMarkBlockCount = static_cast<int>((TrafficMark::kMax - 1) / kMarkBlockSize + 1);
// The block of a mark from 1 to kMaxClientMark; nullopt for any other.
std::optional<int> MarkBlockOf(const TrafficMark& mark);
// ChainName of "ZVM" + block + "_": the digits before the first "_" keep
// it apart from every network's M ("ZVM_") and from the other blocks.
std::string MarkBlockChain(std::string_view networkName, int block);
// The block chains that hold mark rules of `nw`'s clients, per family, in
// block order.
struct MarkBlockChains {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};
MarkBlockChains MarkBlockChainsOf(const Network& nw);

// The mark rules of clients whose record cannot be read (kept_mark_rules.cpp),
// as the host held them: the words after "-A CHAIN" in the block chain of
// `block`. ListHeldMarkRules finds, in one listing per family, the rules
// of `clients` in the block chains of `networks`; KeepMarkRules makes them
// the set that every refill of a network's chains (and MarkBlockChainsOf)
// puts back; KeptMarkRulesOf answers a network's.
struct KeptMarkRule {
  IpFamily family;
  int block;
  std::vector<std::string> words;
};
std::map<std::string, std::vector<KeptMarkRule>> ListHeldMarkRules(const std::set<std::string>& networks,
                                                                   const std::set<std::string>& clients);
void KeepMarkRules(std::map<std::string, std::vector<KeptMarkRule>> rules);
std::vector<KeptMarkRule> KeptMarkRulesOf(const std::string& network);
// The client marks (1 to kMaxClientMark) the rules of `kept` set, whatever
// the direction.
std::set<int64_t> MarksOf(const std::map<std::string, std::vector<KeptMarkRule>>& kept);

struct NetworkChains {
  std::string Filter;  // F
  std::string Nat;     // N
  std::string DNat;    // D
  std::string Mangle;  // M, in iptables and ip6tables
};
NetworkChains NetworkChainNames(std::string_view networkName);

// Every chain a network of this name may own: F, N, D, M and the mark
// block chains of all blocks. The names are cut and hashed with a 16-bit
// digest, so two network names can derive one chain; hosts hold chains of
// these names, so the scheme stays and such a pair is refused instead.
std::set<std::string> DerivedChainNames(std::string_view networkName);
// The first of `others` (not `networkName` itself) that derives a chain of
// DerivedChainNames(networkName); nullopt when none does.
std::optional<std::string> NetworkSharingChains(std::string_view networkName, const std::set<std::string>& others);

// The network's IPv4 subnet in network form ("10.0.0.0/24"); empty when
// `address` is no IPv4 prefix.
std::string NetworkSubnet(const Network& nw);
// The network's IPv6 prefix in network form ("fd42::/64"); empty when
// `address_ipv6` is no IPv6 prefix. A network whose IPv6 is off holds none
// (its edit empties it); a network whose record cannot be read has the one
// the host told, its switch unknown.
std::string NetworkPrefix6(const Network& nw);

// Where a network's traffic leaves the host, as its rules need it.
struct NetworkEgress {
  std::string UpstreamIP;         // U: the address source NAT writes
  std::string PublicIP;           // P: the address port forwards listen on
  bool WgUpstream = false;        // the upstream is a WireGuard tunnel
  std::string UpstreamInterface;  // that tunnel's link

  // Reads the egress choices of the host as they are now. An address the
  // host has none to resolve to (no public IPv4 address at all) is the one
  // the network's rules write now: they are left as they are.
  static NetworkEgress Of(const Network& nw);
  // The same from the egress choices read once for many networks.
  static NetworkEgress From(const Network& nw, UpstreamChoices& choices);
};

// The address the network's source NAT rule writes now, and the one its
// port forwards listen on (read from its chains); "" without such a rule.
// Where the host has no public IPv4 address to resolve the network's
// egress to, its rules keep these.
// What the chains held when KeepHeldNatAddresses last read them stands in
// for chains that hold nothing now.
std::string HeldSourceNatAddress(const std::string& network);
std::string HeldForwardAddress(const std::string& network);
// Reads the addresses the rules of `networks` hold, in one listing, before
// a rebuild empties their chains; a network whose chains hold none keeps
// what was read before (a start empties the chains before the global
// filter's rebuild reads them again), and a network not named is
// forgotten.
void KeepHeldNatAddresses(const std::map<std::string, Network>& networks);

// What logging of forwarded connections asks of the filter chains.
struct ConnectionLogging {
  bool Enabled = false;
  bool Incoming = false;            // incoming connections are logged too
  std::vector<std::string> States;  // conntrack states to match, in order
};

// The settings the panel runs with: off until the traffic-logging settings
// hand theirs in. Refills that run later follow the new settings.
ConnectionLogging CurrentConnectionLogging();
void SetConnectionLogging(ConnectionLogging logging);
// The settings the networks' LOG rules in the host's filter table show:
// on when a network logs its outgoing connections, incoming when one logs
// those too, and the states they match. What stands for settings that
// cannot be read; off when no rule is there or the listing fails.
ConnectionLogging ListedConnectionLogging();
// "-m conntrack --ctstate" and the current settings' states; nothing when
// none is selected. Global LOG rules carry it as the networks' do.
std::vector<std::string> ConnectionLoggingMatch();

// One refill of a network's chains: one batch per table, each starting with
// its chains declared empty.
struct NetworkChainRefill {
  RuleBatch Filter{IpFamily::kIPv4};
  RuleBatch Nat{IpFamily::kIPv4};  // source and destination NAT
  RuleBatch Mangle{IpFamily::kIPv4};
  RuleBatch Mangle6{IpFamily::kIPv6};

  // Ok, or the first line the kernel refused (every table is tried).
  Result<void> Apply() const;
};

// The refill of `nw`: top rules, automatic rules, custom rules, per chain.
NetworkChainRefill BuildNetworkChainRefill(const Network& nw, const NetworkEgress& egress,
                                           const ConnectionLogging& logging);

// Creates the four chains (and the IPv6 mangle chain) and appends their
// jumps to the built-in chains. A chain that exists stays as it is, but its
// jump is appended again: callers remove a network's chains first. Ok, or
// the first chain or jump the kernel refused.
Result<void> CreateNetworkChains(const std::string& name);
// Appends the built-in chains' jumps, as CreateNetworkChains places them, to
// the chains of the networks `names` whose record cannot be read: their
// chains are kept, but a flush of the built-in chains takes the jumps with
// it. `filterOnly`: FORWARD's jump of the filter table alone (the global
// filter's flush leaves the other tables). A chain the host does not hold
// gets no jump, quietly.
void HookKeptNetworkChains(const std::set<std::string>& names, bool filterOnly);
// Removes the network's policy and upstream routing (when the store still
// holds it), then its chains. Callers that delete a network call this while
// the network is still in the store. Answers nothing: every removal here
// may find its object gone already (a refusal is expected, not a failure),
// and a missing tool is logged.
void DeleteNetworkChains(const std::string& name);
// Flushes, unhooks and deletes the chains, the block chains with them
// (found in one listing of the mangle table per family); missing ones are
// passed over silently. One unhook removes one jump.
void deleteNetworkChainsOnly(const std::string& name);

// A chain of the panel's naming (a network's four chains or a mark block
// chain) that no network of `knownNetworks` owns: left by a network delete
// that a crash cut short. Only names the panel can make count: a table's
// own prefix ("ZV_" in filter, "ZVN_" and "ZVD_" in nat, "ZVM_" and the
// block prefixes in mangle of both families) followed by text a network
// name can be, 28 bytes in all; any other chain is not the panel's.
struct OrphanChain {
  IpFamily family;
  std::string table;
  std::string chain;
};
// Found in one listing per table and family.
std::vector<OrphanChain> OrphanNetworkChains(const std::set<std::string>& knownNetworks);
// The mark block chains of the networks of `networks` (with their clients)
// that no client of theirs needs in that family (MarkBlockChainsOf): what
// a client change cut short, or an older panel, left. Found in one listing
// of the mangle table per family. A block chain that another network
// derives too (one of `networks` or of `unreadableNetworks`) is never
// listed: it may hold that network's rules. RemoveOrphanNetworkChains
// removes them.
std::vector<OrphanChain> UnneededMarkBlockChains(const std::map<std::string, Network>& networks,
                                                 const std::set<std::string>& unreadableNetworks);
// Removes their plain jumps ("-A FROM -j CHAIN"), then empties and deletes
// them, under HostStateMutex. Ok, or the first batch that failed.
Result<void> RemoveOrphanNetworkChains(const std::vector<OrphanChain>& orphans);

// What the load and the global rebuild do to every network of `networks`
// (the store's copy). RemoveAllNetworkChains: as DeleteNetworkChains (with
// the routing) or deleteNetworkChainsOnly (without) does for each.
// CreateAllNetworkChains: as CreateNetworkChains does for each, then per
// `fill` nothing more, CommitNetworkChains, or CommitNetworkFirewall (whose
// routing is only set up: RemoveAllNetworkChains with the routing must have
// removed it just before); the jumps land in the map's order. The chains of all networks travel in one
// batch per table, so fifty networks cost a handful of restores, not a
// dozen per network. A removal batch that the kernel refuses (a chain or
// jump already gone) changed nothing and is redone network by network.
// RemoveAllNetworkChains answers nothing, as DeleteNetworkChains.
enum class NetworkChainsFill { kEmpty, kRules, kRulesAndRouting };
void RemoveAllNetworkChains(const std::map<std::string, Network>& networks, bool withRouting);
// The removal fails only quietly (what it removes may be gone); the
// creation answers Ok or the first rule the kernel refused.
Result<void> CreateAllNetworkChains(const std::map<std::string, Network>& networks, NetworkChainsFill fill);

// Refills the chains of `nw`; block chains that no client needs any more
// (found through M's jumps) are deleted in the same batch. Ok, or the first
// rule the kernel refused (the others are in).
Result<void> CommitNetworkChains(const Network& nw);
// CommitNetworkChains, then the network's WireGuard and OpenVPN policy
// routing and its upstream routing. Callers pass the network as the store
// holds it after their change. Ok, or the first refused rule or routing
// command (every step runs).
Result<void> CommitNetworkFirewall(const Network& nw);

// Brings the mark rules of one client of the network `networkName` in line
// with a change of that client alone and leaves every other rule where it
// stands: `before` is the client whose rules the chains hold (nullopt for a
// new client), `after` the client as the store now holds it (nullopt once
// it is deleted). The old rules leave their block's chain by their text and
// the new ones are appended to theirs (the clients' rules match disjoint
// addresses, so their order among one another is free); one batch per
// family, and rules that stay the same are not touched. When the new rules'
// block has no chain yet (no other client of the block has rules in that
// family), when the kernel refuses the batch, or when a port forward names
// the client, the network's chains are refilled whole instead. Only a
// removal by text can be refused by chains that are not what the store says
// (changed behind the panel's back); an append is not, and such drift is
// left to the integrity audit. The store must already hold the change. Ok,
// or the first rule the kernel refused.
Result<void> CommitClientMarkRules(const std::string& networkName, const std::optional<Client>& before,
                                   const std::optional<Client>& after);

// The automatic rules of one chain, applied on their own (appended behind
// what the chain holds).
Result<void> commitFilterRules(const std::string& chain, const Network& nw);
Result<void> commitNatRules(const std::string& chain, const Network& nw);
Result<void> commitDNatRules(const std::string& chain, const Network& nw);
Result<void> commitMangleRules(const std::string& chain, const Network& nw);

// The rules of one table as a refill writes them, for the API: "filter",
// "nat", "dnat" or "mangle"; any other type gives no rows. Derived rows
// have `Auto` set.
std::vector<NetworkFirewallRule> GetNetworkFirewallRules(const Network& nw,
                                                         std::string_view ruleType);
// The same with the egress and logging settings given.
std::vector<NetworkFirewallRule> GetNetworkFirewallRules(const Network& nw,
                                                         std::string_view ruleType,
                                                         const NetworkEgress& egress,
                                                         const ConnectionLogging& logging);

// Whether a rule of the network's own list of `ruleType` can be written to
// the kernel as it is: done when it can, else the refusal, about the
// rule's field at fault. A refill leaves out the rules this refuses.
Outcome ValidateNetworkFirewallRule(std::string_view ruleType, const NetworkFirewallRule& r);

// The rule as a list of `ruleType` stores it: the fields its kind writes to
// the kernel, which ValidateNetworkFirewallRule checks, with every other
// field emptied and the action of a NAT, DNAT or mangle rule its kind's own
// ("SNAT", "DNAT", "MARK"). Nothing is stored that no check has seen.
NetworkFirewallRule StoredNetworkFirewallRule(std::string_view ruleType, const NetworkFirewallRule& r);

}  // namespace corvatel
