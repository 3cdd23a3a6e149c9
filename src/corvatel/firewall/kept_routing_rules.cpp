// The policy-routing rules of networks whose record cannot be read. The
// start flushes the built-in mangle chains and sets up the routing of the
// networks it can read; the connection-mark rules of the others ("wg_" and
// "ovpn_" + "connmark_", "restore_", "output_" + the network's name) are
// taken from the host before the flush and go back after it, so a damaged
// record does not send its clients' replies out of the wrong side.
#include <filesystem>
#include <mutex>
#include <set>

#include "base/record_file.h"
#include "base/record_reading.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/host/host.h"
#include "config/config.h"
#include "config/log.h"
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

bool IsKeptComment(const std::string& comment, const std::set<std::string>& networks) {
  return IsKeptRoutingComment(comment, networks) ||
         (comment.starts_with("auto_intra_") && networks.contains(comment.substr(std::string_view("auto_intra_").size())));
}

bool OfKeptNetwork(const std::vector<std::string>& words, const std::set<std::string>& networks) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--comment") return IsKeptComment(words[i + 1], networks);
  }
  return false;
}

std::string KeptStartRulesFile() { return Config.DataDir + "firewall/" + kKeptStartRulesFileName; }

// `listed`, then the rules of `found` it lacks that belong to `networks`.
std::vector<std::vector<std::string>> Merged(std::vector<std::vector<std::string>> listed, const Json* found,
                                             const std::set<std::string>& networks) {
  if (found == nullptr || !found->is_array()) return listed;
  std::set<std::vector<std::string>> have(listed.begin(), listed.end());
  for (const Json& rule : *found) {
    if (!rule.is_array()) continue;
    std::vector<std::string> words;
    for (const Json& word : rule) {
      if (word.is_string()) words.push_back(word.get<std::string>());
    }
    if (words.size() != rule.size() || !OfKeptNetwork(words, networks) || have.contains(words)) continue;
    have.insert(words);
    listed.push_back(std::move(words));
  }
  return listed;
}

}  // namespace

KeptStartRules KeepStartRulesOnDisk(const std::set<std::string>& networks, KeptStartRules listed) {
  const std::string file = KeptStartRulesFile();
  if (networks.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return listed;
  }
  // A file the last start could not finish writing holds nothing to add.
  RecordDocumentRead found = ReadRecordDocument(file);
  if (found.file.Read()) {
    const Json& document = found.document;
    listed.forward = Merged(std::move(listed.forward), document.contains("forward") ? &document["forward"] : nullptr,
                            networks);
    listed.mangle = Merged(std::move(listed.mangle), document.contains("mangle") ? &document["mangle"] : nullptr,
                           networks);
  }
  Json document = Json::object();
  document["forward"] = listed.forward;
  document["mangle"] = listed.mangle;
  if (auto written = WriteFileAtomically(file, DumpJson(document), kModePublic); !written) {
    LogERROR("The kept rules of the networks whose record cannot be read are not on disk: " +
             written.error().message);
  }
  return listed;
}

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
