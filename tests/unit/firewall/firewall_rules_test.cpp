/*
 * Follows a firewall rule from validation, through the iptables arguments built from it, to the
 * stored lists, their JSON file and the rules derived from networks and peerings. Validation
 * rewrites a rule into its stored form, and the command builder takes only that form, so most
 * command tests pass their rules through Stored() first. FRules, FConfig, SNetworks and Config are
 * shared by the whole process, so the fixture points the data and log directories at a temporary
 * one and empties the rule lists around each test. Host tools are replaced by a recording runner,
 * whose list of programs decides which tools the code finds.
 */
#include "corvatel/firewall/firewall_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/record_file.h"
#include "base/strings.h"
#include "config/config.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/ipv6_isolation.h"
#include "corvatel/networks/networks.h"
#include "corvatel/firewall/peering.h"
#include "support/recording_runner.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/said.h"

namespace corvatel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingRunner;
using testing::ScopedHostRunner;
using testing::ScopedSettings;
using testing::TempDir;

using Words = std::vector<std::string>;

// The defaults give a rule that passes validation, so a case only has to name what it changes.
// Addresses, ports and log prefix keep the struct's own defaults until the test or validation sets
// them.
FirewallRuleFilter Rule(std::string name, std::string chain = "INPUT",
                        std::string action = "ACCEPT", std::string protocol = "TCP") {
  FirewallRuleFilter rule;
  rule.Name = std::move(name);
  rule.Chain = std::move(chain);
  rule.Action = std::move(action);
  rule.Protocol = std::move(protocol);
  return rule;
}

// Keeps the order of the list, so comparing names also checks the rules' positions.
std::vector<std::string> Names(const std::vector<FirewallRuleFilter>& rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules) names.push_back(rule.Name);
  return names;
}

class FirewallRulesTest : public ::testing::Test {
 protected:
  // The directories are set before anything is read or logged, so rule files and log lines land in
  // this test's own directory. The level must let INFO through, because some tests look for INFO
  // lines in the log.
  void SetUp() override {
    settings_.SetDataDir(dir_.path());
    settings_.SetLogDir(dir_.path());
    Config.LogLevel = "INFO";
    Config.WebPort = "8098";
    SetLists({}, {});
  }
  // FRules outlives the fixture, so rules left here would show up in whichever test runs next in
  // the same process.
  void TearDown() override { SetLists({}, {}); }

  // Lists as a read of a sound file leaves them.
  static void SetLists(std::vector<FirewallRuleFilter> pre, std::vector<FirewallRuleFilter> post) {
    // Takes the lock because the fields are written directly, past the methods that normally
    // change them.
    std::lock_guard lock(FRules.mu);
    // A broken file leaves its mark here and makes later changes fail with a conflict. Without the
    // reset, one test's broken file would block the adds of the next.
    FRules.UnreadableFile.reset();
    FRules.PreFilter = std::move(pre);
    FRules.PostFilter = std::move(post);
  }
  static Words PreNames() { return Names(FRules.PreRules()); }
  static Words PostNames() { return Names(FRules.PostRules()); }

  // A missing file reads as empty text. A check that some text is absent would then pass for the
  // wrong reason, so pair it with one for text that must be present.
  std::string RulesFileText() {
    auto text = ReadWholeFile(FirewallRulesFile());
    return text ? *text : "";
  }
  void WriteRulesFile(const std::string& text) {
    // An ofstream does not create missing directories, so without this step the write would fail
    // silently. The unnamed stream closes at the end of its statement, so the text is on disk
    // before the test calls Read().
    std::filesystem::create_directories(dir_ / "firewall");
    std::ofstream(FirewallRulesFile(), std::ios::trunc) << text;
  }
  std::string LogText() {
    auto text = ReadWholeFile(dir_ / "corvatel.log");
    return text ? *text : "";
  }

  // Members are destroyed in reverse order, so settings_ goes first, while the directory it points
  // to still exists.
  TempDir dir_;
  ScopedSettings settings_;
};

// --- Validation ---

struct ValidationCase {
  const char* label;
  FirewallRuleFilter rule;
  // Empty when the rule must pass. Such cases can leave out the field too, since its initialiser
  // makes it empty.
  std::string message;
  std::string field = {};  // the rule's JSON key the refusal is about
};

