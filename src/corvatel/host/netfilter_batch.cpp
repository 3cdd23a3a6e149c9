#include "corvatel/host/netfilter_batch.h"

#include <algorithm>

#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"

namespace corvatel {

namespace {

// iptables-restore and ipset restore read words separated by blanks, with
// double quotes grouping. The system's rule texts (names, comments, log prefixes) are
// validated to letters, digits, "_", "-" and blanks, so quoting is enough.
std::string QuoteWord(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"'") == std::string::npos) return word;
  return "\"" + word + "\"";
}

// The words of one rule as iptables-restore reads them back.
std::string RestoreWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += QuoteWord(word);
  }
  return text;
}

// Runs `program args` with `input` on standard input; the error when the
// program is missing or refuses the input, which is logged unless the
// refusal is expected.
Result<void> RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                          const std::string& what, Refusals refusals) {
  const bool log = refusals == Refusals::kLogged;
  auto path = log ? Host().LookPathOrLog(program) : Host().Find(program);
  if (!path) return Error{"Package not found: " + program};
  ProcessOptions options;
  options.stdin_data = input;
  auto run = Host().runner().Run(*path, args, options);
  if (run && run->Success()) return Ok();
  Error refused{what + " refused: " + (run ? std::string(TrimSpace(run->output)) : run.error().message)};
  if (log) LogERROR(refused.message);
  return refused;
}

// One command; a refusal is logged unless expected. A missing program is
// logged only where refusals are expected: the batch that fell back to this
// line has already said so otherwise.
Result<void> RunLine(const std::string& program, const std::vector<std::string>& args,
                     Refusals refusals = Refusals::kLogged) {
  auto path = refusals == Refusals::kExpected ? Host().LookPathOrLog(program) : Host().Find(program);
  if (!path) return Error{"Package not found: " + program};
  auto run = Host().runner().Run(*path, args);
  if (run && run->Success()) return Ok();
  Error refused{program + " " + RestoreWords(args) +
                " refused: " + (run ? std::string(TrimSpace(run->output)) : run.error().message)};
  if (refusals == Refusals::kLogged) LogERROR(refused.message);
  return refused;
}

}  // namespace

void RuleBatch::Add(std::vector<std::string> words) {
  Line line;
  line.table = "filter";
  for (size_t i = 0; i < words.size(); ++i) {
    if ((words[i] == "-t" || words[i] == "--table") && i + 1 < words.size()) {
      line.table = words[++i];
      continue;
    }
    line.words.push_back(std::move(words[i]));
  }
  if (!line.words.empty()) lines_.push_back(std::move(line));
}

void RuleBatch::AddWords(std::string table, std::vector<std::string> words) {
  if (!words.empty()) lines_.push_back(Line{std::move(table), std::move(words), false});
}

void RuleBatch::ResetChain(std::string_view table, std::string_view chain) {
  lines_.push_back(Line{std::string(table), {std::string(chain)}, true});
}

std::vector<std::string> RuleBatch::Tables() const {
  // Tables in the order they first appear; inside a table the lines keep
  // their order, which is the order of the rules in the chain.
  std::vector<std::string> order;
  for (const auto& line : lines_) {
    if (std::find(order.begin(), order.end(), line.table) == order.end()) order.push_back(line.table);
  }
  return order;
}

std::string RuleBatch::RestoreText(const std::string& table) const {
  std::string text = "*" + table + "\n";
  for (const auto& line : lines_) {
    if (line.table != table) continue;
    text += line.chain_reset ? ":" + line.words.front() + " - [0:0]" : RestoreWords(line.words);
    text += '\n';
  }
  return text + "COMMIT\n";
}

std::string RuleBatch::RestoreText() const {
  std::string text;
  for (const auto& table : Tables()) text += RestoreText(table);
  return text;
}

Result<void> RuleBatch::Apply(Refusals refusals) const {
  if (lines_.empty()) return Ok();
  const bool v6 = family_ == IpFamily::kIPv6;
  const std::string restore = v6 ? "ip6tables-restore" : "iptables-restore";
  const std::string single = v6 ? "ip6tables" : "iptables";
  std::lock_guard lock(HostStateMutex());
  HostSteps refused;
  for (const auto& table : Tables()) {
    if (RunWithInput(restore, {"--noflush"}, RestoreText(table), restore, refusals)) continue;
    refused.Note(ApplyLineByLine(single, table, refusals));
  }
  return refused.Answer();
}

bool RuleBatch::TryApply() const {
  if (lines_.empty()) return true;
  const std::string restore = family_ == IpFamily::kIPv6 ? "ip6tables-restore" : "iptables-restore";
  auto path = Host().LookPathOrLog(restore);
  if (!path) return false;
  std::lock_guard lock(HostStateMutex());
  for (const auto& table : Tables()) {
    ProcessOptions options;
    options.stdin_data = RestoreText(table);
    auto run = Host().runner().Run(*path, {"--noflush"}, options);
    if (run && run->Success()) continue;
    LogDEBUG(restore + " refused: " + (run ? std::string(TrimSpace(run->output)) : run.error().message));
    return false;
  }
  return true;
}

// One refused line fails its whole table: apply it line by line so that the
// others still reach the kernel, each refusal logged on its own.
Result<void> RuleBatch::ApplyLineByLine(const std::string& program, const std::string& table, Refusals refusals) const {
  // A removal of what may already be gone changes nothing when refused.
  const bool expected = refusals == Refusals::kExpected;
  HostSteps refused;
  for (const auto& line : lines_) {
    if (line.table != table) continue;
    if (line.chain_reset) {
      // A chain that exists is flushed; one that does not is created.
      if (!RunLine(program, {"-t", table, "-F", line.words.front()}, refusals)) {
        Result<void> created = RunLine(program, {"-t", table, "-N", line.words.front()}, refusals);
        if (!expected) refused.Note(std::move(created));
      }
      continue;
    }
    std::vector<std::string> args = {"-t", table};
    args.insert(args.end(), line.words.begin(), line.words.end());
    Result<void> applied = RunLine(program, args, refusals);
    if (!expected) refused.Note(std::move(applied));
  }
  return refused.Answer();
}

Result<void> IpsetBatch::Apply() const {
  if (lines_.empty()) return Ok();
  std::lock_guard lock(HostStateMutex());
  std::string input;
  for (const auto& line : lines_) input += RestoreWords(line) + "\n";
  if (RunWithInput("ipset", {"restore"}, input, "ipset restore", Refusals::kLogged)) return Ok();
  HostSteps refused;
  for (const auto& line : lines_) refused.Note(RunLine("ipset", line));
  return refused.Answer();
}

}  // namespace corvatel
