/*
 * Answers yes-or-no questions about the live host by running one listing command per question and
 * reading its text. A probe fetches its listing through SuccessfulListing, which folds every
 * failure into nullopt, and hands the text to a pure reader that works on words, so the readers
 * can be used on a stored listing without a host. iptables listings go through shellSplit because
 * comments may be quoted; ip and tc listings are cut at blanks. Some probes need no text and go by
 * the exit status alone. Nothing is cached between calls, so each answer holds only for the moment
 * it was taken.
 */
#include "corvatel/integrity/integrity_probes.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/record_file.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "corvatel/host/host.h"
#include "corvatel/host/live_network.h"

namespace corvatel {

namespace {

using Args = std::vector<std::string>;

// The standard output of a successful run of `program`; nullopt when it is
// missing, cannot start or exits non-zero.
std::optional<std::string> SuccessfulListing(const std::string& program, const Args& args) {
  auto output = Host().OutputOrError(program, args);
  // The error itself is dropped here, so callers cannot tell a missing program from a missing
  // chain. A successful run that prints nothing still yields an engaged, empty string.
  if (!output) return std::nullopt;
  return std::move(*output);
}

// The filter table is iptables's default; it is named only for the others.
Args InTable(const std::string& table, Args args) {
  // With table "mangle", {"-S", "X"} becomes {"-t", "mangle", "-S", "X"}.
  if (table != "filter") args.insert(args.begin(), {"-t", table});
  return args;
}

std::optional<std::string> ChainListing(const std::string& table, const std::string& chain) {
  return SuccessfulListing("iptables", InTable(table, {"-S", chain}));
}

// The words of every rule of `chain` in an `iptables -S` listing.
std::vector<std::vector<std::string>> RulesOf(std::string_view listing, std::string_view chain) {
  std::vector<std::vector<std::string>> rules;
  for (const std::string& line : SplitString(listing, '\n')) {
    std::vector<std::string> words = shellSplit(line);
    // Only appended rules count: the "-P" and "-N" lines that declare a chain are skipped. The
    // size test guards words[1] on blank or one-word lines.
    if (words.size() >= 2 && words[0] == "-A" && words[1] == chain) rules.push_back(std::move(words));
  }
  return rules;
}

// Whether `option` is followed by exactly `value` somewhere in `words`.
bool HasOption(const std::vector<std::string>& words, std::string_view option,
               std::string_view value) {
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty list; an option
  // standing last has no value and never matches.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option && words[i + 1] == value) return true;
  }
  return false;
}

// Option and value must be neighbours in one rule, so a comment of one rule is never paired with
// the option of another.
bool AnyRuleHasOption(std::string_view listing, std::string_view chain, std::string_view option,
                      std::string_view value) {
  auto rules = RulesOf(listing, chain);
  return std::any_of(rules.begin(), rules.end(),
                     [&](const auto& words) { return HasOption(words, option, value); });
}

// The words of each line of a listing.
std::vector<std::vector<std::string_view>> LinesOf(std::string_view listing) {
  // The words are views into `listing`, which must outlive the result.
  std::vector<std::vector<std::string_view>> lines;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    auto words = Fields(listing.substr(start, end - start));
    // Blank lines are dropped, so each returned line has at least one word; RouteListingHasDefault
    // relies on that when it calls front().
    if (!words.empty()) lines.push_back(std::move(words));
    start = end + 1;
  }
  return lines;
}

bool HasWordPair(const std::vector<std::string_view>& words, std::string_view key,
                 std::string_view value) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == key && words[i + 1] == value) return true;
  }
  return false;
}

}  // namespace

bool ListingHasComment(std::string_view listing, std::string_view chain, std::string_view comment) {
  return AnyRuleHasOption(listing, chain, "--comment", comment);
}

bool ListingHasJump(std::string_view listing, std::string_view chain, std::string_view target) {
  return AnyRuleHasOption(listing, chain, "-j", target);
}

bool RuleListingHas(std::string_view listing, std::string_view key, std::string_view value,
                    std::string_view table) {
  for (const auto& words : LinesOf(listing)) {
    if (HasWordPair(words, key, value) && HasWordPair(words, "lookup", table)) return true;
  }
  return false;
}

bool RouteListingHasDefault(std::string_view listing) {
  for (const auto& words : LinesOf(listing)) {
    if (words.front() == "default") return true;
  }
  return false;
}

bool QdiscListingHasHtbRoot(std::string_view listing) {
  for (const auto& words : LinesOf(listing)) {
    // Matches a line such as "qdisc htb 1: root refcnt 2"; "root" is searched for anywhere because
    // other words may stand before it.
    if (words.size() >= 4 && words[0] == "qdisc" && words[1] == "htb" && words[2] == "1:" &&
        std::find(words.begin(), words.end(), "root") != words.end()) {
      return true;
    }
  }
  return false;
}

// The id is compared as text, and tc prints class ids in hexadecimal: minor number 16 is listed as
// 1:10, so `classid` must be given that way.
bool ClassListingHas(std::string_view listing, std::string_view classid) {
  for (const auto& words : LinesOf(listing)) {
    if (words.size() >= 3 && words[0] == "class" && words[1] == "htb" && words[2] == classid) {
      return true;
    }
  }
  return false;
}

bool PolicyLineIs(std::string_view listing, std::string_view policy) {
  std::string_view header = listing.substr(0, listing.find('\n'));
  constexpr std::string_view kPolicy = "(policy ";
  size_t at = header.find(kPolicy);
  // A user-defined chain shows a reference count in place of a policy, so it answers false.
  if (at == std::string_view::npos) return false;
  std::string_view rest = header.substr(at + kPolicy.size());
  // The name ends at a blank or the closing bracket: "(policy DROP)" and "(policy DROP 0 packets"
  // both give DROP. The size test refuses a header cut off right after the name.
  return rest.substr(0, rest.find_first_of(" )")) == policy && rest.size() > policy.size();
}

