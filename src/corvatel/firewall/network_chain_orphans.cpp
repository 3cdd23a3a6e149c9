// Chains of the panel's naming that no stored network owns: what a network
// delete cut short by a crash (or an older panel) leaves in the kernel; and
// mark block chains of a stored network that none of its clients needs.
// Only names the panel itself can make are ever touched: the prefix of
// their table, then text a network name can be (its letters, digits, "_"
// and "-"), 28 bytes at most.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/networks/client_marks.h"

namespace corvatel {

namespace {

constexpr size_t kLongestChainName = 28;
constexpr int kBlocks = static_cast<int>((kMaxClientMark - 1) / kMarkBlockSize + 1);

struct TableOfChains {
  IpFamily family;
  const char* table;
};
constexpr TableOfChains kTables[] = {
    {IpFamily::kIPv4, "filter"}, {IpFamily::kIPv4, "nat"}, {IpFamily::kIPv4, "mangle"}, {IpFamily::kIPv6, "mangle"}};

// "ZVM" followed by a block number and "_"; the length of that prefix, or 0.
size_t BlockPrefixLength(std::string_view chain) {
  if (!chain.starts_with("ZVM")) return 0;
  size_t end = 3;
  while (end < chain.size() && end < 5 && chain[end] >= '0' && chain[end] <= '9') ++end;
  if (end == 3 || end >= chain.size() || chain[end] != '_') return 0;
  const int block = std::stoi(std::string(chain.substr(3, end - 3)));
  if (block >= kBlocks || (end - 3 > 1 && chain[3] == '0')) return 0;
  return end + 1;
}

// The length of the panel's prefix of `chain` in `table`, or 0 when the
// panel never names a chain of that table so.
size_t PanelPrefixLength(std::string_view table, std::string_view chain) {
  if (table == "filter" && chain.starts_with(kFilterChainPrefix)) return kFilterChainPrefix.size();
  if (table == "nat" && (chain.starts_with(kNatChainPrefix) || chain.starts_with(kDNatChainPrefix))) {
    return kNatChainPrefix.size();
  }
  if (table != "mangle") return 0;
  if (chain.starts_with(kMangleChainPrefix)) return kMangleChainPrefix.size();
  return BlockPrefixLength(chain);
}

bool IsPanelChain(std::string_view table, std::string_view chain) {
  const size_t prefix = PanelPrefixLength(table, chain);
  return prefix > 0 && chain.size() <= kLongestChainName && IsLetterNum(chain.substr(prefix));
}

// Every chain name the networks of `known` own, in any table.
std::set<std::string> OwnedChains(const std::set<std::string>& known) {
  std::set<std::string> owned;
  for (const std::string& name : known) owned.merge(DerivedChainNames(name));
  return owned;
}

std::vector<std::string> Listing(IpFamily family, const std::string& table) {
  auto program = Host().Find(family == IpFamily::kIPv6 ? "ip6tables" : "iptables");
  if (!program) return {};
  return SplitString(Host().OutputOrEmpty(*program, {"-t", table, "-S"}), '\n');
}

}  // namespace

std::vector<OrphanChain> OrphanNetworkChains(const std::set<std::string>& knownNetworks) {
  const std::set<std::string> owned = OwnedChains(knownNetworks);
  std::vector<OrphanChain> orphans;
  for (const TableOfChains& t : kTables) {
    for (const std::string& line : Listing(t.family, t.table)) {
      if (!line.starts_with("-N ")) continue;
      const std::string chain = line.substr(3);
      if (IsPanelChain(t.table, chain) && !owned.contains(chain)) {
        orphans.push_back({t.family, t.table, chain});
      }
    }
  }
  return orphans;
}

std::vector<OrphanChain> UnneededMarkBlockChains(const std::map<std::string, Network>& networks,
                                                 const std::set<std::string>& unreadableNetworks) {
  std::map<std::string, const Network*> blockOwners;
  std::set<std::string> shared;
  for (const auto& [name, nw] : networks) {
    for (int block = 0; block < kBlocks; ++block) {
      if (!blockOwners.emplace(MarkBlockChain(name, block), &nw).second) shared.insert(MarkBlockChain(name, block));
    }
  }
  for (const std::string& name : unreadableNetworks) shared.merge(DerivedChainNames(name));
  for (const std::string& chain : shared) blockOwners.erase(chain);
  std::vector<OrphanChain> unneeded;
  for (const IpFamily family : {IpFamily::kIPv4, IpFamily::kIPv6}) {
    for (const std::string& line : Listing(family, "mangle")) {
      if (!line.starts_with("-N ")) continue;
      const std::string chain = line.substr(3);
      auto owner = blockOwners.find(chain);
      if (owner == blockOwners.end()) continue;
      const MarkBlockChains needed = MarkBlockChainsOf(*owner->second);
      const std::vector<std::string>& kept = family == IpFamily::kIPv6 ? needed.v6 : needed.v4;
      if (std::find(kept.begin(), kept.end(), chain) == kept.end()) unneeded.push_back({family, "mangle", chain});
    }
  }
  return unneeded;
}

Result<void> RemoveOrphanNetworkChains(const std::vector<OrphanChain>& orphans) {
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  for (const TableOfChains& t : kTables) {
    std::set<std::string> chains;
    for (const OrphanChain& o : orphans) {
      if (o.family == t.family && o.table == t.table) chains.insert(o.chain);
    }
    if (chains.empty()) continue;
    RuleBatch batch(t.family);
    // Every plain jump to one of them goes first ("-A FROM -j CHAIN", as
    // the panel hooks its chains and M reaches its blocks), then each is
    // emptied, and only then deleted: a block chain is still a target of
    // its M until M is flushed.
    for (const std::string& line : Listing(t.family, t.table)) {
      const std::vector<std::string> words = SplitString(line, ' ');
      if (words.size() == 4 && words[0] == "-A" && words[2] == "-j" && chains.contains(words[3])) {
        batch.Add({"-t", t.table, "-D", words[1], "-j", words[3]});
      }
    }
    for (const std::string& chain : chains) batch.Add({"-t", t.table, "-F", chain});
    for (const std::string& chain : chains) batch.Add({"-t", t.table, "-X", chain});
    steps.Note(batch.Apply(Refusals::kExpected));
  }
  return steps.Answer();
}

}  // namespace corvatel