// Nearly every case has a single fault; the one with both addresses wrong fixes the order,
// destination before source. Other cases show which checks depend on the action: the log prefix is
// checked for LOG but not for DROP, and LOG skips the protocol check, so "GRE" passes there.
TEST(FirewallRuleValidation, FirstFailingCheckGivesItsMessageAndField) {
  // Takes the rule by value and returns the changed copy, so a case can be written as one
  // expression inside the table.
  auto with = [](FirewallRuleFilter rule, auto change) {
    change(rule);
    return rule;
  };
  // One character over the limit of 29. The same prefix is used twice: LOG refuses it, DROP lets
  // it pass.
  const std::string kPrefix30(30, 'a');
  const ValidationCase cases[] = {
      {"empty name", Rule(""), "Wrong rule name. Must be letters and numbers only", "name"},
      {"blank in name", Rule("my rule"), "Wrong rule name. Must be letters and numbers only", "name"},
      {"lower-case chain", Rule("r", "input"), "Not correct Chain", "chain"},
      {"network chain", Rule("r", "ZV_office"), "Not correct Chain", "chain"},
      {"REJECT", Rule("r", "INPUT", "REJECT"), "Action must be ACCEPT, DROP or LOG", "action"},
      {"bad destination", with(Rule("r"), [](auto& r) { r.Dip = "10.0.0.0/33"; }),
       "Destination IP must be in CIDR format", "d_ip"},
      {"destination out of range", with(Rule("r"), [](auto& r) { r.Dip = "999.1.1.1"; }),
       "Destination IP must be in CIDR format", "d_ip"},
      {"octal-looking source", with(Rule("r"), [](auto& r) { r.Sip = "010.0.0.1"; }),
       "Source IP must be in CIDR format", "s_ip"},
      {"source with option", with(Rule("r"), [](auto& r) { r.Sip = "1.2.3.4 -j DROP"; }),
       "Source IP must be in CIDR format", "s_ip"},
      {"destination checked first", with(Rule("r"), [](auto& r) { r.Sip = r.Dip = "x"; }),
       "Destination IP must be in CIDR format", "d_ip"},
      {"LOG prefix of 30", with(Rule("r", "INPUT", "LOG"), [&](auto& r) { r.LogPrefix = kPrefix30; }),
       "Log prefix must be alphanumeric (max 29 chars)", "log_prefix"},
      {"LOG prefix with quote", with(Rule("r", "INPUT", "LOG"), [](auto& r) { r.LogPrefix = "a\"b"; }),
       "Log prefix must be alphanumeric (max 29 chars)", "log_prefix"},
      {"LOG without prefix", Rule("r", "INPUT", "LOG"), "Log prefix is required for LOG rules", "log_prefix"},
      {"DROP with long prefix", with(Rule("r", "INPUT", "DROP"), [&](auto& r) { r.LogPrefix = kPrefix30; }), ""},
      {"lower-case protocol", Rule("r", "INPUT", "ACCEPT", "tcp"), "Protocol must be ICMP, TCP, UDP or ANY",
       "protocol"},
      {"ANY with a port", with(Rule("r", "INPUT", "ACCEPT", "ANY"), [](auto& r) { r.Dport = "53"; }),
       "Ports can only be given with TCP or UDP", "protocol"},
      {"LOG ignores protocol", with(Rule("r", "INPUT", "LOG", "GRE"), [](auto& r) { r.LogPrefix = "x"; }), ""},
      {"negated destination", with(Rule("r"), [](auto& r) { r.Dip = "!192.168.0.0/16"; }), ""},
      // iptables refuses a negated match of every address.
      {"negated any source", with(Rule("r"), [](auto& r) { r.Sip = "!0.0.0.0/0"; }),
       "An address negated with ! must not cover every address", "s_ip"},
      {"negated any destination, host bits set", with(Rule("r"), [](auto& r) { r.Dip = "!10.1.2.3/0"; }),
       "An address negated with ! must not cover every address", "d_ip"},
      // A port that is none is refused, never read as "0", which is any port.
      {"port that is a word", with(Rule("r"), [](auto& r) { r.Dport = "ssh"; }), "Port must be a number", "d_port"},
      {"source port past the range", with(Rule("r"), [](auto& r) { r.Sport = "70000"; }), "Port must be a number",
       "s_port"},
      {"port with a tail", with(Rule("r"), [](auto& r) { r.Dport = "22x"; }), "Port must be a number", "d_port"},
  };
  for (const auto& c : cases) {
    // The check runs on a copy, so the const table stays as written.
    FirewallRuleFilter rule = c.rule;
    const Outcome checked = rule.CheckFilterRule();
    EXPECT_EQ(checked.message(), c.message) << c.label;
    EXPECT_EQ(checked.field(), c.field) << c.label;
  }
}

TEST(FirewallRuleValidation, StoredFormOfAddressesAndPorts) {
  struct Case {
    std::string in_ip, in_port, ip, port;
  } cases[] = {
      {"", "", "0.0.0.0/0", "0"},
      {"0.0.0.0", "0", "0.0.0.0/0", "0"},
      {"10.1.2.3", "022", "10.1.2.3", "22"},
      {"!10.0.0.0/8", "+443", "!10.0.0.0/8", "443"},
  };
  for (const auto& c : cases) {
    FirewallRuleFilter rule = Rule("r");
    // Both ends get the same input, so one case shows that source and destination follow the same
    // rule.
    rule.Dip = rule.Sip = c.in_ip;
    rule.Dport = rule.Sport = c.in_port;
    // Stops here on a refusal, since the fields of a refused rule say nothing about the stored
    // form.
    ASSERT_EQ(rule.validateFilterRule(), "") << c.in_ip << " " << c.in_port;
    EXPECT_EQ(rule.Dip, c.ip);
    EXPECT_EQ(rule.Sip, c.ip);
    EXPECT_EQ(rule.Dport, c.port);
    EXPECT_EQ(rule.Sport, c.port);
  }
}

// --- Command builder ---

FirewallRuleFilter Stored(FirewallRuleFilter rule) {
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in functions
  // returning void. A refused rule is reported and still returned, so the caller may fail a second
  // time further on.
  EXPECT_EQ(rule.validateFilterRule(), "") << rule.Name;
  return rule;
}

