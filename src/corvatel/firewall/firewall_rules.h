// The host's own filter rules: one rule (`FirewallRuleFilter`), its checks,
// the operations that add, edit, delete and move rules in the two stored
// lists of `FRules` (firewall.h), the display list of the pre side, and the
// builder that turns one rule into one iptables command.
//
// The list operations change the lists and the rule file under `FRules.mu`
// and never touch the kernel: the rules reach it at the next global rebuild.
// The builder refuses any rule whose values are not in their checked form,
// so that nothing from a record is ever split into several arguments or
// handed to iptables in a form it would read differently (a port "022" is
// octal to iptables).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "corvatel/host/netfilter_batch.h"

namespace corvatel {

// The rule that keeps the console reachable; pre-rules whose name begins
// with kSystemRulePrefix are system rules and cannot be edited, deleted or
// moved.
inline constexpr std::string_view kSystemRuleName = "system_CORVATEL";
inline constexpr std::string_view kSystemRulePrefix = "system_";

// The panel's own rules carry comments of this prefix, and the rules of a
// list that cannot be read are kept by it (the user's) or not (the
// panel's, rebuilt): a new user rule, global or of a network, of such a
// name is refused ("name"). Rules stored so before load and stay the
// user's.
inline constexpr std::string_view kPanelRulePrefix = "auto_";
Outcome CheckNewRuleName(std::string_view name);

// One global rule. Every field is text; the JSON keys are also the form keys.
struct FirewallRuleFilter {
  std::string Name;       // letters, digits, "-", "_"; the rule's comment
  std::string Chain;      // "INPUT", "FORWARD" or "OUTPUT"
  std::string Action;     // "ACCEPT", "DROP" or "LOG"
  std::string Protocol;   // "ICMP", "TCP", "UDP" or "ANY"
  std::string Sip;        // IPv4 address or CIDR, "!" in front negates
  std::string Dip;        // same form
  std::string Sport;      // "0" for any
  std::string Dport;      // "0" for any
  std::string LogPrefix;  // LOG rules only

  static const RecordFields<FirewallRuleFilter>& Fields();

  // Checks the rule and puts it into its stored form (any address becomes
  // "0.0.0.0/0", an empty port becomes "0", a port is written in plain
  // decimal). Done when valid, else the refusal of the first failed check,
  // about the rule's own field (JSON key).
  Outcome CheckFilterRule();
  // The same check: "" when valid, else the message of its refusal.
  std::string validateFilterRule();
  // The check of a global rule (the list operations and a restore):
  // CheckFilterRule, and the log prefix whatever the action.
  Outcome CheckGlobalRule();

  // List operations on FRules; each is done and has written the rule file,
  // or is refused (a rule that is not there included), or could not save
  // (the lists then stay as they were).
  Outcome AddPre();
  Outcome AddPost();
  Outcome DeletePre();  // only Name is used
  Outcome DeletePost();
  Outcome EditPre(const std::string& oldName);
  Outcome EditPost(const std::string& oldName);

  // Runs the rule's iptables command: inserted at the head of its chain when
  // `top`, appended otherwise. A rule the builder refuses is logged at ERROR
  // and not run; Ok, or that refusal or what iptables answered.
  Result<void> CommitAdd(bool top) const;
  // The same command with "-D", which removes such a rule.
  Result<void> CommitDelete() const;

  // The iptables arguments for `command` ("-A", "-I" or "-D"), or why the
  // rule cannot be written. The chain may also be a network's own chain.
  Result<std::vector<std::string>> CommandArgs(std::string_view command) const;
  // Adds the rule's command to `batch`; false (logged at ERROR) when the
  // builder refuses the rule.
  bool AddToBatch(RuleBatch& batch, bool top) const;
};

// Swap a rule with its neighbour (direction "up" or "down"); system rules
// are stepped over in the pre-rules. As the list operations above.
Outcome MovePre(const std::string& name, const std::string& direction);
Outcome MovePost(const std::string& name, const std::string& direction);

// One row of the display list of the pre side.
struct GlobalFirewallRule {
  std::string Name;
  std::string Chain;
  std::string Action;
  std::string Protocol;
  std::string Sip;
  std::string Dip;
  std::string Sport;
  std::string Dport;
  std::string LogPrefix;
  bool Auto = false;  // a system rule or a rule the panel derives

  static const RecordFields<GlobalFirewallRule>& Fields();
};

// The words of an iptables command put together from its parts, for rules
// with optional pieces (a conntrack match, a device).
std::vector<std::string> RuleWords(std::initializer_list<std::vector<std::string>> parts);

// "-m comment --comment NAME": the panel finds its rules again by the name.
std::vector<std::string> CommentWords(const std::string& name);

// Whether the rule is one of the panel's own system rules.
bool IsSystemRule(const FirewallRuleFilter& rule);

// DataDir + "firewall/rules".
std::filesystem::path FirewallRulesFile();

// The rules file as its reader decodes it: the older layout kept the
// pre-rules under `filter`.
struct RulesFile {
  std::vector<FirewallRuleFilter> PreFilter;
  std::vector<FirewallRuleFilter> PostFilter;
  std::vector<FirewallRuleFilter> Filter;

