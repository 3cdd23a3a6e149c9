// A network's chain contents as the kernel holds them, and the cost of
// sending the same contents one iptables command per rule: the baseline the
// batched refills are measured against.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/shell_split.h"
#include "base/strings.h"
#include "bench/support/bench_support.h"
#include "corvatel/firewall/network_firewall.h"

namespace corvatel::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One table's part of what the network's chains hold.
struct TableRules {
  std::string program;  // iptables or ip6tables
  std::string table;
  std::vector<std::string> chains;
  std::vector<std::string> rules;  // "-A CHAIN ..." as iptables-save prints them
};

inline std::vector<TableRules> SavedRules(const std::string& network_name) {
  NetworkChains names = NetworkChainNames(network_name);
  std::vector<TableRules> tables = {
      {"iptables", "filter", {names.Filter}, {}},
      {"iptables", "nat", {names.Nat, names.DNat}, {}},
      {"iptables", "mangle", {names.Mangle}, {}},
      {"ip6tables", "mangle", {names.Mangle}, {}},
  };
  for (auto& t : tables) {
    for (auto& line : SplitString(Output(t.program + "-save", {"-t", t.table}), '\n')) {
      for (const auto& chain : t.chains) {
        if (line.starts_with("-A " + chain + " ")) t.rules.push_back(line);
      }
    }
  }
  return tables;
}

inline size_t RuleCount(const std::vector<TableRules>& tables) {
  size_t count = 0;
  for (const auto& t : tables) count += t.rules.size();
  return count;
}

// Seconds the chains take refilled with one iptables run per flush and per
// rule. The commands are prepared first, so only the runs are timed.
inline double OneCommandPerRule(const std::vector<TableRules>& tables) {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  for (const auto& t : tables) {
    std::string path = *Runner().LookPath(t.program);
    for (const auto& chain : t.chains) commands.push_back({path, {"-t", t.table, "-F", chain}});
    for (const auto& rule : t.rules) {
      std::vector<std::string> args = {"-t", t.table};
      for (auto& word : shellSplit(rule)) args.push_back(std::move(word));
      commands.push_back({path, std::move(args)});
    }
  }
  auto start = Clock::now();
  for (const auto& [path, args] : commands) (void)Runner().Run(path, args);
  return Seconds(Clock::now() - start);
}

// The same estimated from the first `sample` rules of each table: every
// run appends one rule to a chain and costs about the same, so the time of
// the sample's runs is scaled to the whole count. The chains are left
// holding the sample only.
inline double OneCommandPerRuleEstimate(const std::vector<TableRules>& tables, size_t sample) {
  std::vector<TableRules> sampled = tables;
  size_t all = 0, runs = 0;
  for (auto& t : sampled) {
    all += t.chains.size() + t.rules.size();
    if (t.rules.size() > sample) t.rules.resize(sample);
    runs += t.chains.size() + t.rules.size();
  }
  return runs == 0 ? 0 : OneCommandPerRule(sampled) * static_cast<double>(all) / runs;
}

}  // namespace corvatel::bench