TEST(FirewallRuleCommand, ArgumentsOfEachRuleKind) {
  auto tcp = Rule("ssh");
  tcp.Dport = "22";
  auto udp = Rule("dns", "OUTPUT", "ACCEPT", "UDP");
  udp.Sport = "53";
  udp.Dport = "5353";
  udp.Dip = "!192.168.0.0/16";
  auto icmp = Rule("ping", "INPUT", "DROP", "ICMP");
  icmp.Sip = "10.0.0.0/8";
  // A port on an ICMP rule passes validation but is left out of the command. ANY differs:
  // validation refuses a port there.
  icmp.Dport = "22";
  auto any = Rule("block", "FORWARD", "DROP", "ANY");
  any.Sip = "!10.1.0.0/16";
  auto log = Rule("audit", "FORWARD", "LOG", "TCP");
  // LOG rules match on addresses only, so neither the TCP protocol nor this port appears in the
  // expected arguments.
  log.Dport = "80";
  // The trailing blank must survive, since the kernel log prints the prefix directly before the
  // packet's details.
  log.LogPrefix = "seen it ";

  struct Case {
    FirewallRuleFilter rule;
    Words args;
  } cases[] = {
      {Stored(tcp),
       {"-A", "INPUT", "-p", "TCP", "--dport", "22", "-s", "0.0.0.0/0", "-d", "0.0.0.0/0", "-j",
        "ACCEPT", "-m", "comment", "--comment", "ssh"}},
      {Stored(udp),
       {"-A", "OUTPUT", "-p", "UDP", "--dport", "5353", "--sport", "53", "-s", "0.0.0.0/0", "!",
        "-d", "192.168.0.0/16", "-j", "ACCEPT", "-m", "comment", "--comment", "dns"}},
      {Stored(icmp),
       {"-A", "INPUT", "-p", "ICMP", "-s", "10.0.0.0/8", "-d", "0.0.0.0/0", "-j", "DROP", "-m",
        "comment", "--comment", "ping"}},
      {Stored(any),
       {"-A", "FORWARD", "!", "-s", "10.1.0.0/16", "-d", "0.0.0.0/0", "-j", "DROP", "-m", "comment",
        "--comment", "block"}},
      {Stored(log),
       {"-A", "FORWARD", "-s", "0.0.0.0/0", "-d", "0.0.0.0/0", "-j", "LOG", "--log-prefix",
        "seen it ", "-m", "comment", "--comment", "audit"}},
  };
  for (const auto& c : cases) {
    auto args = c.rule.CommandArgs("-A");
    // Guards the dereference below and, on failure, prints the builder's own reason.
    ASSERT_TRUE(args.ok()) << c.rule.Name << ": " << args.error().message;
    EXPECT_EQ(*args, c.args) << c.rule.Name;
  }
}

TEST(FirewallRuleCommand, ExactlyUnspecifiedAddressWritesNoMatch) {
  auto rule = Rule("web");
  rule.Sip = "0.0.0.0";
  rule.Dip = "0.0.0.0";
  rule.Sport = rule.Dport = "0";
  auto args = rule.CommandArgs("-D");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (Words{"-D", "INPUT", "-p", "TCP", "-j", "ACCEPT", "-m", "comment", "--comment",
                          "web"}));
}

// Rules can come from a hand-edited file or a network's own list: the
// builder checks them as they stand and never splits or reinterprets them.
TEST(FirewallRuleCommand, RefusesRulesThatAreNotInStoredForm) {
  // Each case changes one field of a rule known to be good, so that change alone explains the
  // refusal. "022" shows the gap between the two stages: validation would rewrite it to "22",
  // while the builder rejects it.
  auto good = Stored(Rule("ok"));
  struct Case {
    const char* label;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(FirewallRuleFilter&);
  } cases[] = {
      {"empty address", [](FirewallRuleFilter& r) { r.Sip = ""; }},
      {"address with words", [](FirewallRuleFilter& r) { r.Dip = "1.2.3.4 -j DROP"; }},
      {"octal port", [](FirewallRuleFilter& r) { r.Dport = "022"; }},
      {"empty port", [](FirewallRuleFilter& r) { r.Sport = ""; }},
      {"chain with blank", [](FirewallRuleFilter& r) { r.Chain = "INPUT -j DROP"; }},
      {"unknown protocol", [](FirewallRuleFilter& r) { r.Protocol = "GRE"; }},
      {"name with blank", [](FirewallRuleFilter& r) { r.Name = "a b"; }},
  };
  for (const auto& c : cases) {
    FirewallRuleFilter rule = good;
    c.change(rule);
    EXPECT_FALSE(rule.CommandArgs("-A").ok()) << c.label;
  }
  // Validation refuses a chain like "ZV_office" for the global lists, but the builder has to
  // accept it, since the networks' own rules live in such chains.
  auto network_rule = good;
  network_rule.Chain = "ZV_office";
  EXPECT_TRUE(network_rule.CommandArgs("-A").ok());
}