  static const RecordFields<RulesFile>& Fields();
};

// The two lists of a rules file.
struct RuleLists {
  std::vector<FirewallRuleFilter> PreFilter;
  std::vector<FirewallRuleFilter> PostFilter;
  bool FromOlderKey = false;  // the pre-rules came from `filter`
};

// The lists a rules file's content holds, as FirewallRules::Read takes them
// (the pre-rules from the older key `filter` when `pre_filter` is empty);
// nullopt when the content is not a JSON object, which Read leaves alone.
std::optional<RuleLists> DecodeRulesFile(const std::string& content);

// Why the rules file cannot be read as the two lists (older key included),
// naming it; nullopt when it is absent or the lists. Read from the disk now
// (the audit's view).
std::optional<std::string> RulesFileProblem();

// Every rule of `lists` as an add takes it: it passes CheckFilterRule and
// its name is no other rule's. The system rules are passed over: the start
// puts its own in their place. Done, or the first refusal, its message led by the rule's list and
// index ("post_filter[2]: ...").
Outcome CheckRuleLists(RuleLists lists);

// The two stored rule lists. The system rule stands first in PreFilter.
struct FirewallRules {
  std::mutex mu;
  std::vector<FirewallRuleFilter> PreFilter;   // guarded by mu
  std::vector<FirewallRuleFilter> PostFilter;  // guarded by mu

  static const RecordFields<FirewallRules>& Fields();

  // While the rules file cannot be read: why (naming it), and the rules of
  // the lists as the host held them before the start's flush, as iptables
  // words, which every rebuild puts back in their place.
  std::optional<std::string> UnreadableFile;       // guarded by mu
  std::vector<std::vector<std::string>> KeptPre;   // guarded by mu
  std::vector<std::vector<std::string>> KeptPost;  // guarded by mu

  // Loads both lists, taking the pre-rules from the older key `filter` when
  // `pre_filter` is empty, and writes the file back. A missing file is
  // written with empty lists. A file that cannot be read (not JSON, not the
  // lists' shape, a folder, a dangling link) leaves both lists empty and the
  // file as it is; it is noted in UnreadableFile, with an ERROR line, and
  // every list change is refused with a conflict naming it.
  void Read();
  // Before the start's flush: while the file cannot be read, takes the
  // rules of INPUT, FORWARD and OUTPUT whose comment is no system or
  // derived rule's, each a pre-rule when it stands before its chain's
  // derived rules and jumps, else a post-rule. Otherwise keeps none. A
  // listing that fails keeps none and is not returned: the start goes on
  // either way, and the audit names the unreadable file until it is mended.
  void KeepUnreadableListRules();
  // The kept rules in `batch`, as the rebuild writes the pre-rules (or the
  // post-rules).
  void AddKeptRules(RuleBatch& batch, bool post);
  // Writes both lists. Takes mu; WriteHeld is for callers that hold it.
  // Both say whether the file was written (a failure, or a file there that
  // cannot be read, is logged and nothing written).
  bool Write();
  bool WriteHeld() const;

  // Copies taken under mu.
  std::vector<FirewallRuleFilter> PreRules();
  std::vector<FirewallRuleFilter> PostRules();

  // Drops every pre-rule whose name up to its first "_" is "system", puts
  // the system rule (TCP to WebPort) at the head, and writes the file.
  void SetSystemsRulesFilter();

  // The rebuild, defined with the rest of the global filter in firewall.cpp
  // (it spans the per-network chains and the peerings). chainsOnly keeps the networks' policy and upstream routing
  // as they are; otherwise it is removed and set up again with the chains.
  // Every batch runs whatever the others did: Ok, or the first refused.
  Result<void> commitGlobalFilterCommon(bool chainsOnly);
  Result<void> CommitGlobalFilter() { return commitGlobalFilterCommon(false); }
  Result<void> CommitALLRulesFilter() { return commitGlobalFilterCommon(false); }
  Result<void> CommitGlobalFilterFast() { return commitGlobalFilterCommon(true); }

  // Flush one built-in chain of the filter, nat or mangle table (mangle in
  // iptables and ip6tables). True when the tool did it and printed nothing.
  static bool DeleteAllRulesFilter(const std::string& chain);
  static bool DeleteAllRulesNat(const std::string& chain);
  static bool DeleteAllRulesMangle(const std::string& chain);
};

extern FirewallRules FRules;

}  // namespace corvatel
