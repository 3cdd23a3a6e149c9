/*
 * Builds port forward keys and finds, completes and removes the firewall rules of a network.
 * NetworkRuleList maps a rule type to its top or custom list and returns a pointer into the
 * caller's NetworkFirewall, so RemoveNetworkRules changes that record directly.
 */
#include "corvatel/networks/network_entries.h"

#include "base/address.h"
#include "base/strings.h"

namespace corvatel {

namespace {

std::string UpperTrimmed(std::string_view text) {
  std::string upper(TrimSpace(text));
  // Shifts ASCII letters only, whatever the locale; " tcp " becomes "TCP".
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return upper;
}

// A value that is not blank stays as written, surrounding blanks included.
void DefaultWhenBlank(std::string& value, const char* fallback) {
  if (TrimSpace(value).empty()) value = fallback;
}

}  // namespace

std::string PortForwardKey(int64_t dstPort, std::string_view protocol) {
  return std::to_string(dstPort) + "_" + std::string(protocol);
}

// The port is parsed and printed again so that the key has the form PortForwardKey gives a number:
// "443" and "tcp" make "443_tcp".
std::optional<std::string> PortForwardKeyFromPath(std::string_view dstPort, std::string_view protocol) {
  std::optional<int64_t> port = ParseDecimal(dstPort);
  if (!port) return std::nullopt;
  return PortForwardKey(*port, protocol);
}

bool IsNetworkRuleType(std::string_view ruleType) {
  return ruleType == "filter" || ruleType == "nat" || ruleType == "dnat" || ruleType == "mangle";
}

// Returns nullptr for exactly the types IsNetworkRuleType rejects; a new type has to go into both.
std::vector<NetworkFirewallRule>* NetworkRuleList(NetworkFirewall& firewall, std::string_view ruleType, bool top) {
  if (ruleType == "filter") return top ? &firewall.TopFilter : &firewall.CustomFilter;
  if (ruleType == "nat") return top ? &firewall.TopNat : &firewall.CustomNat;
  if (ruleType == "dnat") return top ? &firewall.TopDNat : &firewall.CustomDNat;
  if (ruleType == "mangle") return top ? &firewall.TopMangle : &firewall.CustomMangle;
  return nullptr;
}

void NormaliseNewRule(NetworkFirewallRule& rule) {
  rule.Action = UpperTrimmed(rule.Action);
  // Trimming comes before the empty test, so a protocol of blanks also becomes "ANY". Action gets
  // no default.
  rule.Protocol = UpperTrimmed(rule.Protocol);
  if (rule.Protocol.empty()) rule.Protocol = "ANY";
  DefaultWhenBlank(rule.Sip, "0.0.0.0/0");
  DefaultWhenBlank(rule.Dip, "0.0.0.0/0");
  DefaultWhenBlank(rule.Sport, "0");
  DefaultWhenBlank(rule.Dport, "0");
}

size_t RemoveNetworkRules(NetworkFirewall& firewall, std::string_view ruleType, const std::string& name) {
  for (bool top : {true, false}) {
    std::vector<NetworkFirewallRule>* list = NetworkRuleList(firewall, ruleType, top);
    if (list == nullptr) return 0;
    size_t removed = std::erase_if(*list, [&name](const NetworkFirewallRule& rule) { return rule.Name == name; });
    // Stops at the first list with a match: a name in both loses its top rules, and its custom
    // ones stay until another call.
    if (removed > 0) return removed;
  }
  return 0;
}

}  // namespace corvatel
