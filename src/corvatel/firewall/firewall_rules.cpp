#include "corvatel/firewall/firewall_rules.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/shell_split.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"

namespace corvatel {

FirewallRules FRules;

namespace {

constexpr const char* kLogPrefixRefused = "Log prefix must be alphanumeric (max 29 chars)";

constexpr std::string_view kAnyAddress = "0.0.0.0/0";
// Longest chain name iptables takes.
constexpr size_t kMaxChainName = 28;  // iptables refuses longer chain names

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

constexpr const char* kNegatedEveryAddress = "An address negated with ! must not cover every address";

bool IsSystemRuleName(std::string_view name) { return name.starts_with(kSystemRulePrefix); }

// "!" before a prefix of length 0 matches no address: iptables refuses the
// rule, and with it the rest of its batch would go in line by line.
bool NegatesEveryAddress(std::string_view ip) {
  if (!ip.starts_with('!')) return false;
  const size_t slash = ip.find('/');
  return slash != std::string_view::npos && ParseDecimal(ip.substr(slash + 1)) == 0;
}

// An IPv4 address or prefix as iptables reads it, "!" in front allowed. The
// shared IsCidr alone lets 999.1.1.1 and 010.0.0.1 through; iptables
// refuses the first and reads the second as octal, so the address must also
// parse as a real dotted address.
bool IsRuleAddress(std::string_view ip) {
  if (NegatesEveryAddress(ip)) return false;
  if (ip.starts_with('!')) ip.remove_prefix(1);
  return IsCidr(ip) && IsIPv4Address(ip.substr(0, ip.find('/')));
}

// Stored form of an address: any address is written "0.0.0.0/0".
bool NormaliseRuleAddress(std::string& ip) {
  if (ip.empty() || ip == "0.0.0.0") ip = kAnyAddress;
  return IsRuleAddress(ip);
}

// Stored form of a port: plain decimal, "0" for none (an empty port is
// none). iptables reads "022" as octal 18, so a port is never kept as typed.
// Precondition: `port` is empty or IsPort.
std::string NormalisedPort(const std::string& port) {
  if (port.empty()) return "0";
  return std::to_string(*ParseDecimal(port));
}

bool IsStoredPort(const std::string& port) { return IsPort(port) && NormalisedPort(port) == port; }

// Checks that keep a rule from being stored when it could never reach the
// kernel: iptables refuses a LOG rule with an empty prefix and a port match
// without a protocol, and the builder writes no command for an unknown
// protocol. Done when the rule can be written; a refusal names the field.
Outcome UnreachableRuleProblem(const FirewallRuleFilter& rule) {
  if (rule.Action == "LOG") {
    if (rule.LogPrefix.empty()) return Outcome::Refused("Log prefix is required for LOG rules", "log_prefix");
    return Outcome::Done();
  }
  if (!IsOneOf(rule.Protocol, {"ICMP", "TCP", "UDP", "ANY"})) {
    return Outcome::Refused("Protocol must be ICMP, TCP, UDP or ANY", "protocol");
  }
  if (rule.Protocol == "ANY" && (rule.Sport != "0" || rule.Dport != "0")) {
    return Outcome::Refused("Ports can only be given with TCP or UDP", "protocol");
  }
  return Outcome::Done();
}

std::string UnreachableRuleError(const FirewallRuleFilter& rule) { return UnreachableRuleProblem(rule).message(); }

// Why the builder refuses a rule as it stands (stored rules are checked
// again: the rule file may have been edited by hand, and a network's rules
// come in through the same builder). "" when it can be written.
std::string CommandFormError(const FirewallRuleFilter& rule) {
  if (!IsLetterNum(rule.Name)) return "Wrong rule name. Must be letters and numbers only";
  if (!IsLetterNum(rule.Chain) || rule.Chain.size() > kMaxChainName) return "Not correct Chain";
  if (!IsOneOf(rule.Action, {"ACCEPT", "DROP", "LOG"})) return "Action must be ACCEPT, DROP or LOG";
  if (rule.Dip != "0.0.0.0" && !IsRuleAddress(rule.Dip)) {
    return "Destination IP must be in CIDR format";
  }
  if (rule.Sip != "0.0.0.0" && !IsRuleAddress(rule.Sip)) return "Source IP must be in CIDR format";
  if (!IsStoredPort(rule.Sport) || !IsStoredPort(rule.Dport)) return "Port must be a number";
  if (rule.Action == "LOG" && !IsLogPrefix(rule.LogPrefix)) return kLogPrefixRefused;
  return UnreachableRuleError(rule);
}

void AddAddressPart(std::vector<std::string>& args, const char* flag, const std::string& ip) {
  if (ip == "0.0.0.0") return;
  if (ip.starts_with('!')) {
    args.insert(args.end(), {"!", flag, ip.substr(1)});
    return;
  }
  args.insert(args.end(), {flag, ip});
}

void AddCommentPart(std::vector<std::string>& args, const std::string& name) {
  auto comment = CommentWords(name);
  args.insert(args.end(), comment.begin(), comment.end());
}

void LogRefusedRule(const FirewallRuleFilter& rule, const std::string& why) {
  std::string name = IsLetterNum(rule.Name) ? " " + rule.Name : "";
  LogERROR("Firewall rule" + name + " not applied: " + why);
}

// The rule's iptables command run; a refusal of the builder or of iptables
// is logged and returned.
Result<void> RunCommand(const FirewallRuleFilter& rule, std::string_view command) {
  auto args = rule.CommandArgs(command);
  if (!args) {
    LogRefusedRule(rule, args.error().message);
    return args.error();
  }
  Result<void> run = Host().iptablesExec(*args);
  if (!run) LogRefusedRule(rule, run.error().message);
  return run;
}

bool NameInUse(const std::vector<FirewallRuleFilter>& pre, const std::vector<FirewallRuleFilter>& post,
               const std::string& name) {
  auto same = [&](const FirewallRuleFilter& rule) { return rule.Name == name; };
  return std::any_of(pre.begin(), pre.end(), same) || std::any_of(post.begin(), post.end(), same);
}

bool NameInUse(const std::string& name) { return NameInUse(FRules.PreFilter, FRules.PostFilter, name); }

Outcome NameTaken() { return Outcome::Refused("A rule with the same name already exists", "name"); }

std::vector<FirewallRuleFilter>::iterator FindRule(std::vector<FirewallRuleFilter>& list,
                                                   const std::string& name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const FirewallRuleFilter& rule) { return rule.Name == name; });
}

