// Peering between VPN networks, the isolation that peering opens, and the
// VPN-subnet set.
//
// Owns the peering list `SPeerings` (its file DataDir + "peering/config",
// guarded by its own read-write lock), and the ipsets "zov_vpn_nets" and
// "zov_vpn_nets6" that hold every network's subnet and IPv6 prefix so that
// one rule per family isolates all networks at once. The peering,
// intra-network and isolation rules of both families are written by the
// global rebuild (firewall.h, ipv6_isolation.h) from a copy of the list.
//
// A peering file that is there but cannot be read is kept: the list stays
// empty, every change of it is refused with a conflict naming the file, and
// the peering accepts the kernel holds stay in force (KeepPeeringAccepts)
// until the file is mended or restored and read again.
//
// Lock order: the peering lock is taken before the network store's lock,
// never the other way round. Kernel changes run under HostStateMutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"

namespace corvatel {

inline constexpr std::string_view kVpnNetsIpset = "zov_vpn_nets";
// The same for the networks' IPv6 prefixes (ipv6_isolation.h).
inline constexpr std::string_view kVpnNetsIpset6 = "zov_vpn_nets6";

struct NetworkPeering {
  std::string Name;      // letters, digits, "-", "_"; unique
  std::string NetworkA;  // traffic from A to B is let through
  std::string NetworkB;
  bool Bidirectional = false;  // also from B to A

  static const RecordFields<NetworkPeering>& Fields();
};

class PeeringConfig {
 public:
  PeeringConfig() = default;
  PeeringConfig(const PeeringConfig&) = delete;
  PeeringConfig& operator=(const PeeringConfig&) = delete;

  // Empties the list and loads it from its file; a missing file is written
  // with the empty list. A file that cannot be read (not JSON, not the
  // list's shape, a folder, a dangling link) leaves the list empty and is
  // noted (Unreadable), with an ERROR line naming it.
  void Read();
  // Why the file could not be read at the last Read, naming it; nullopt
  // when it was read (or absent).
  std::optional<std::string> Unreadable() const;
  // Writes the list to its file: Ok, or why not (logged).
  Result<void> Write() const;
  bool ExistName(const std::string& name) const;
  // Checks the peering (name, networks of the store) and appends it to the
  // list and the file; refused with the first failed check's message,
  // a conflict naming the file while it cannot be read, could not save
  // (kPeeringsNotSaved, the list as it was) when the file could not be
  // written. Delete likewise.
  Outcome Add(const NetworkPeering& peering);
  // Removes every peering of that name. A name that is in no peering is
  // refused ("Peering not found") without a hint: no form field is at fault.
  Outcome Delete(const std::string& name);
  // The full global rebuild, which writes the peering accepts of both
  // families; while the file cannot be read, the accepts the kernel holds
  // are kept. Defined with the global filter in firewall.cpp. Ok, or the
  // first refused step.
  Result<void> Commit();

  // A copy of the list, in the order the peerings were added.
  std::vector<NetworkPeering> GetPeerings() const;

 private:
  Result<void> WriteLocked() const;  // caller holds Mu
  // The refusal of a change while the file cannot be read; done otherwise.
  Outcome UnlessUnreadableLocked() const;  // caller holds Mu

  mutable std::shared_mutex Mu;
  std::vector<NetworkPeering> Peerings;  // guarded by Mu
  std::optional<std::string> UnreadableFile;  // guarded by Mu
};

inline constexpr const char* kPeeringsNotSaved = "Could not save the peerings";

// The peering file as its reader decodes it: one key, "peerings".
struct PeeringFile {
  std::vector<NetworkPeering> Peerings;

  static const RecordFields<PeeringFile>& Fields();
};

// The list a peering file's content holds, as Read decodes it (Read then
// drops the peerings whose name could not reach a rule).
std::vector<NetworkPeering> DecodePeeringFile(const std::string& content);

// While the peering file cannot be read, the IPv4 peering accepts
// ("auto_peering_...") the host holds in FORWARD are taken before the
// start's flush and written again by every rebuild in their place
// (commitGlobalPeeringRules); with a file that was read, none are kept.
// Each is kept for the two networks (read, or held unreadable) whose subnets
// it joins at the start, and only while both stand there: one that joins a
// subnet no network holds is not kept, and a network's delete takes its
// kept accepts with it, so a new network on that subnet is never peered by
// them. A listing that fails keeps nothing: the audit names the file either
// way.
void KeepPeeringAccepts();

// Why the peering file cannot be read as the list, naming it; nullopt when
// it is absent or the list. Read from the disk now (the audit's view).
std::optional<std::string> PeeringFileProblem();

// The checks of Add on the peering's own values, against `peerings` (the
// list it joins): done, or the first refusal. Add also looks its networks
// up in the network store.
Outcome CheckNewPeering(const NetworkPeering& peering, const std::vector<NetworkPeering>& peerings);

extern PeeringConfig SPeerings;

// The view of the VPN-subnet set for the API; built on request.
struct IpsetInfo {
  bool Available = false;  // the ipset tool is installed
  std::string Name{kVpnNetsIpset};
  std::vector<std::string> Members;
  int64_t Size = 0;
  std::string Output;  // the listing, trimmed

  static const RecordFields<IpsetInfo>& Fields();
};

// Creates the set when missing and refills it with the subnet of every
// network of the store, and the IPv6 set with their IPv6 prefixes, in one
// batch. Without the ipset tool, nothing. Ok, or the first line ipset
// refused.
Result<void> createVpnNetsIpset();
// Destroys the set (ipset refuses while a rule still refers to it). The
// IPv6 set stays: the rule that refers to it is in the panel's own chain,
// which no start flushes, and every refill swaps its members.
void destroyVpnNetsIpset();
IpsetInfo GetIpsetInfo();

}  // namespace corvatel
