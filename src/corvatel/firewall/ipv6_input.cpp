#include "corvatel/firewall/ipv6_input.h"

#include <vector>

#include "base/shell_split.h"
#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

bool HasGlobalIPv6Address() {
  auto listed = Host().OutputOrError("ip", {"-6", "-o", "address", "show", "scope", "global"});
  return listed && !TrimSpace(*listed).empty();
}

// The target of one rule of `ip6tables -S`, "" when it has none.
std::string TargetOf(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-j") return words[i + 1];
  }
  return "";
}

// A rule that only accepts or logs lets every packet on; any other target
// (DROP, REJECT, a chain of the host's) may close something.
bool AcceptsEverything(const std::string& listing) {
  for (const std::string& line : SplitString(listing, '\n')) {
    const std::vector<std::string> words = shellSplit(line);
    if (words.size() >= 3 && words[0] == "-P" && words[1] == "INPUT" && words[2] != "ACCEPT") return false;
    if (words.size() < 2 || words[0] != "-A" || words[1] != "INPUT") continue;
    const std::string target = TargetOf(words);
    if (!target.empty() && target != "ACCEPT" && target != "LOG") return false;
  }
  return true;
}

}  // namespace

bool IPv6InputOpen() {
  if (!HasGlobalIPv6Address()) return false;
  auto listing = Host().OutputOrError("ip6tables", {"-S", "INPUT"});
  return listing && AcceptsEverything(*listing);
}

std::optional<std::string> IPv6InputLeftOpen(const std::string& policyInput) {
  if (policyInput != "DROP" || !IPv6InputOpen()) return std::nullopt;
  return std::string(kIPv6InputOpenWarning);
}

}  // namespace corvatel