// Keeps `list` as changed when both lists reach their file; otherwise puts
// back `before` and answers the failure, so the live lists never hold a
// change the file lost. Caller holds FRules.mu.
// The refusal of a list change while the rules file cannot be read; done
// otherwise. Caller holds FRules.mu.
Outcome UnlessUnreadable() {
  return FRules.UnreadableFile ? KeptUnreadable(*FRules.UnreadableFile) : Outcome::Done();
}

Outcome SavedOrRolledBack(std::vector<FirewallRuleFilter>& list, std::vector<FirewallRuleFilter> before) {
  if (FRules.WriteHeld()) return Outcome::Done();
  list = std::move(before);
  return WriteFailed<RulesFile>(FirewallRulesFile(), "Could not save the firewall rules");
}

Outcome AddTo(std::vector<FirewallRuleFilter>& list, FirewallRuleFilter& rule) {
  if (Outcome checked = rule.CheckGlobalRule(); !checked.IsDone()) return checked;
  if (Outcome named = CheckNewRuleName(rule.Name); !named.IsDone()) return named;
  std::lock_guard lock(FRules.mu);
  if (Outcome kept = UnlessUnreadable(); !kept.IsDone()) return kept;
  if (NameInUse(rule.Name)) return NameTaken();
  std::vector<FirewallRuleFilter> before = list;
  list.push_back(rule);
  return SavedOrRolledBack(list, std::move(before));
}

