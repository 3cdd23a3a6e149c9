// The kernel state a load-and-commit builds, read back with the real tools
// of the sandbox host, in a form that compares equal when the state is the
// same: netfilter's counters and iptables-save's time stamps left out, and
// the listings whose order the kernel does not keep (WireGuard peers, tc
// classes) sorted.
#pragma once

#include <algorithm>
#include <sstream>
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
};

}  // namespace corvatel::testing
