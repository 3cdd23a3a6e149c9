// The policy-routing rules of networks whose record cannot be read. The
// start flushes the built-in mangle chains and sets up the routing of the
// networks it can read; the connection-mark rules of the others ("wg_" and
// "ovpn_" + "connmark_", "restore_", "output_" + the network's name) are
// taken from the host before the flush and go back after it, so a damaged
// record does not send its clients' replies out of the wrong side.
#include <mutex>

#include "base/shell_split.h"
#include "base/strings.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host.h"
#include "corvatel/host/netfilter_batch.h"

namespace corvatel {

namespace {

bool IsKeptRoutingComment(const std::string& comment, const std::set<std::string>& networks) {
  for (const char* side : {"wg_", "ovpn_"}) {
    for (const char* kind : {"connmark_", "restore_", "output_"}) {
      const std::string prefix = std::string(side) + kind;
      if (comment.starts_with(prefix) && networks.contains(comment.substr(prefix.size()))) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::vector<std::string>> ListKeptRoutingRules(const std::set<std::string>& networks) {
  std::vector<std::vector<std::string>> kept;
  if (networks.empty()) return kept;
  auto iptables = Host().Find("iptables");
  if (!iptables) return kept;
  const std::string listing = Host().OutputOrEmpty(*iptables, {"-t", "mangle", "-S"});
  for (const std::string& line : SplitString(listing, '\n')) {
    if (!line.starts_with("-A PREROUTING ") && !line.starts_with("-A OUTPUT ")) continue;
    std::vector<std::string> words = shellSplit(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--comment" && IsKeptRoutingComment(words[i + 1], networks)) {
        kept.push_back(std::move(words));
        break;
      }
    }
  }
  return kept;
}

Result<void> PutBackRoutingRules(const std::vector<std::vector<std::string>>& rules) {
  if (rules.empty()) return Ok();
  RuleBatch batch;
  for (const std::vector<std::string>& words : rules) batch.AddWords("mangle", words);
  return batch.Apply();
}

}  // namespace corvatel