Outcome EditIn(std::vector<FirewallRuleFilter>& list, FirewallRuleFilter& rule,
               const std::string& oldName) {
  if (Outcome checked = rule.CheckGlobalRule(); !checked.IsDone()) return checked;
  if (rule.Name != oldName) {
    if (Outcome named = CheckNewRuleName(rule.Name); !named.IsDone()) return named;
  }
  std::lock_guard lock(FRules.mu);
  if (Outcome kept = UnlessUnreadable(); !kept.IsDone()) return kept;
  if (rule.Name != oldName && NameInUse(rule.Name)) return NameTaken();
  auto it = FindRule(list, oldName);
  if (it == list.end()) return Outcome::Refused("No rule found with given name");
  std::vector<FirewallRuleFilter> before = list;
  *it = rule;
  return SavedOrRolledBack(list, std::move(before));
}

Outcome DeleteFrom(std::vector<FirewallRuleFilter>& list, const std::string& name) {
  std::lock_guard lock(FRules.mu);
  if (Outcome kept = UnlessUnreadable(); !kept.IsDone()) return kept;
  auto it = FindRule(list, name);
  if (it == list.end()) return Outcome::Refused("No rule found with given name");
  std::vector<FirewallRuleFilter> before = list;
  list.erase(it);
  return SavedOrRolledBack(list, std::move(before));
}

// Moves the rule named `name` one step, skipping the places for which
// `fixed` holds. Caller holds FRules.mu.
Outcome MoveIn(std::vector<FirewallRuleFilter>& list, const std::string& name,
               const std::string& direction, bool (*fixed)(const FirewallRuleFilter&)) {
  if (Outcome kept = UnlessUnreadable(); !kept.IsDone()) return kept;
  if (direction != "up" && direction != "down") return Outcome::Refused("Direction must be up or down", "direction");
  auto it = FindRule(list, name);
  if (it == list.end()) return Outcome::Refused("No rule found with given name");
  const ptrdiff_t i = it - list.begin();
  const ptrdiff_t step = direction == "up" ? -1 : 1;
  ptrdiff_t target = i + step;
  while (target >= 0 && target < static_cast<ptrdiff_t>(list.size()) && fixed(list[target])) {
    target += step;
  }
  if (target < 0) return Outcome::Refused("Rule is already at the top", "direction");
  if (target >= static_cast<ptrdiff_t>(list.size())) {
    return Outcome::Refused("Rule is already at the bottom", "direction");
  }
  std::vector<FirewallRuleFilter> before = list;
  std::swap(list[i], list[target]);
  return SavedOrRolledBack(list, std::move(before));
}

bool NeverFixed(const FirewallRuleFilter&) { return false; }

// The lists of a rules file, the pre-rules from the older key when
// `pre_filter` is empty.
RuleLists TakeRulesFile(RulesFile read) {
  const bool older = read.PreFilter.empty() && !read.Filter.empty();
  if (older) read.PreFilter = std::move(read.Filter);
  return RuleLists{std::move(read.PreFilter), std::move(read.PostFilter), older};
}

FirewallRuleFilter SystemRule() {
  FirewallRuleFilter rule;
  rule.Name = kSystemRuleName;
  rule.Chain = "INPUT";
  rule.Action = "ACCEPT";
  rule.Protocol = "TCP";
  rule.Sip = "0.0.0.0/0";
  rule.Dip = "0.0.0.0/0";
  rule.Sport = "0";
  rule.Dport = Config.WebPort;
  return rule;
}

// "system_old" and "system" are system rules to drop; "systemfoo" is not.
bool IsStoredSystemRule(const FirewallRuleFilter& rule) {
  return rule.Name.substr(0, rule.Name.find('_')) == "system";
}

}  // namespace

Outcome CheckNewRuleName(std::string_view name) {
  if (!name.starts_with(kPanelRulePrefix)) return Outcome::Done();
  return Outcome::Refused("Rule names beginning with " + std::string(kPanelRulePrefix) + " are the panel's own",
                          "name");
}

bool IsSystemRule(const FirewallRuleFilter& rule) { return IsSystemRuleName(rule.Name); }

std::filesystem::path FirewallRulesFile() { return Config.DataDir + "firewall/rules"; }

const RecordFields<RulesFile>& RulesFile::Fields() {
  static const RecordFields<RulesFile> fields = {
      Field("pre_filter", &RulesFile::PreFilter),
      Field("post_filter", &RulesFile::PostFilter),
      Field("filter", &RulesFile::Filter),
  };
  return fields;
}

