// The kernel state a load-and-commit builds, read back with the real tools
// of the sandbox host, in a form that compares equal when the state is the
// same: netfilter's counters and iptables-save's time stamps left out, and
// the listings whose order the kernel does not keep (WireGuard peers, tc
// classes) sorted.
#pragma once

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "support/shell.h"

namespace corvatel::testing {

// The lines of `text` without packet and byte counters and comment lines,
// in their order or sorted.
inline std::string WithoutCounters(const std::string& text, bool sorted) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    if (auto counters = line.rfind(" ["); line.starts_with(":") && counters != std::string::npos) {
      line.erase(counters);
    }
    lines.push_back(line);
  }
  if (sorted) std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  return joined;
}

// The lines of `a` that `b` lacks, each led by "- ", then those of `b`
// that `a` lacks, each led by "+ "; empty when both hold the same lines.
inline std::string LinesThatDiffer(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> sorted;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) sorted.push_back(line);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  const std::vector<std::string> left = lines(a), right = lines(b);
  std::vector<std::string> onlyLeft, onlyRight;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(onlyLeft));
  std::set_difference(right.begin(), right.end(), left.begin(), left.end(), std::back_inserter(onlyRight));
  std::string text;
  for (const auto& line : onlyLeft) text += "- " + line + "\n";
  for (const auto& line : onlyRight) text += "+ " + line + "\n";
  return text;
}

struct KernelState {
  std::string iptables;
  std::string ip6tables;
  std::string wg;
  std::string rules;
  std::string classes;

  // The classes are read from `devices`.
  static KernelState Read(const std::vector<std::string>& devices) {
    KernelState state{WithoutCounters(Shell("iptables-save"), false),
                      WithoutCounters(Shell("ip6tables-save"), false),
                      WithoutCounters(Shell("wg show all dump"), true), Shell("ip rule"), ""};
    for (const auto& dev : devices) {
      state.classes += dev + ":\n" + WithoutCounters(Shell("tc class show dev " + dev), true);
    }
    return state;
  }

  // What differs from `other`, part by part, as LinesThatDiffer shows it
  // (a rule moved within its chain shows as the whole chain); empty when
  // nothing does.
  std::string DifferencesFrom(const KernelState& other) const {
    const std::pair<const char*, const std::string KernelState::*> parts[] = {
        {"iptables", &KernelState::iptables}, {"ip6tables", &KernelState::ip6tables}, {"wg", &KernelState::wg},
        {"ip rule", &KernelState::rules},     {"tc", &KernelState::classes}};
    std::string text;
    for (const auto& [name, part] : parts) {
      if (this->*part == other.*part) continue;
      std::string lines = LinesThatDiffer(this->*part, other.*part);
      text += std::string(name) + ":\n" + (lines.empty() ? "  the same lines in another order\n" : lines);
    }
    return text;
  }
};

}  // namespace corvatel::testing