bool iptablesChainExists(const std::string& table, const std::string& chain) {
  // The listing's text is unused; iptables exits non-zero for an unknown chain. "-n" keeps it from
  // looking up host names for the addresses.
  return SuccessfulListing("iptables", InTable(table, {"-L", chain, "-n"})).has_value();
}

bool iptablesRuleExistsByComment(const std::string& table, const std::string& chain,
                                 const std::string& comment) {
  auto listing = ChainListing(table, chain);
  return listing && ListingHasComment(*listing, chain, comment);
}

std::optional<std::string> iptablesRuleOptionByComment(const std::string& table, const std::string& chain,
                                                       const std::string& comment, const std::string& option) {
  auto listing = ChainListing(table, chain);
  if (!listing) return std::nullopt;
  for (const auto& words : RulesOf(*listing, chain)) {
    if (!HasOption(words, "--comment", comment)) continue;
    auto at = std::find(words.begin(), words.end(), option);
    // The first rule with the comment decides, even when it lacks the option; later rules with the
    // same comment are not consulted.
    return at == words.end() || at + 1 == words.end() ? "" : *(at + 1);
  }
  return std::nullopt;
}

std::optional<std::unordered_set<std::string>> iptablesChainComments(const std::string& table,
                                                                     const std::string& chain,
                                                                     const std::vector<std::string>& under) {
  auto listing = SuccessfulListing("iptables", InTable(table, {"-S"}));
  if (!listing) return std::nullopt;
  std::unordered_map<std::string, std::unordered_set<std::string>> commentsOf;
  // Registering the names first, with empty sets, makes the map double as the filter for the lines
  // below.
  for (const std::string& name : under) commentsOf[name];
  commentsOf[chain];
  std::unordered_set<std::string> jumped;
  for (const std::string& line : SplitString(*listing, '\n')) {
    // Only the rules of the chains asked after are split into words: the
    // table may hold tens of thousands of other rules.
    if (!line.starts_with("-A ")) continue;
    const std::string_view rest = std::string_view(line).substr(3);
    auto owner = commentsOf.find(std::string(rest.substr(0, rest.find(' '))));
    if (owner == commentsOf.end()) continue;
    const std::vector<std::string> words = shellSplit(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--comment") owner->second.insert(words[i + 1]);
      // Jumps are only collected here, since a lower chain's rules may be listed before the rule
      // that jumps to it. Only jumps from `chain` itself count, so deeper levels are not followed.
      // Built-in targets such as ACCEPT land here too, harmlessly, as only names in `under` are
      // looked up.
      if (words[i] == "-j" && owner->first == chain) jumped.insert(words[i + 1]);
    }
  }
  std::unordered_set<std::string> comments = std::move(commentsOf[chain]);
  for (const std::string& name : under) {
    // `chain` is passed over because its set was moved out above. A name repeated in `under` adds
    // nothing the second time.
    if (name != chain && jumped.contains(name)) comments.merge(commentsOf[name]);
  }
  return comments;
}

bool iptablesJumpExists(const std::string& table, const std::string& chain,
                        const std::string& target) {
  auto listing = ChainListing(table, chain);
  return listing && ListingHasJump(*listing, chain, target);
}

bool ipRuleExistsForSubnet(const std::string& subnet, const std::string& table) {
  auto listing = SuccessfulListing("ip", {"rule", "show"});
  return listing && RuleListingHas(*listing, "from", subnet, table);
}

bool ipRuleExistsForFwmark(const std::string& markHex, const std::string& table) {
  auto listing = SuccessfulListing("ip", {"rule", "show"});
  return listing && RuleListingHas(*listing, "fwmark", markHex, table);
}

bool ipRouteTableHasDefault(const std::string& table) {
  auto listing = SuccessfulListing("ip", {"route", "show", "table", table});
  return listing && RouteListingHasDefault(*listing);
}

bool tcQdiscExists(const std::string& dev) {
  auto listing = SuccessfulListing("tc", {"qdisc", "show", "dev", dev});
  return listing && QdiscListingHasHtbRoot(*listing);
}

bool tcClassExists(const std::string& dev, const std::string& classid) {
  auto listing = SuccessfulListing("tc", {"class", "show", "dev", dev});
  return listing && ClassListingHas(*listing, classid);
}

bool ipForwardEnabled() {
  auto text = ReadWholeFile("/proc/sys/net/ipv4/conf/all/forwarding");
  // The kernel ends the value with a newline, hence the trim.
  return text && TrimSpace(*text) == "1";
}

bool iptablesPolicyIs(const std::string& chain, const std::string& expectedPolicy) {
  auto listing = SuccessfulListing("iptables", {"-L", chain, "-n"});
  return listing && PolicyLineIs(*listing, expectedPolicy);
}

bool ipsetExists(const std::string& setName) {
  return SuccessfulListing("ipset", {"list", setName}).has_value();
}

bool ipsetMemberExists(const std::string& setName, const std::string& member) {
  // `ipset test` reports membership by its exit status; a set that does not exist also exits
  // non-zero and reads as no member.
  return SuccessfulListing("ipset", {"test", setName, member}).has_value();
}

bool interfaceIsUp(const std::string& name) {
  auto interfaces = GetLiveInterfaces();
  if (!interfaces) return false;
  return std::any_of(interfaces->begin(), interfaces->end(), [&](const LiveIfaceInfo& link) {
    // Flags are compared whole, so "LOWER_UP" alone does not count as "UP".
    return link.Name == name &&
           std::find(link.Flags.begin(), link.Flags.end(), "UP") != link.Flags.end();
  });
}

}  // namespace corvatel