const RecordFields<FirewallRules>& FirewallRules::Fields() {
  static const RecordFields<FirewallRules> fields = {
      Field("pre_filter", &FirewallRules::PreFilter),
      Field("post_filter", &FirewallRules::PostFilter),
  };
  return fields;
}

void FirewallRules::Read() {
  std::lock_guard lock(mu);
  UnreadableFile.reset();
  RulesFile file;
  const RecordFileRead read = ReadRecordFileChecked(FirewallRulesFile(), file);
  if (read.Absent()) {
    // A missing file starts empty, as at the first start: the lists in
    // memory may be those of a folder a restore has just replaced.
    PreFilter.clear();
    PostFilter.clear();
    WriteHeld();
    LogINFO("Created a new firewall rules");
    return;
  }
  if (read.Unreadable()) {
    // The rules the host holds stand for the lists (KeepUnreadableListRules):
    // what memory holds would come on top of them.
    PreFilter.clear();
    PostFilter.clear();
    LogERROR("Error reading firewall settings rules file");
    LogERROR(read.problem + ": no rule is changed, and the rules the host holds are kept");
    UnreadableFile = read.problem;
    return;
  }
  RuleLists lists = TakeRulesFile(std::move(file));
  PreFilter = std::move(lists.PreFilter);
  PostFilter = std::move(lists.PostFilter);
  if (lists.FromOlderKey) LogINFO("Migrated global filter rules from Filter to PreFilter");
  WriteHeld();
}

void FirewallRules::KeepUnreadableListRules() {
  std::lock_guard lock(mu);
  KeptPre.clear();
  KeptPost.clear();
  auto iptables = UnreadableFile ? Host().Find("iptables") : std::nullopt;
  if (!iptables) return;
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) {
    bool derivedSeen = false;
    for (const std::string& line : SplitString(Host().OutputOrEmpty(*iptables, {"-S", chain}), '\n')) {
      if (!line.starts_with("-A ")) continue;
      std::vector<std::string> words = shellSplit(line);
      auto comment = std::find(words.begin(), words.end(), "--comment");
      const std::string name = comment != words.end() && comment + 1 != words.end() ? *(comment + 1) : "";
      if (name.starts_with(kSystemRulePrefix)) continue;
      if (name.empty() || name.starts_with(kPanelRulePrefix)) {
        derivedSeen = true;
        continue;
      }
      (derivedSeen ? KeptPost : KeptPre).push_back(std::move(words));
    }
  }
}

void FirewallRules::AddKeptRules(RuleBatch& batch, bool post) {
  std::lock_guard lock(mu);
  for (const std::vector<std::string>& words : post ? KeptPost : KeptPre) batch.Add(words);
}