TEST(FirewallRuleCommand, BatchLineKeepsBlanksInsideTheLogPrefix) {
  auto rule = Rule("audit", "INPUT", "LOG");
  rule.LogPrefix = "two words ";
  rule = Stored(rule);
  RuleBatch batch;
  // The second argument picks the position: true writes "-I", which puts the rule at the head of
  // its chain.
  ASSERT_TRUE(rule.AddToBatch(batch, true));
  // A restore file is split into words when it is loaded, so a value with blanks needs quotes to
  // stay one argument. Words without blanks are written bare.
  EXPECT_EQ(batch.RestoreText(),
            "*filter\n-I INPUT -s 0.0.0.0/0 -d 0.0.0.0/0 -j LOG --log-prefix \"two words \" -m "
            "comment --comment audit\nCOMMIT\n");
}

TEST_F(FirewallRulesTest, CommitAddRunsIptablesWithOneArgumentPerValue) {
  RecordingRunner runner({"iptables"});
  ScopedHostRunner host(runner);
  auto rule = Rule("ssh");
  rule.Dport = "22";
  // CommitAdd(true) inserts with "-I", as the first recorded run shows. CommitDelete repeats the
  // same match with "-D", which works because iptables deletes a rule by its full specification.
  EXPECT_EQ(Said(Stored(rule).CommitAdd(true)), "success");
  EXPECT_EQ(Said(Stored(rule).CommitDelete()), "success");
  // Spoiled after validation, as a hand-edited rule might be. It must be refused before any tool
  // starts, which is why two runs are recorded for three calls.
  auto bad = Stored(rule);
  bad.Sip = "999.1.1.1";
  EXPECT_EQ(Said(bad.CommitAdd(false)), "Source IP must be in CIDR format");

  auto runs = runner.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Command(),
            (Words{"iptables", "-I", "INPUT", "-p", "TCP", "--dport", "22", "-s", "0.0.0.0/0", "-d",
                   "0.0.0.0/0", "-j", "ACCEPT", "-m", "comment", "--comment", "ssh"}));
  EXPECT_EQ(runs[1].args[0], "-D");
  EXPECT_THAT(LogText(), HasSubstr("ERROR: Firewall rule ssh not applied: Source IP must be in "
                                   "CIDR format"));
}

TEST_F(FirewallRulesTest, CommitAddWithoutIptablesOnlyLogs) {
  // An empty program list means the runner finds no iptables, so the commit must end in an error
  // and a log line with nothing run.
  RecordingRunner runner({});
  ScopedHostRunner host(runner);
  EXPECT_EQ(Said(Stored(Rule("ssh")).CommitAdd(false)), "Package not found: iptables");
  EXPECT_THAT(runner.Runs(), IsEmpty());
  EXPECT_THAT(LogText(), HasSubstr("ERROR: Package not found: iptables"));
}

// --- List operations ---

TEST_F(FirewallRulesTest, AddChecksNamesOverBothListsAndStoresTheNormalisedRule) {
  auto pre = Rule("web");
  // An empty port is accepted on input, and the checks below find it stored as "0". This shows
  // that the list keeps the normalised rule and not the caller's text.
  pre.Dport = "";
  EXPECT_EQ(Said(pre.AddPre()), "success");
  // Names are unique over both lists together, so a post rule cannot take the name of a pre rule.
  EXPECT_EQ(Said(Rule("web").AddPost()), "A rule with the same name already exists");
  EXPECT_EQ(Said(Rule("bad name").AddPost()), "Wrong rule name. Must be letters and numbers only");
  EXPECT_EQ(Said(Rule("other").AddPost()), "success");

  EXPECT_EQ(PreNames(), Words{"web"});
  EXPECT_EQ(PostNames(), Words{"other"});
  EXPECT_EQ(FRules.PreRules()[0].Dport, "0");
  EXPECT_EQ(FRules.PreRules()[0].Dip, "0.0.0.0/0");
  // "other" stands first in the post list, so neither of the two refused adds left a trace in the
  // file.
  EXPECT_THAT(RulesFileText(), HasSubstr(R"("post_filter":[{"name":"other")"));
}

TEST_F(FirewallRulesTest, EditKeepsOrRenamesUnderTheUniquenessRule) {
  SetLists({Stored(Rule("system_CORVATEL")), Stored(Rule("a")), Stored(Rule("b"))},
           {Stored(Rule("p"))});
  // Keeping its own name is no clash: the uniqueness check must leave out the rule being edited.
  auto same = Rule("a", "INPUT", "DROP");
  EXPECT_EQ(Said(same.EditPre("a")), "success");
  // "p" belongs to the post list, so a rename is checked against both lists, just as an add is.
  EXPECT_EQ(Said(Rule("p").EditPre("b")), "A rule with the same name already exists");
  EXPECT_EQ(Said(Rule("c").EditPre("missing")), "No rule found with given name");
  EXPECT_EQ(Said(Rule("c").EditPre("system_CORVATEL")), "You cannot edit system rules");
  // A refused edit leaves "b" in place, which is what lets the next line still find it and rename
  // it.
  EXPECT_EQ(Said(Rule("c", "SIDEWAYS").EditPre("b")), "Not correct Chain");
  EXPECT_EQ(Said(Rule("c").EditPre("b")), "success");
  EXPECT_EQ(Said(Rule("q").EditPost("p")), "success");

  // An edited rule keeps its position: "c" stands where "b" was. Position matters because iptables
  // takes the first rule that decides a packet.
  EXPECT_EQ(PreNames(), (Words{"system_CORVATEL", "a", "c"}));
  EXPECT_EQ(FRules.PreRules()[1].Action, "DROP");
  EXPECT_EQ(PostNames(), Words{"q"});
}

