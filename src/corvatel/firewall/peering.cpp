/*
 * Keeps the peering list in memory and in its record file, and loads the kernel's ipsets with the
 * networks' subnets. Read fills the list; Add and Delete then change it in memory, write the whole
 * list out and restore the earlier list if the write fails. They touch no firewall rule, so a
 * change reaches the kernel only through a separate commit. The ipset functions share nothing with
 * the list: they gather subnets from the network store and hand them to ipset as one batch under
 * HostStateMutex.
 */
#include "corvatel/firewall/peering.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_off_host.h"

namespace corvatel {

PeeringConfig SPeerings;

namespace {

std::filesystem::path PeeringConfigFile() { return Config.DataDir + "peering/config"; }

// A peering's name becomes part of rule comments; one that is not made of
// letters, digits, "-" and "_" never reaches a rule.
void DropUnsafePeerings(std::vector<NetworkPeering>& peerings) {
  std::erase_if(peerings, [](const NetworkPeering& peering) {
    if (IsLetterNum(peering.Name)) return false;
    LogERROR(
        "Peering configuration: a peering's name is not made of letters, digits, '-' "
        "and '_'; the peering is dropped");
    return true;
  });
}

// The subnets of one family of the networks on the host, those whose
// record cannot be read included (as far as the host told them).
std::vector<std::string> NetworkSubnets(std::string (*subnetOf)(const Network&)) {
  // The callback copies the subnet strings out, so the result no longer depends on the store's map
  // once WithNetworks returns.
  std::vector<std::string> subnets = SNetworks.WithNetworks([&](const std::map<std::string, Network>& networks) {
    std::vector<std::string> found;
    for (const auto& [name, nw] : networks) {
      if (!OnHost(name)) continue;
      if (std::string subnet = subnetOf(nw); !subnet.empty()) found.push_back(subnet);
    }
    return found;
  });
  // Placeholders skip the OnHost test. Each is wrapped in a Network with an empty second part so
  // that the same subnetOf can read it.
  for (const auto& [name, held] : SNetworks.Unreadable().networkPlaceholders) {
    if (std::string subnet = subnetOf(Network{held, {}}); !subnet.empty()) subnets.push_back(subnet);
  }
  return subnets;
}

// The refill swaps a complete set in for the old one (named as the set
// with "_next"), so the isolation rule never meets an empty or half-filled
// set. `type`: the set's type and options ("hash:net", IPv4's by default).
void AddSetRefill(IpsetBatch& batch, const std::string& set, const std::vector<std::string>& type,
                  const std::vector<std::string>& subnets) {
  const std::string next = set + "_next";
  // For the IPv6 set this gives "create zov_vpn_nets6_next hash:net family inet6 -exist"; with
  // -exist, a set already there with the same options is no error.
  auto create = [&](const std::string& name) {
    std::vector<std::string> words = {"create", name};
    words.insert(words.end(), type.begin(), type.end());
    words.push_back("-exist");
    batch.Add(std::move(words));
  };
  create(next);
  // A "_next" set left over from a batch that stopped early would pass the create with its old
  // entries, so it is emptied first.
  batch.Add({"flush", next});
  // Two networks may give the same subnet; without -exist the second add would be refused.
  for (const auto& subnet : subnets) batch.Add({"add", next, subnet, "-exist"});
  // swap needs both sets to exist, and on a first run the live one does not yet.
  create(set);
  batch.Add({"swap", next, set});
  // After the swap this name holds the old members, which nothing needs any more.
  batch.Add({"destroy", next});
}

}  // namespace

// The strings are the keys in the stored file, so changing one breaks the match with files already
// written. The table is built on the first call and shared afterwards.
const RecordFields<NetworkPeering>& NetworkPeering::Fields() {
  static const RecordFields<NetworkPeering> fields = {
      Field("name", &NetworkPeering::Name),
      Field("network_a", &NetworkPeering::NetworkA),
      Field("network_b", &NetworkPeering::NetworkB),
      Field("bidirectional", &NetworkPeering::Bidirectional),
  };
  return fields;
}

const RecordFields<IpsetInfo>& IpsetInfo::Fields() {
  static const RecordFields<IpsetInfo> fields = {
      Field("available", &IpsetInfo::Available), Field("name", &IpsetInfo::Name),
      Field("members", &IpsetInfo::Members),     Field("size", &IpsetInfo::Size),
      Field("output", &IpsetInfo::Output),
  };
  return fields;
}

// --- The peering list ---

void PeeringConfig::Read() {
  // Held exclusively through the file read, so no caller sees the list in its cleared state.
  std::unique_lock lock(Mu);
  Peerings.clear();
  UnreadableFile.reset();
  // Decoding goes into a local, so a file that fails halfway leaves no partial list behind.
  PeeringFile decoded;
  const RecordFileRead read = ReadRecordFileChecked(PeeringConfigFile(), decoded);
  if (read.Absent()) {
    // The empty list needs no file to be read back; the failure is logged.
    (void)WriteLocked();
    return;
  }
  if (read.Unreadable()) {
    LogERROR("Error reading peering configuration file");
    LogERROR(read.problem + ": no peering is changed, and the peering accepts the host holds are kept");
    // From here Add and Delete are refused until a later Read resets this.
    UnreadableFile = read.problem;
    return;
  }
  Peerings = std::move(decoded.Peerings);
  // Only the list in memory loses these entries; the file keeps them until the next successful
  // write replaces it.
  DropUnsafePeerings(Peerings);
}

std::optional<std::string> PeeringConfig::Unreadable() const {
  std::shared_lock lock(Mu);
  return UnreadableFile;
}

const RecordFields<PeeringFile>& PeeringFile::Fields() {
  static const RecordFields<PeeringFile> fields = {
      Field("peerings", &PeeringFile::Peerings),
  };
  return fields;
}

std::optional<std::string> PeeringFileProblem() { return UnreadableRecordProblem<PeeringFile>(PeeringConfigFile()); }

Outcome PeeringConfig::UnlessUnreadableLocked() const {
  return UnreadableFile ? KeptUnreadable(*UnreadableFile) : Outcome::Done();
}

// A decoding failure is not reported: the caller gets whatever the record holds by then.
std::vector<NetworkPeering> DecodePeeringFile(const std::string& content) {
  PeeringFile decoded;
  (void)DecodeRecordOver(content, decoded);
  return std::move(decoded.Peerings);
}

// The order of the checks decides which message and form field the user sees: with both networks
// empty, the hint is "network_a". Names are compared exactly, so "Lab" and "lab" are different
// peerings, and two peerings of different names may join the same pair of networks.
Outcome CheckNewPeering(const NetworkPeering& peering, const std::vector<NetworkPeering>& peerings) {
  if (peering.Name.empty()) return Outcome::Refused("Name is required", "name");
  if (!IsLetterNum(peering.Name)) {
    return Outcome::Refused("Name must contain only letters, numbers, hyphens and underscores", "name");
  }
  for (const auto& existing : peerings) {
    if (existing.Name == peering.Name) return Outcome::Refused("Peering with this name already exists", "name");
  }
  if (peering.NetworkA.empty() || peering.NetworkB.empty()) {
    return Outcome::Refused("Both networks must be specified", peering.NetworkA.empty() ? "network_a" : "network_b");
  }
  if (peering.NetworkA == peering.NetworkB) return Outcome::Refused("Cannot peer a network with itself", "network_b");
  return Outcome::Done();
}

Result<void> PeeringConfig::Write() const {
  std::shared_lock lock(Mu);
  return WriteLocked();
}

// Add, Delete and Read call this instead of Write because they already hold Mu, and a shared_mutex
// cannot be locked again by the thread that owns it.
Result<void> PeeringConfig::WriteLocked() const {
  auto written = WriteRecordFileOverReadable(PeeringConfigFile(), PeeringFile{Peerings}, kModePublic);
  if (!written) {
    LogERROR(written.error().message);
    return written.error();
  }
  return Ok();
}

// The answer can be outdated once the lock is released, so Add repeats the check under its own
// lock.
bool PeeringConfig::ExistName(const std::string& name) const {
  std::shared_lock lock(Mu);
  return std::any_of(Peerings.begin(), Peerings.end(),
                     [&](const NetworkPeering& peering) { return peering.Name == name; });
}

Outcome PeeringConfig::Add(const NetworkPeering& peering) {
  // The name check and the append happen under one lock, so two requests
  // cannot both add the same name.
  std::unique_lock lock(Mu);
  if (Outcome kept = UnlessUnreadableLocked(); !kept.IsDone()) return kept;
  if (Outcome checked = CheckNewPeering(peering, Peerings); !checked.IsDone()) return checked;
  // The field is the first network the store lacks.
  const char* missing = SNetworks.WithNetworks([&](const std::map<std::string, Network>& networks) -> const char* {
    if (!networks.contains(peering.NetworkA)) return "network_a";
    if (!networks.contains(peering.NetworkB)) return "network_b";
    return nullptr;
  });
  if (missing != nullptr) return Outcome::Refused("One or both networks not found", missing);
  // Appended before the write because WriteLocked saves the list as it stands. Under the exclusive
  // lock the new entry is still the last one, so pop_back undoes exactly this step.
  Peerings.push_back(peering);
  if (!WriteLocked()) {
    Peerings.pop_back();
    return WriteFailed<PeeringFile>(PeeringConfigFile(), kPeeringsNotSaved);
  }
  return Outcome::Done();
}

Outcome PeeringConfig::Delete(const std::string& name) {
  std::unique_lock lock(Mu);
  if (Outcome kept = UnlessUnreadableLocked(); !kept.IsDone()) return kept;
  // A full copy, since the erase may take several entries from different places and a failed write
  // must restore their order too.
  std::vector<NetworkPeering> before = Peerings;
  auto removed = std::erase_if(Peerings, [&](const NetworkPeering& p) { return p.Name == name; });
  if (removed == 0) return Outcome::Refused("Peering not found");
  if (!WriteLocked()) {
    Peerings = std::move(before);
    return WriteFailed<PeeringFile>(PeeringConfigFile(), kPeeringsNotSaved);
  }
  return Outcome::Done();
}

std::vector<NetworkPeering> PeeringConfig::GetPeerings() const {
  std::shared_lock lock(Mu);
  return Peerings;
}

// --- The VPN-subnet set ---

Result<void> createVpnNetsIpset() {
  if (!Host().ipsetAvailable()) return Ok();
  // Both lists are gathered before HostStateMutex is taken, which keeps this function's hold on it
  // to the batch alone.
  const std::vector<std::string> subnets = NetworkSubnets(NetworkSubnet);
  const std::vector<std::string> prefixes = NetworkSubnets(NetworkPrefix6);
  const std::string set(kVpnNetsIpset);
  const std::string set6(kVpnNetsIpset6);
  IpsetBatch batch;
  AddSetRefill(batch, set, {"hash:net"}, subnets);
  AddSetRefill(batch, set6, {"hash:net", "family", "inet6"}, prefixes);
  // Declared outside the block so that the result outlives the lock and the logging happens after
  // its release.
  Result<void> applied = Ok();
  {
    std::lock_guard lock(HostStateMutex());
    applied = batch.Apply();
  }
  if (!applied) return applied;
  // Counts the subnets gathered, so a duplicate counts twice although the set holds it once.
  LogINFO("ipset " + set + " updated: " + std::to_string(subnets.size()) + " subnets");
  LogINFO("ipset " + set6 + " updated: " + std::to_string(prefixes.size()) + " subnets");
  return Ok();
}

void destroyVpnNetsIpset() {
  if (!Host().ipsetAvailable()) return;
  std::lock_guard lock(HostStateMutex());
  // A first start has no set yet: that is no failure worth a log line.
  if (!Host().OutputOrError("ipset", {"list", "-n", std::string(kVpnNetsIpset)})) return;
  (void)Host().ipsetExec({"destroy", std::string(kVpnNetsIpset)});
}

// Without the tool the defaults are returned: not available, no members, size 0. Only the IPv4 set
// is shown.
IpsetInfo GetIpsetInfo() {
  IpsetInfo info;
  auto ipset = Host().Find("ipset");
  if (!ipset) return info;
  info.Available = true;
  // Both outputs together: a missing set shows ipset's own words and no
  // "Members:" line, so no members.
  info.Output = std::string(TrimSpace(Host().TranscriptOf(
      *ipset, {"list", std::string(kVpnNetsIpset)}, std::chrono::seconds(30))));
  bool members = false;
  for (const std::string& raw : SplitString(info.Output, '\n')) {
    std::string_view line = TrimSpace(raw);
    // Tested before the flag is set below, so the "Members:" line itself is not taken as a member.
    // With two entries listed after it, Members gets two lines and Size becomes 2.
    if (members && !line.empty()) info.Members.emplace_back(line);
    if (line == "Members:") members = true;
  }
  info.Size = static_cast<int64_t>(info.Members.size());
  return info;
}

}  // namespace corvatel
