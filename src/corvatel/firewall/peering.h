// Peering between VPN networks, the isolation that peering opens, and the
// VPN-subnet set.
//
// Owns the peering list `SPeerings` (its file DataDir + "peering/config",
// guarded by its own read-write lock), the ipset "zov_vpn_nets" that holds
// every network's subnet so that one rule isolates all networks at once, and
// the IPv6 peering accepts between the WireGuard links of peered IPv6
// networks. The IPv4 peering, intra-network and isolation rules are written
// by the global rebuild (firewall.h) from a copy of the list.
//
// Lock order: the peering lock is taken before the network store's lock,
// never the other way round. Kernel changes run under HostStateMutex.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"

namespace corvatel {

inline constexpr std::string_view kVpnNetsIpset = "zov_vpn_nets";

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
  // with the empty list. A file that cannot be read or parsed leaves the
  // list empty.
  void Read();
  // Writes the list to its file: Ok, or why not (logged).
  Result<void> Write() const;
  bool ExistName(const std::string& name) const;
  // Checks the peering (name, networks of the store) and appends it to the
  // list and the file; refused with the first failed check's message,
  // could not save (kPeeringsNotSaved, the list as it was) when the file
  // could not be written. Delete likewise.
  Outcome Add(const NetworkPeering& peering);
  // Removes every peering of that name. A name that is in no peering is
  // refused ("Peering not found") without a hint: no form field is at fault.
  Outcome Delete(const std::string& name);
  // The full global rebuild, then the IPv6 peering accepts. Defined with
  // the global filter in firewall.cpp. Ok, or the first refused step.
  Result<void> Commit();

  // A copy of the list, in the order the peerings were added.
  std::vector<NetworkPeering> GetPeerings() const;

 private:
  Result<void> WriteLocked() const;  // caller holds Mu

  mutable std::shared_mutex Mu;
  std::vector<NetworkPeering> Peerings;  // guarded by Mu
};

inline constexpr const char* kPeeringsNotSaved = "Could not save the peerings";

// The list a peering file's content holds, as Read decodes it (Read then
// drops the peerings whose name could not reach a rule).
std::vector<NetworkPeering> DecodePeeringFile(const std::string& content);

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
// network of the store. Without the ipset tool, nothing. Ok, or the first
// line ipset refused.
Result<void> createVpnNetsIpset();
// Destroys the set (ipset refuses while a rule still refers to it).
void destroyVpnNetsIpset();
IpsetInfo GetIpsetInfo();

}  // namespace corvatel