// The rule to delete is found by name alone, so a fresh Rule() with that name is enough. The
// "system_" prefix protects a rule in the pre list; in the post list it is an ordinary name.
TEST_F(FirewallRulesTest, DeleteProtectsSystemPreRulesOnly) {
  SetLists({Stored(Rule("system_CORVATEL")), Stored(Rule("a"))}, {Stored(Rule("system_x"))});
  EXPECT_EQ(Said(Rule("system_CORVATEL").DeletePre()), "You cannot delete system rules");
  EXPECT_EQ(Said(Rule("nope").DeletePre()), "No rule found with given name");
  EXPECT_EQ(Said(Rule("a").DeletePre()), "success");
  EXPECT_EQ(Said(Rule("system_x").DeletePost()), "success");
  EXPECT_EQ(PreNames(), Words{"system_CORVATEL"});
  EXPECT_THAT(PostNames(), IsEmpty());
}

// A move swaps the rule with the nearest one that is not a system rule, and system rules keep
// their places. Moving "b" up from system_CORVATEL, a, system_y, b gives system_CORVATEL, b,
// system_y, a. For the same reason "a" counts as being at the top although a system rule stands
// above it.
TEST_F(FirewallRulesTest, PreMovesStepOverSystemRules) {
  SetLists({Stored(Rule("system_CORVATEL")), Stored(Rule("a")), Stored(Rule("system_y")),
            Stored(Rule("b"))},
           {});
  struct Case {
    std::string name, direction, message;
    Words order;
  } cases[] = {
      {"a", "up", "Rule is already at the top", {"system_CORVATEL", "a", "system_y", "b"}},
      {"b", "down", "Rule is already at the bottom", {"system_CORVATEL", "a", "system_y", "b"}},
      {"system_y", "up", "You cannot move system rules", {"system_CORVATEL", "a", "system_y", "b"}},
      {"a", "left", "Direction must be up or down", {"system_CORVATEL", "a", "system_y", "b"}},
      {"c", "up", "No rule found with given name", {"system_CORVATEL", "a", "system_y", "b"}},
      {"b", "up", "success", {"system_CORVATEL", "b", "system_y", "a"}},
      {"b", "down", "success", {"system_CORVATEL", "a", "system_y", "b"}},
  };
  // The cases share one list and run in order: the last one starts from what the move before it
  // left and restores the first order. Inserting or reordering cases changes what the later ones
  // must expect.
  for (const auto& c : cases) {
    EXPECT_EQ(Said(MovePre(c.name, c.direction)), c.message) << c.name << " " << c.direction;
    EXPECT_EQ(PreNames(), c.order) << c.name << " " << c.direction;
  }
}

TEST_F(FirewallRulesTest, PostMovesSwapWithTheNeighbour) {
  SetLists({}, {Stored(Rule("only"))});
  EXPECT_EQ(Said(MovePost("only", "up")), "Rule is already at the top");
  EXPECT_EQ(Said(MovePost("only", "down")), "Rule is already at the bottom");

  // Post moves have no system rules to step over, so "system_a" moves like its neighbours. The
  // order goes from system_a, b, c to b, system_a, c, and after the second successful move to b,
  // c, system_a.
  SetLists({}, {Stored(Rule("system_a")), Stored(Rule("b")), Stored(Rule("c"))});
  EXPECT_EQ(Said(MovePost("b", "up")), "success");
  EXPECT_EQ(Said(MovePost("b", "sideways")), "Direction must be up or down");
  EXPECT_EQ(Said(MovePost("c", "up")), "success");
  EXPECT_EQ(PostNames(), (Words{"b", "c", "system_a"}));
  EXPECT_THAT(RulesFileText(), HasSubstr(R"("post_filter":[{"name":"b")"));
}

// --- Rules file and system rule ---

TEST_F(FirewallRulesTest, FirstReadWritesEmptyLists) {
  // With no file in the fresh directory, Read() writes one holding both lists empty and logs that
  // it did.
  FRules.Read();
  EXPECT_EQ(RulesFileText(), R"({"pre_filter":[],"post_filter":[]})");
  EXPECT_THAT(LogText(), HasSubstr("INFO: Created a new firewall rules"));
}

TEST_F(FirewallRulesTest, OlderLayoutBecomesThePreRulesAndIsRewritten) {
  // Holds two oddities at once: the rules under the older key "filter", and a null where the post
  // list should be. The null must not make the read fail.
  WriteRulesFile(R"({"filter":[{"name":"old","chain":"INPUT"}],"post_filter":null})");
  FRules.Read();
  EXPECT_EQ(PreNames(), Words{"old"});
  EXPECT_THAT(RulesFileText(), Not(HasSubstr("\"filter\"")));
  EXPECT_THAT(RulesFileText(), HasSubstr(R"("pre_filter":[{"name":"old")"));
  EXPECT_THAT(LogText(), HasSubstr("Migrated global filter rules from Filter to PreFilter"));
}