std::optional<RuleLists> DecodeRulesFile(const std::string& content) {
  auto parsed = ParseJson(content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RulesFile read;
  (void)JsonCodec<RulesFile>::Decode(*parsed, read);
  return TakeRulesFile(std::move(read));
}

Outcome CheckRuleLists(RuleLists lists) {
  RuleLists taken;
  for (auto [key, list] : {std::pair{"pre_filter", &lists.PreFilter}, std::pair{"post_filter", &lists.PostFilter}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      FirewallRuleFilter& rule = (*list)[i];
      if (list == &lists.PreFilter && IsStoredSystemRule(rule)) continue;
      Outcome checked = rule.CheckFilterRule();
      if (checked.IsDone()) checked = CheckNewRuleName(rule.Name);
      if (checked.IsDone() && NameInUse(taken.PreFilter, taken.PostFilter, rule.Name)) checked = NameTaken();
      // Named by its place: a refused name is not one to repeat.
      if (!checked.IsDone()) {
        return Outcome::Refused(std::string(key) + "[" + std::to_string(i) + "]: " + checked.message(),
                                checked.field());
      }
      taken.PreFilter.push_back(rule);
    }
  }
  return Outcome::Done();
}

bool FirewallRules::Write() {
  std::lock_guard lock(mu);
  return WriteHeld();
}

std::optional<std::string> RulesFileProblem() { return UnreadableRecordProblem<RulesFile>(FirewallRulesFile()); }

bool FirewallRules::WriteHeld() const {
  // The file is judged as the reader takes it, older key included.
  if (auto problem = RulesFileProblem()) {
    LogERROR("Firewall rules not written: " + KeptUnreadable(*problem).message());
    return false;
  }
  if (auto written = WriteRecordFile(FirewallRulesFile(), *this, kModePublic); !written) {
    LogERROR(written.error().message);
    return false;
  }
  return true;
}

std::vector<FirewallRuleFilter> FirewallRules::PreRules() {
  std::lock_guard lock(mu);
  return PreFilter;
}

std::vector<FirewallRuleFilter> FirewallRules::PostRules() {
  std::lock_guard lock(mu);
  return PostFilter;
}

void FirewallRules::SetSystemsRulesFilter() {
  std::lock_guard lock(mu);
  std::erase_if(PreFilter, IsStoredSystemRule);
  PreFilter.insert(PreFilter.begin(), SystemRule());
  WriteHeld();
}

const RecordFields<FirewallRuleFilter>& FirewallRuleFilter::Fields() {
  static const RecordFields<FirewallRuleFilter> fields = {
      Field("name", &FirewallRuleFilter::Name),
      Field("chain", &FirewallRuleFilter::Chain),
      Field("action", &FirewallRuleFilter::Action),
      Field("protocol", &FirewallRuleFilter::Protocol),
      Field("s_ip", &FirewallRuleFilter::Sip),
      Field("d_ip", &FirewallRuleFilter::Dip),
      Field("s_port", &FirewallRuleFilter::Sport),
      Field("d_port", &FirewallRuleFilter::Dport),
      Field("log_prefix", &FirewallRuleFilter::LogPrefix),
  };
  return fields;
}

Outcome FirewallRuleFilter::CheckFilterRule() {
  if (!IsLetterNum(Name)) return Outcome::Refused("Wrong rule name. Must be letters and numbers only", "name");
  if (!IsOneOf(Chain, {"INPUT", "FORWARD", "OUTPUT"})) return Outcome::Refused("Not correct Chain", "chain");
  if (!IsOneOf(Action, {"ACCEPT", "DROP", "LOG"})) {
    return Outcome::Refused("Action must be ACCEPT, DROP or LOG", "action");
  }
  if (NegatesEveryAddress(Dip)) return Outcome::Refused(kNegatedEveryAddress, "d_ip");
  if (NegatesEveryAddress(Sip)) return Outcome::Refused(kNegatedEveryAddress, "s_ip");
  if (!NormaliseRuleAddress(Dip)) return Outcome::Refused("Destination IP must be in CIDR format", "d_ip");
  if (!NormaliseRuleAddress(Sip)) return Outcome::Refused("Source IP must be in CIDR format", "s_ip");
  // A port that is not one is refused, never read as "any": "0" matches
  // every port, which would open an ACCEPT rule to all of them.
  if (!Sport.empty() && !IsPort(Sport)) return Outcome::Refused("Port must be a number", "s_port");
  if (!Dport.empty() && !IsPort(Dport)) return Outcome::Refused("Port must be a number", "d_port");
  Sport = NormalisedPort(Sport);
  Dport = NormalisedPort(Dport);
  if (Action == "LOG" && !IsLogPrefix(LogPrefix)) {
    return Outcome::Refused(kLogPrefixRefused, "log_prefix");
  }
  return UnreachableRuleProblem(*this);
}

Outcome FirewallRuleFilter::CheckGlobalRule() {
  if (Outcome checked = CheckFilterRule(); !checked.IsDone()) return checked;
  // Whatever the action: a rule changed to LOG later keeps the prefix it
  // was stored with, which would then be refused.
  if (!IsLogPrefix(LogPrefix)) return Outcome::Refused(kLogPrefixRefused, "log_prefix");
  return Outcome::Done();
}

std::string FirewallRuleFilter::validateFilterRule() { return CheckFilterRule().message(); }

Outcome FirewallRuleFilter::AddPre() { return AddTo(FRules.PreFilter, *this); }

Outcome FirewallRuleFilter::AddPost() { return AddTo(FRules.PostFilter, *this); }

Outcome FirewallRuleFilter::DeletePre() {
  if (IsSystemRuleName(Name)) return Outcome::Refused("You cannot delete system rules");
  return DeleteFrom(FRules.PreFilter, Name);
}

Outcome FirewallRuleFilter::DeletePost() { return DeleteFrom(FRules.PostFilter, Name); }

Outcome FirewallRuleFilter::EditPre(const std::string& oldName) {
  if (IsSystemRuleName(oldName)) return Outcome::Refused("You cannot edit system rules");
  return EditIn(FRules.PreFilter, *this, oldName);
}

Outcome FirewallRuleFilter::EditPost(const std::string& oldName) {
  return EditIn(FRules.PostFilter, *this, oldName);
}

Outcome MovePre(const std::string& name, const std::string& direction) {
  if (IsSystemRuleName(name)) return Outcome::Refused("You cannot move system rules");
  std::lock_guard lock(FRules.mu);
  return MoveIn(FRules.PreFilter, name, direction, IsSystemRule);
}

Outcome MovePost(const std::string& name, const std::string& direction) {
  std::lock_guard lock(FRules.mu);
  return MoveIn(FRules.PostFilter, name, direction, NeverFixed);
}

Result<std::vector<std::string>> FirewallRuleFilter::CommandArgs(std::string_view command) const {
  if (auto why = CommandFormError(*this); !why.empty()) return Error{why};
  std::vector<std::string> args = {std::string(command), Chain};
  if (Action == "LOG") {
    AddAddressPart(args, "-s", Sip);
    AddAddressPart(args, "-d", Dip);
    // Logs the connection states traffic logging selects, as the networks'
    // LOG rules do.
    std::vector<std::string> states = ConnectionLoggingMatch();
    args.insert(args.end(), states.begin(), states.end());
    args.insert(args.end(), {"-j", "LOG", "--log-prefix", LogPrefix});
  } else {
    if (Protocol != "ANY") args.insert(args.end(), {"-p", Protocol});
    if (Protocol == "TCP" || Protocol == "UDP") {
      if (Dport != "0") args.insert(args.end(), {"--dport", Dport});
      if (Sport != "0") args.insert(args.end(), {"--sport", Sport});
    }
    AddAddressPart(args, "-s", Sip);
    AddAddressPart(args, "-d", Dip);
    args.insert(args.end(), {"-j", Action});
  }
  AddCommentPart(args, Name);
  return args;
}

Result<void> FirewallRuleFilter::CommitAdd(bool top) const { return RunCommand(*this, top ? "-I" : "-A"); }

Result<void> FirewallRuleFilter::CommitDelete() const { return RunCommand(*this, "-D"); }

bool FirewallRuleFilter::AddToBatch(RuleBatch& batch, bool top) const {
  auto args = CommandArgs(top ? "-I" : "-A");
  if (!args) {
    LogRefusedRule(*this, args.error().message);
    return false;
  }
  batch.Add(std::move(*args));
  return true;
}

std::vector<std::string> RuleWords(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> words;
  for (const auto& part : parts) words.insert(words.end(), part.begin(), part.end());
  return words;
}

std::vector<std::string> CommentWords(const std::string& name) {
  return {"-m", "comment", "--comment", name};
}

const RecordFields<GlobalFirewallRule>& GlobalFirewallRule::Fields() {
  static const RecordFields<GlobalFirewallRule> fields = {
      Field("name", &GlobalFirewallRule::Name),
      Field("chain", &GlobalFirewallRule::Chain),
      Field("action", &GlobalFirewallRule::Action),
      Field("protocol", &GlobalFirewallRule::Protocol),
      Field("s_ip", &GlobalFirewallRule::Sip),
      Field("d_ip", &GlobalFirewallRule::Dip),
      Field("s_port", &GlobalFirewallRule::Sport),
      Field("d_port", &GlobalFirewallRule::Dport),
      Field("log_prefix", &GlobalFirewallRule::LogPrefix),
      Field("auto", &GlobalFirewallRule::Auto),
  };
  return fields;
}

}  // namespace corvatel
