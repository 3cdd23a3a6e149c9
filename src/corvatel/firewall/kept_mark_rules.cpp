// The mark rules of clients whose record cannot be read. The chains of a
// network are refilled from its records, which no longer name such a
// client; its rules, as the host held them when the store was read, go
// back into their block chains with every refill, so a damaged record
// cuts neither the client's shaping nor its traffic counters.
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "corvatel/firewall/client_mark_comments.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/client_marks.h"

namespace corvatel {

namespace {

std::mutex kept_mu;
std::map<std::string, std::vector<KeptMarkRule>> kept_rules;  // by network; guarded by kept_mu

// The comment of a listed rule ("-m comment --comment TEXT"), "" without.
std::string_view ListedComment(const std::vector<std::string_view>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--comment") return words[i + 1];
  }
  return "";
}

bool IsHeldClientsRule(std::string_view comment, IpFamily family, const std::set<std::string>& clients) {
  const std::optional<ClientMarkOwner> owner = ParseClientMarkComment(comment, family);
  return owner && clients.contains(owner->Client);
}

}  // namespace

std::map<std::string, std::vector<KeptMarkRule>> ListHeldMarkRules(const std::set<std::string>& networks,
                                                                   const std::set<std::string>& clients) {
  std::map<std::string, std::vector<KeptMarkRule>> found;
  if (clients.empty()) return found;
  for (IpFamily family : {IpFamily::kIPv4, IpFamily::kIPv6}) {
    auto program = Host().Find(family == IpFamily::kIPv6 ? "ip6tables" : "iptables");
    if (!program) continue;
    const std::string listing = Host().OutputOrEmpty(*program, {"-t", "mangle", "-S"});
    const std::vector<std::string> lines = SplitString(listing, '\n');
    for (const std::string& network : networks) {
      for (int block = 0; block < kMarkBlockCount; ++block) {
        const std::string head = "-A " + MarkBlockChain(network, block) + " ";
        for (const std::string& line : lines) {
          if (!line.starts_with(head)) continue;
          const std::vector<std::string_view> words = Fields(std::string_view(line).substr(head.size()));
          if (!IsHeldClientsRule(ListedComment(words), family, clients)) continue;
          found[network].push_back({family, block, std::vector<std::string>(words.begin(), words.end())});
        }
      }
    }
  }
  return found;
}

void KeepMarkRules(std::map<std::string, std::vector<KeptMarkRule>> rules) {
  std::lock_guard lock(kept_mu);
  kept_rules = std::move(rules);
}

std::vector<KeptMarkRule> KeptMarkRulesOf(const std::string& network) {
  std::lock_guard lock(kept_mu);
  auto found = kept_rules.find(network);
  return found == kept_rules.end() ? std::vector<KeptMarkRule>{} : found->second;
}

std::set<int64_t> MarksOf(const std::map<std::string, std::vector<KeptMarkRule>>& kept) {
  std::set<int64_t> marks;
  for (const auto& [network, rules] : kept) {
    for (const KeptMarkRule& rule : rules) {
      // "-j MARK --set-xmark 0x8005/0xffffffff", as the listing spells it.
      for (size_t i = 0; i + 1 < rule.words.size(); ++i) {
        if (rule.words[i] != "--set-xmark" && rule.words[i] != "--set-mark") continue;
        const std::string value = rule.words[i + 1].substr(0, rule.words[i + 1].find('/'));
        char* end = nullptr;
        const int64_t packetMark = std::strtoll(value.c_str(), &end, 0);
        if (end == value.c_str() || *end != '\0') continue;
        // The direction offsets are multiples of 0x4000, above every mark.
        if (const int64_t mark = packetMark & kMaxClientMark; mark > 0) marks.insert(mark);
      }
    }
  }
  return marks;
}

}  // namespace corvatel