// The rules the host holds stand for the lists of a file that cannot be
// read: what memory held would come on top of them.
TEST_F(FirewallRulesTest, BrokenFileIsKeptAndRefusesChanges) {
  // Puts a rule in memory first, so the empty list after Read() shows that the old contents were
  // dropped and not kept beside the unreadable file.
  SetLists({Stored(Rule("kept"))}, {});
  WriteRulesFile("{not json");
  FRules.Read();
  EXPECT_EQ(PreNames(), Words{});
  FirewallRuleFilter added = Rule("added");
  const Outcome refused = added.AddPre();
  // A conflict, not a field error: the rule itself is fine, but saving it would overwrite a file
  // whose contents could not be read. The broken text therefore has to be unchanged afterwards.
  EXPECT_EQ(refused.kind(), Outcome::Kind::kConflict);
  EXPECT_THAT(refused.message(), HasSubstr("firewall/rules: is not valid JSON"));
  EXPECT_EQ(RulesFileText(), "{not json");
}

TEST_F(FirewallRulesTest, SystemRuleReplacesEverySystemNamedPreRule) {
  // Of these names "system_old" and "system" are replaced while "systemfoo" stays, so a name that
  // merely begins with "system" is not enough to be taken for a system rule.
  SetLists({Stored(Rule("a")), Stored(Rule("system_old")), Stored(Rule("system")),
            Stored(Rule("systemfoo"))},
           {});
  // Has to be set before the system rule is built, because the port is copied into the rule at
  // that moment.
  Config.WebPort = "9443";
  FRules.SetSystemsRulesFilter();
  // The new rule goes in first, ahead of the user's rules, so a DROP in that list cannot come
  // before the rule that opens the web port.
  EXPECT_EQ(PreNames(), (Words{"system_CORVATEL", "a", "systemfoo"}));
  auto args = FRules.PreRules()[0].CommandArgs("-A");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args,
            (Words{"-A", "INPUT", "-p", "TCP", "--dport", "9443", "-s", "0.0.0.0/0", "-d",
                   "0.0.0.0/0", "-j", "ACCEPT", "-m", "comment", "--comment", "system_CORVATEL"}));
  EXPECT_THAT(RulesFileText(), HasSubstr(R"({"pre_filter":[{"name":"system_CORVATEL")"));
}

// --- Settings ---

TEST_F(FirewallRulesTest, SettingsFirstReadAndRefusedEdit) {
  // The first read finds no file, so it writes the defaults, which are compared as exact text.
  // That text is also the reference for showing that the refused edits below change nothing on
  // disk.
  ASSERT_TRUE(FConfig.Read());
  auto text = ReadWholeFile(FirewallConfigFile());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"ip_forward":true,"ip_forward_ipv6":false,"policy_input":"ACCEPT",)"
                   R"("policy_forward":"ACCEPT","policy_output":"ACCEPT"})");

  // Both tools are present, so the empty list of runs at the end comes from the refusal and not
  // from a missing program.
  RecordingRunner runner({"iptables", "sysctl"});
  ScopedHostRunner host(runner);
  const std::string messages[] = {"Wrong parameter: INPUT policy, should be: ACCEPT or DROP",
                                  "Wrong parameter: FORWARD policy, should be: ACCEPT or DROP",
                                  "Wrong parameter: OUTPUT policy, should be: ACCEPT or DROP"};
  // Each round starts from the current settings and spoils one policy: INPUT and OUTPUT with an
  // empty value, FORWARD with "REJECT". The message must name the chain at fault.
  for (int bad = 0; bad < 3; ++bad) {
    FirewallConfig candidate = FConfig.Get();
    std::string* policies[] = {&candidate.PolicyInput, &candidate.PolicyForward,
                               &candidate.PolicyOutput};
    *policies[bad] = bad == 1 ? "REJECT" : "";
    // A valid change travels with the bad policy. IpForward still being true after the loop shows
    // that a refused edit is dropped as a whole and not applied in part.
    candidate.IpForward = false;
    EXPECT_EQ(Said(FConfig.Edit(candidate)), messages[bad]);
  }
  EXPECT_TRUE(FConfig.Get().IpForward);
  EXPECT_EQ(*ReadWholeFile(FirewallConfigFile()), *text);
  EXPECT_THAT(runner.Runs(), IsEmpty());
}

TEST_F(FirewallRulesTest, FlushesRunTheToolsWithoutAShell) {
  RecordingRunner runner({"iptables", "ip6tables"});
  ScopedHostRunner host(runner);
  // One call flushes the chain for both families, iptables first and then ip6tables.
  EXPECT_TRUE(FirewallRules::DeleteAllRulesMangle("PREROUTING"));
  // The nat table has no FORWARD chain, so the call is refused before a tool runs. The three runs
  // counted below are two for mangle, none for this call and one for filter.
  EXPECT_FALSE(FirewallRules::DeleteAllRulesNat("FORWARD"));
  // Set only now, so the mangle flush above succeeds and just the filter flush meets the failing
  // tool.
  runner.SetAnswer([](const auto&) {
    return RecordingRunner::Failed(1, "iptables: No chain/target/match by that name.");
  });
  EXPECT_FALSE(FirewallRules::DeleteAllRulesFilter("INPUT"));

  auto runs = runner.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Command(), (Words{"iptables", "-t", "mangle", "-F", "PREROUTING"}));
  EXPECT_EQ(runs[1].Command(), (Words{"ip6tables", "-t", "mangle", "-F", "PREROUTING"}));
  EXPECT_EQ(runs[2].Command(), (Words{"iptables", "-t", "filter", "-F", "INPUT"}));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("INFO: Removing all firewall Mangle rules."));
  EXPECT_THAT(log, HasSubstr("ERROR: Unsuccessful removal of all firewall rules: iptables: No "
                             "chain/target/match by that name."));
}

// --- Derived FORWARD rules and the display list ---

Network Net(const std::string& name, const std::string& address, bool client_to_client = false) {
  // The address is parsed from text, so a test can pass text that is no address and get a network
  // without a usable one.
  Network nw;
  nw.Name = NetworkName::FromText(name);
  nw.Address = Cidr::FromText(address);
  nw.ClientToClient = client_to_client;
  return nw;
}

// The prefix may carry host bits: "fd01::1/64" is the form given, while the derived rules must
// show the network "fd01::/64".
Network Net6(const std::string& name, const std::string& address, const std::string& prefix,
             bool client_to_client = false) {
  Network nw = Net(name, address, client_to_client);
  nw.IPv6 = true;
  nw.AddressIPv6 = Cidr::FromText(prefix);
  return nw;
}

NetworkPeering Peering(std::string name, std::string a, std::string b, bool both) {
  NetworkPeering p;
  p.Name = std::move(name);
  p.NetworkA = std::move(a);
  p.NetworkB = std::move(b);
  p.Bidirectional = both;
  return p;
}

// Keeps the appended rules and drops the table header and COMMIT, so expectations list rules
// alone, in the order they were added.
std::vector<std::string> BatchLines(const RuleBatch& batch) {
  std::vector<std::string> lines;
  for (const auto& line : SplitString(batch.RestoreText(), '\n')) {
    if (line.starts_with("-A")) lines.push_back(line);
  }
  return lines;
}

TEST_F(FirewallRulesTest, PairwiseIsolationHonoursPeeringDirection) {
  RecordingRunner runner({"iptables"});
  ScopedHostRunner host(runner);
  // A is the one network that allows client to client traffic, so it alone gets an intra rule. C
  // has no usable address and must produce no rule in any step.
  NetworkMap networks = {{"A", Net("A", "10.1.0.0/24", true)},
                         {"B", Net("B", "10.2.0.0/24")},
                         {"C", Net("C", "not an address")}};
  // P opens A to B only, so the reverse direction still gets its DROP. The second peering names a
  // network missing from the map and has to be skipped.
  std::vector<NetworkPeering> peerings = {Peering("P", "A", "B", false),
                                          Peering("gone", "A", "Deleted", true)};
  RuleBatch batch;
  // The order of the three calls is the order of the rules in the chain. The ACCEPT rules must
  // come before the isolation DROPs, or iptables would drop the peered traffic first.
  commitGlobalPeeringRules(batch, networks, peerings);
  commitIntraNetworkAcceptRules(batch, networks);
  commitGlobalIsolationRules(batch, networks, peerings);

  EXPECT_THAT(BatchLines(batch),
              ElementsAre("-A FORWARD -s 10.1.0.0/24 -d 10.2.0.0/24 -j ACCEPT -m comment "
                          "--comment auto_peering_P_AtoB",
                          "-A FORWARD -s 10.1.0.0/24 -d 10.1.0.0/24 -j ACCEPT -m comment "
                          "--comment auto_intra_A",
                          "-A FORWARD -s 10.2.0.0/24 -d 10.1.0.0/24 -j DROP -m comment "
                          "--comment auto_isolation_B_to_A"));
  EXPECT_THAT(LogText(), HasSubstr("WARN: ipset not available, using individual isolation rules"));

  RuleBatch both;
  // With both directions open, each has its ACCEPT and the pair needs no DROP, so two rules
  // remain.
  peerings[0].Bidirectional = true;
  commitGlobalPeeringRules(both, networks, peerings);
  commitGlobalIsolationRules(both, networks, peerings);
  EXPECT_THAT(BatchLines(both),
              ElementsAre(HasSubstr("auto_peering_P_AtoB"), HasSubstr("auto_peering_P_BtoA")));
}

// IPv6 keeps the networks apart by the same rules, on their prefixes.
TEST_F(FirewallRulesTest, PairwiseIPv6IsolationHonoursPeeringDirection) {
  NetworkMap networks = {{"A", Net6("A", "10.1.0.0/24", "fd01::1/64", true)},
                         {"B", Net6("B", "10.2.0.0/24", "fd02::1/64")},
                         {"C", Net("C", "10.3.0.0/24")}};
  std::vector<NetworkPeering> peerings = {Peering("P", "A", "B", false), Peering("gone", "A", "Deleted", true)};
  // Joins each rule's words into one line, which lets the expectations read like commands.
  auto words = [](const std::vector<IPv6IsolationRule>& rules) {
    std::vector<std::string> lines;
    for (const IPv6IsolationRule& rule : rules) lines.push_back(JoinWords(rule.Words));
    return lines;
  };
  // The last argument selects the form: false writes one DROP for each direction that no peering
  // opens. C has no IPv6 prefix, so it does not appear in the result.
  EXPECT_THAT(words(IPv6IsolationRules(networks, peerings, false)),
              ElementsAre("-A ZV6_ISOLATION -s fd01::/64 -d fd02::/64 -m comment --comment "
                          "auto_peering_ipv6_P_AtoB -j ACCEPT",
                          "-A ZV6_ISOLATION -s fd01::/64 -d fd01::/64 -m comment --comment "
                          "auto_intra_ipv6_A -j ACCEPT",
                          "-A ZV6_ISOLATION -s fd02::/64 -d fd01::/64 -m comment --comment "
                          "auto_isolation_ipv6_B_to_A -j DROP"));

  peerings[0].Bidirectional = true;
  // With the set, a single DROP covers all traffic between members, including peered pairs and
  // traffic inside one network. The peering and intra ACCEPT rules must therefore still come
  // first, even when both directions are open.
  EXPECT_THAT(words(IPv6IsolationRules(networks, peerings, true)),
              ElementsAre(HasSubstr("auto_peering_ipv6_P_AtoB"), HasSubstr("auto_peering_ipv6_P_BtoA"),
                          HasSubstr("auto_intra_ipv6_A"),
                          "-A ZV6_ISOLATION -m set --match-set zov_vpn_nets6 src -m set --match-set "
                          "zov_vpn_nets6 dst -m comment --comment auto_isolation_ipv6_ipset -j DROP"));

  // Without any IPv6 prefix there is nothing to keep apart.
  EXPECT_THAT(IPv6IsolationRules({{"A", Net("A", "10.1.0.0/24")}, {"C", Net("C", "10.3.0.0/24")}}, {}, true),
              IsEmpty());
}

TEST_F(FirewallRulesTest, IsolationNeedsTwoNetworksAndUsesTheSetWhenPossible) {
  RecordingRunner runner({"iptables", "ipset"});
  ScopedHostRunner host(runner);
  RuleBatch one;
  // A lone network has nothing to be kept apart from, so there is no rule and the set is not
  // touched either.
  commitGlobalIsolationRules(one, {{"A", Net("A", "10.1.0.0/24")}}, {});
  EXPECT_TRUE(one.empty());
  EXPECT_THAT(runner.Runs(), IsEmpty());

  RuleBatch two;
  // With ipset available, one rule replaces the two pairwise DROPs that A and B would need without
  // a peering.
  commitGlobalIsolationRules(two, {{"A", Net("A", "10.1.0.0/24")}, {"B", Net("B", "10.2.0.0/24")}},
                             {});
  EXPECT_THAT(BatchLines(two),
              ElementsAre("-A FORWARD -m set --match-set zov_vpn_nets src -m set --match-set "
                          "zov_vpn_nets dst -j DROP -m comment --comment auto_isolation_ipset"));
  EXPECT_THAT(runner.Runs(), Not(IsEmpty())) << "the set is refreshed before the rule";
}

TEST_F(FirewallRulesTest, DisplayListOrder) {
  // Leaves out ipset, so the list shows one isolation row for each direction instead of a single
  // set rule.
  RecordingRunner runner({"iptables"});
  ScopedHostRunner host(runner);
  SetLists({Stored(Rule("a")), Stored(Rule("system_CORVATEL"))}, {});
  SNetworks.SetNetwork(Net6("A", "10.1.0.0/24", "fd01::1/64"));
  SNetworks.SetNetwork(Net6("B", "10.2.0.0/24", "fd02::1/64"));
  // SNetworks is shared by the whole process. Removing the networks in a destructor does it
  // however the test body is left, so they cannot add isolation rules to later tests.
  struct Cleanup {
    ~Cleanup() {
      SNetworks.DeleteNetwork("A");
      SNetworks.DeleteNetwork("B");
    }
  } cleanup;

  // The system rule is shown first although it is stored after "a", then the user's rules, then
  // IPv4 isolation and last IPv6. Auto is true for the system rule and the derived rows, and false
  // for the user's own rule.
  auto rows = GetGlobalPreRules();
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& row : rows) seen.emplace_back(row.Name, row.Auto);
  EXPECT_THAT(seen, ElementsAreArray(std::vector<std::pair<std::string, bool>>{
                        {"system_CORVATEL", true},
                        {"a", false},
                        {"auto_isolation_A_to_B", true},
                        {"auto_isolation_B_to_A", true},
                        {"auto_isolation_ipv6_A_to_B", true},
                        {"auto_isolation_ipv6_B_to_A", true}}));
  // Row 2 is the IPv4 DROP from A to B and row 4 its IPv6 counterpart. A derived rule has no
  // protocol match, which is shown as "ANY".
  EXPECT_EQ(rows[2].Sip, "10.1.0.0/24");
  EXPECT_EQ(rows[2].Dip, "10.2.0.0/24");
  EXPECT_EQ(rows[2].Chain, "FORWARD");
  EXPECT_EQ(rows[2].Protocol, "ANY");
  EXPECT_EQ(rows[4].Sip, "fd01::/64");
  EXPECT_EQ(rows[4].Dip, "fd02::/64");
  EXPECT_EQ(rows[4].Action, "DROP");
}

}  // namespace
}  // namespace corvatel
