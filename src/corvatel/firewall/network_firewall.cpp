#include "corvatel/firewall/network_firewall.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "base/address.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "base/encoding.h"
#include "base/shell_split.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/firewall/client_mark_comments.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/host/host.h"
#include "corvatel/firewall/routing.h"
#include "corvatel/networks/client_marks.h"
#include "corvatel/networks/networks_off_host.h"

namespace corvatel {

namespace {

// iptables keeps 29 bytes for a chain name including its terminating zero,
// so 28 is the longest name it takes; a hashed name is 28 bytes long: the
// stem, "_" and four hexadecimal digits.
constexpr size_t kMaxNetworkChainName = 28;
constexpr size_t kHashedChainStem = 23;
// iptables refuses longer LOG prefixes.
constexpr size_t kMaxLogPrefix = 29;

void LogLeftOut(std::string_view network, std::string_view rule, std::string_view why) {
  LogERROR("Network " + std::string(network) + ": rule " + std::string(rule) +
           " left out: " + std::string(why));
}

// --- Values checked before they enter a rule ---

std::optional<IpFamily> FamilyOf(std::string_view addressOrPrefix) {
  if (addressOrPrefix.find(':') != std::string_view::npos) {
    return IsAddressOrPrefix(addressOrPrefix) ? std::optional(IpFamily::kIPv6) : std::nullopt;
  }
  auto prefix = IpPrefix::Parse(addressOrPrefix);
  if (IsIPv4Address(addressOrPrefix) || (prefix && prefix->Is4())) return IpFamily::kIPv4;
  return std::nullopt;
}

bool IsIPv4AddressOrPrefix(std::string_view text) { return FamilyOf(text) == IpFamily::kIPv4; }

// An address that source NAT may write or port forwards may listen on: not
// the loopback or the unspecified address, which a host without a default
// route would otherwise offer as its own.
bool IsHostAddress(std::string_view text) {
  if (!IsIPv4Address(text)) return false;
  return !text.starts_with("127.") && text != "0.0.0.0";
}

// Ports and marks are written in plain decimal: iptables reads "022" as
// octal.
std::optional<int64_t> PortNumber(std::string_view text) {
  if (!IsPort(text)) return std::nullopt;
  return ParseDecimal(text);
}

std::optional<int64_t> MarkNumber(std::string_view text) {
  std::optional<int64_t> value;
  if (text.starts_with("0x") && text.size() > 2 && text.size() <= 10 &&
      text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos) {
    value = std::stoll(std::string(text.substr(2)), nullptr, 16);
  } else {
    value = ParseDecimal(text);
  }
  if (!value || *value < 0 || *value > 0xffffffffLL) return std::nullopt;
  return value;
}

// Marks above kMaxClientMark would land in another client's range once an
// offset is added.
bool HasClientMark(const Client& client) { return client.Mangle.InRange(); }

bool IsPortNumber(int64_t port) { return port >= 0 && port <= 65535; }

bool IsConntrackState(std::string_view state) {
  return state == "ESTABLISHED" || state == "RELATED" || state == "INVALID" || state == "NEW" ||
         state == "UNTRACKED";
}

std::vector<std::string> ConntrackMatch(const std::vector<std::string>& states) {
  std::string joined;
  for (const auto& state : states) {
    if (!IsConntrackState(state)) continue;
    if (!joined.empty()) joined += ',';
    joined += state;
  }
  if (joined.empty()) return {};
  return {"-m", "conntrack", "--ctstate", joined};
}

// "P=" + upstream IP + ",N=" + network name + " ": the traffic-logging
// service tells networks apart by it.
std::string ForwardLogPrefix(const NetworkEgress& egress, const Network& nw) {
  return "P=" + egress.UpstreamIP + ",N=" + nw.Name.Text() + " ";
}

// The route comment keeps the destination readable: "/" becomes "_".
std::string RouteRuleName(std::string_view destination) {
  std::string name = "auto_route_" + std::string(destination);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// --- The automatic rules ---

void AddFilterRules(RuleBatch& batch, const std::string& chain, const Network& nw,
                    const NetworkEgress& egress, const ConnectionLogging& logging) {
  const std::string subnet = NetworkSubnet(nw);
  if (subnet.empty()) return;
  for (const auto& route : nw.Routes) {
    const std::string name = RouteRuleName(route.Destination);
    if (!IsIPv4AddressOrPrefix(route.Destination)) {
      LogLeftOut(nw.Name.Text(), name, "the destination is not an IPv4 address or prefix");
      continue;
    }
    batch.Add(RuleWords({{"-A", chain, "-s", subnet, "-d", route.Destination, "-j", "ACCEPT"},
                         CommentWords(name)}));
  }
  if (!logging.Enabled || !nw.WireGuardOn()) return;
  const std::string prefix = ForwardLogPrefix(egress, nw);
  if (!IsIPv4Address(egress.UpstreamIP) || prefix.size() > kMaxLogPrefix) {
    LogLeftOut(nw.Name.Text(), "auto_log_out_" + nw.Name.Text(),
               "the log prefix needs an upstream address and at most 29 characters");
    return;
  }
  const std::vector<std::string> conntrack = ConntrackMatch(logging.States);
  batch.Add(RuleWords({{"-A", chain, "-s", subnet, "!", "-d", subnet},
                       conntrack,
                       {"-j", "LOG", "--log-level", "4", "--log-prefix", prefix},
                       CommentWords("auto_log_out_" + nw.Name.Text())}));
  if (!logging.Incoming) return;
  batch.Add(RuleWords({{"-A", chain, "!", "-s", subnet, "-d", subnet},
                       conntrack,
                       {"-j", "LOG", "--log-level", "5", "--log-prefix", prefix},
                       CommentWords("auto_log_in_" + nw.Name.Text())}));
}

void AddNatRules(RuleBatch& batch, const std::string& chain, const Network& nw,
                 const NetworkEgress& egress) {
  const std::string subnet = NetworkSubnet(nw);
  if (nw.DisableNat || subnet.empty()) return;
  const std::string name = "auto_nat_" + nw.Name.Text();
  std::vector<std::string> rule = {"-t", "nat", "-A", chain, "-s", subnet};
  if (egress.WgUpstream && !egress.UpstreamInterface.empty()) {
    if (!validIfaceName(egress.UpstreamInterface)) {
      LogLeftOut(nw.Name.Text(), name, "the upstream interface name is not valid");
      return;
    }
    rule.insert(rule.end(), {"-o", egress.UpstreamInterface});
  }
  if (!IsHostAddress(egress.UpstreamIP)) {
    LogLeftOut(nw.Name.Text(), name, "the network has no upstream address");
    return;
  }
  batch.Add(RuleWords({rule, {"-j", "SNAT", "--to-source", egress.UpstreamIP}, CommentWords(name)}));
}

void AddDNatRules(RuleBatch& batch, const std::string& chain, const Network& nw,
                  const NetworkEgress& egress) {
  for (const auto& [key, forward] : nw.PortForwards) {
    auto client = nw.Clients.find(forward.ToClient);
    if (client == nw.Clients.end()) continue;
    const std::string name =
        "auto_dnat_" + forward.ToClient + "_" + std::to_string(forward.DstPort);
    const std::string protocol = forward.Protocol.empty() ? "tcp" : forward.Protocol;
    const bool valid = IsLetterNum(forward.ToClient) && (protocol == "tcp" || protocol == "udp") &&
                       IsPortNumber(forward.DstPort) && IsPortNumber(forward.ToPort) &&
                       IsHostAddress(egress.PublicIP) && client->second.IPv4.Is4();
    if (!valid) {
      LogLeftOut(nw.Name.Text(), name, "the forward, its client's or the public address is invalid");
      continue;
    }
    batch.Add(RuleWords({{"-t", "nat", "-A", chain, "-p", protocol, "-d", egress.PublicIP,
                          "--dport", std::to_string(forward.DstPort), "-j", "DNAT",
                          "--to-destination",
                          client->second.IPv4.Text() + ":" + std::to_string(forward.ToPort)},
                         CommentWords(name)}));
  }
}

// Whether the client asks for mark rules at all, and which families it
// gets them in; a refill and the change of one client decide alike through
// these.
bool HasMarkRules(const Client& client) {
  return !client.Status.IsDisabled() && !client.Mangle.empty();
}

bool MarkRulesValid(const Client& client) { return client.Name.IsValid() && HasClientMark(client); }

struct MarkFamilies {
  bool v4 = false;
  bool v6 = false;
};

MarkFamilies MarkFamiliesOf(bool networkIPv6, const Client& client) {
  if (!HasMarkRules(client) || !MarkRulesValid(client)) return {};
  return {client.IPv4.Is4(),
          networkIPv6 && !client.IPv6.empty() && client.IPv6.Is6()};
}

// The client's mark rules without their "-t mangle -A CHAIN" head: the
// matches, the target and the comment. Rules a refill leaves out are
// logged when `leftOut` names the network.
struct ClientMarkRules {
  std::vector<std::vector<std::string>> v4;
  std::vector<std::vector<std::string>> v6;
};

ClientMarkRules MarkRulesOf(bool networkIPv6, const Client& client, const std::string* leftOut) {
  ClientMarkRules rules;
  if (!HasMarkRules(client)) return rules;
  const std::string& name = client.Name.Text();
  if (!MarkRulesValid(client)) {
    if (leftOut) {
      LogLeftOut(*leftOut, ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, name),
                 "the client's name or its mark (1 to 16383) is not valid");
    }
    return rules;
  }
  const MarkFamilies families = MarkFamiliesOf(networkIPv6, client);
  if (families.v4) {
    rules.v4.push_back(RuleWords({{"-d", client.IPv4.Text(), "-s", "0.0.0.0/0", "-j", "MARK",
                                   "--set-mark", MangleMark(kDownloadIPv4MarkOffset, client.Mangle)},
                                  CommentWords(ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, name))}));
    rules.v4.push_back(RuleWords({{"-s", client.IPv4.Text(), "-d", "0.0.0.0/0", "-j", "MARK",
                                   "--set-mark", MangleMark(kUploadIPv4MarkOffset, client.Mangle)},
                                  CommentWords(ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv4, name))}));
  } else if (leftOut) {
    LogLeftOut(*leftOut, ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, name), "the client has no IPv4 address");
  }
  if (!networkIPv6 || client.IPv6.empty()) return rules;
  if (!families.v6) {
    if (leftOut) {
      LogLeftOut(*leftOut, ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv6, name), "the client's IPv6 address is not valid");
    }
    return rules;
  }
  rules.v6.push_back(RuleWords({{"-d", client.IPv6.Text(), "-s", "::/0", "-j", "MARK", "--set-mark",
                                 MangleMark(kDownloadIPv6MarkOffset, client.Mangle)},
                                CommentWords(ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv6, name))}));
  rules.v6.push_back(RuleWords({{"-s", client.IPv6.Text(), "-d", "::/0", "-j", "MARK", "--set-mark",
                                 MangleMark(kUploadIPv6MarkOffset, client.Mangle)},
                                CommentWords(ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv6, name))}));
  return rules;
}

// The head of a rule command followed by the rule.
std::vector<std::string> Headed(std::vector<std::string> head, const std::vector<std::string>& rule) {
  head.insert(head.end(), rule.begin(), rule.end());
  return head;
}

// The rules of one family by mark block, blocks in order.
using BlockRules = std::map<int, std::vector<std::vector<std::string>>>;

// Each block's chain declared empty and filled, then the jumps to them in
// M, which stand where the clients' rules stood before they had blocks.
void AddMarkBlocks(RuleBatch& batch, const std::string& chain, const std::string& network,
                   const BlockRules& blocks) {
  for (const auto& [block, rules] : blocks) {
    const std::string sub = MarkBlockChain(network, block);
    batch.ResetChain("mangle", sub);
    for (const auto& rule : rules) batch.Add(Headed({"-t", "mangle", "-A", sub}, rule));
  }
  for (const auto& [block, rules] : blocks) {
    batch.Add({"-t", "mangle", "-A", chain, "-j", MarkBlockChain(network, block)});
  }
}

void AddMangleRules(RuleBatch& v4, RuleBatch& v6, const std::string& chain, const Network& nw) {
  BlockRules blocks4, blocks6;
  for (const auto& [key, client] : nw.Clients) {
    ClientMarkRules rules = MarkRulesOf(nw.IPv6, client, &nw.Name.Text());
    // Rules come only with a mark in range, which has a block.
    const std::optional<int> block = MarkBlockOf(client.Mangle);
    if (!block) continue;
    for (auto& rule : rules.v4) blocks4[*block].push_back(std::move(rule));
    for (auto& rule : rules.v6) blocks6[*block].push_back(std::move(rule));
  }
  for (KeptMarkRule& kept : KeptMarkRulesOf(nw.Name.Text())) {
    (kept.family == IpFamily::kIPv6 ? blocks6 : blocks4)[kept.block].push_back(std::move(kept.words));
  }
  AddMarkBlocks(v4, chain, nw.Name.Text(), blocks4);
  AddMarkBlocks(v6, chain, nw.Name.Text(), blocks6);
}

// --- The rules of the network's own lists ---

enum class ListedKind { kFilter, kNat, kDNat, kMangle };

std::optional<ListedKind> KindOf(std::string_view ruleType) {
  if (ruleType == "filter") return ListedKind::kFilter;
  if (ruleType == "nat") return ListedKind::kNat;
  if (ruleType == "dnat") return ListedKind::kDNat;
  if (ruleType == "mangle") return ListedKind::kMangle;
  return std::nullopt;
}

FirewallRuleFilter AsGlobalRule(const std::string& chain, const NetworkFirewallRule& r) {
  return FirewallRuleFilter{r.Name, chain,   r.Action, r.Protocol, r.Sip,
                            r.Dip,  r.Sport, r.Dport,  r.LogPrefix};
}

// "0.0.0.0/0" and "::/0" both mean any address; in a rule of the other
// family "any" is written in that family's form.
bool IsAnyAddress(std::string_view text) { return text == "0.0.0.0/0" || text == "::/0"; }

IpFamily MangleFamily(const NetworkFirewallRule& r) {
  for (const std::string* address : {&r.Dip, &r.Sip}) {
    if (!IsAnyAddress(*address) && FamilyOf(*address) == IpFamily::kIPv6) return IpFamily::kIPv6;
  }
  return IpFamily::kIPv4;
}

std::string InFamily(const std::string& address, IpFamily family) {
  if (!IsAnyAddress(address)) return address;
  return family == IpFamily::kIPv6 ? "::/0" : "0.0.0.0/0";
}

std::string DNatProtocol(const NetworkFirewallRule& r) {
  return r.Protocol.empty() ? "tcp" : r.Protocol;
}

Outcome ListedRuleCheck(ListedKind kind, const NetworkFirewallRule& r) {
  if (!IsLetterNum(r.Name)) return Outcome::Refused("Wrong rule name. Must be letters and numbers only", "name");
  switch (kind) {
    case ListedKind::kFilter: {
      FirewallRuleFilter rule = AsGlobalRule("FORWARD", r);
      if (Outcome checked = rule.CheckFilterRule(); !checked.IsDone()) return checked;
      auto args = AsGlobalRule("FORWARD", r).CommandArgs("-A");
      return args ? Outcome::Done() : Outcome::Refused(args.error().message);
    }
    case ListedKind::kNat:
      if (!IsIPv4AddressOrPrefix(r.Sip)) return Outcome::Refused("Source IP must be in CIDR format", "s_ip");
      if (!IsIPv4Address(r.ToSource)) return Outcome::Refused("To source must be an IPv4 address", "to_source");
      return Outcome::Done();
    case ListedKind::kDNat: {
      std::string protocol = DNatProtocol(r);
      if (protocol != "tcp" && protocol != "udp" && protocol != "TCP" && protocol != "UDP")
        return Outcome::Refused("Protocol must be TCP or UDP", "protocol");
      if (!IsIPv4AddressOrPrefix(r.Dip)) return Outcome::Refused("Destination IP must be in CIDR format", "d_ip");
      if (!PortNumber(r.Dport)) return Outcome::Refused("Destination port must be a port number", "d_port");
      if (!IsIPv4Address(r.ToIp)) return Outcome::Refused("To IP must be an IPv4 address", "to_ip");
      if (!PortNumber(r.ToPort)) return Outcome::Refused("To port must be a port number", "to_port");
      return Outcome::Done();
    }
    case ListedKind::kMangle: {
      if (!FamilyOf(r.Sip)) return Outcome::Refused("Source IP must be in CIDR format", "s_ip");
      if (!FamilyOf(r.Dip)) return Outcome::Refused("Destination IP must be in CIDR format", "d_ip");
      const IpFamily family = MangleFamily(r);
      if (FamilyOf(InFamily(r.Sip, family)) != family || FamilyOf(InFamily(r.Dip, family)) != family)
        return Outcome::Refused("Source and destination must be of one IP family", "d_ip");
      if (!MarkNumber(r.SetMark)) return Outcome::Refused("Mark must be a number", "set_mark");
      return Outcome::Done();
    }
  }
  return Outcome::Done();
}

// The rules of the lists, each appended to its chain in the refill.

void commitFilterRule(RuleBatch& batch, const std::string& chain, const NetworkFirewallRule& r) {
  AsGlobalRule(chain, r).AddToBatch(batch, /*top=*/false);
}

void commitNatRule(RuleBatch& batch, const std::string& chain, const NetworkFirewallRule& r) {
  batch.Add(RuleWords({{"-t", "nat", "-A", chain, "-s", r.Sip, "-j", "SNAT", "--to-source",
                        r.ToSource},
                       CommentWords(r.Name)}));
}

void commitDNatRule(RuleBatch& batch, const std::string& chain, const NetworkFirewallRule& r) {
  batch.Add(RuleWords({{"-t", "nat", "-A", chain, "-p", DNatProtocol(r), "-d", r.Dip, "--dport",
                        std::to_string(*PortNumber(r.Dport)), "-j", "DNAT", "--to-destination",
                        r.ToIp + ":" + std::to_string(*PortNumber(r.ToPort))},
                       CommentWords(r.Name)}));
}

void commitMangleRule(NetworkChainRefill& refill, const std::string& chain,
                      const NetworkFirewallRule& r) {
  const IpFamily family = MangleFamily(r);
  RuleBatch& batch = family == IpFamily::kIPv6 ? refill.Mangle6 : refill.Mangle;
  batch.Add(RuleWords({{"-t", "mangle", "-A", chain, "-d", InFamily(r.Dip, family), "-s",
                        InFamily(r.Sip, family), "-j", "MARK", "--set-mark",
                        std::to_string(*MarkNumber(r.SetMark))},
                       CommentWords(r.Name)}));
}

void AddListedRule(NetworkChainRefill& refill, ListedKind kind, const NetworkChains& chains,
                   const std::string& network, const NetworkFirewallRule& r) {
  if (Outcome checked = ListedRuleCheck(kind, r); !checked.IsDone()) {
    LogLeftOut(network, r.Name, checked.message());
    return;
  }
  switch (kind) {
    case ListedKind::kFilter:
      commitFilterRule(refill.Filter, chains.Filter, r);
      return;
    case ListedKind::kNat:
      commitNatRule(refill.Nat, chains.Nat, r);
      return;
    case ListedKind::kDNat:
      commitDNatRule(refill.Nat, chains.DNat, r);
      return;
    case ListedKind::kMangle:
      commitMangleRule(refill, chains.Mangle, r);
      return;
  }
}

void AddListedRules(NetworkChainRefill& refill, const NetworkChains& chains, const Network& nw,
                    bool top) {
  if (!nw.Firewall) return;
  const NetworkFirewall& lists = *nw.Firewall;
  const std::pair<ListedKind, const std::vector<NetworkFirewallRule>*> order[] = {
      {ListedKind::kFilter, top ? &lists.TopFilter : &lists.CustomFilter},
      {ListedKind::kNat, top ? &lists.TopNat : &lists.CustomNat},
      {ListedKind::kDNat, top ? &lists.TopDNat : &lists.CustomDNat},
      {ListedKind::kMangle, top ? &lists.TopMangle : &lists.CustomMangle},
  };
  for (const auto& [kind, rules] : order) {
    for (const auto& rule : *rules) AddListedRule(refill, kind, chains, nw.Name.Text(), rule);
  }
}

// --- Chain removal ---

struct ChainRemoval {
  IpFamily family;
  std::vector<std::vector<std::string>> commands;  // iptables arguments, in order
};

// The block chains of a network that exist, per family.
using ExistingBlocks = MarkBlockChains;

// M's removal in one family: flush, unhook, then the block chains (flushed,
// then deleted once M's flush took their jumps), then M.
ChainRemoval MangleRemoval(IpFamily family, const std::string& chain,
                           const std::vector<std::string>& blocks) {
  ChainRemoval removal{family, {{"-t", "mangle", "-F", chain}, {"-t", "mangle", "-D", "FORWARD", "-j", chain}}};
  for (const auto& block : blocks) removal.commands.push_back({"-t", "mangle", "-F", block});
  for (const auto& block : blocks) removal.commands.push_back({"-t", "mangle", "-X", block});
  removal.commands.push_back({"-t", "mangle", "-X", chain});
  return removal;
}

// The fifteen removals, per table: flush, unhook, delete; the block chains
// besides.
std::vector<ChainRemoval> RemovalsOf(const NetworkChains& c, const ExistingBlocks& blocks) {
  return {
      {IpFamily::kIPv4, {{"-F", c.Filter}, {"-D", "FORWARD", "-j", c.Filter}, {"-X", c.Filter}}},
      {IpFamily::kIPv4,
       {{"-t", "nat", "-F", c.Nat},
        {"-t", "nat", "-F", c.DNat},
        {"-t", "nat", "-D", "POSTROUTING", "-j", c.Nat},
        {"-t", "nat", "-D", "PREROUTING", "-j", c.DNat},
        {"-t", "nat", "-X", c.Nat},
        {"-t", "nat", "-X", c.DNat}}},
      MangleRemoval(IpFamily::kIPv4, c.Mangle, blocks.v4),
      MangleRemoval(IpFamily::kIPv6, c.Mangle, blocks.v6),
  };
}

// The lines of `iptables -t mangle -S [chain]` in one family (the whole
// table when `chain` is empty); none when the tool is missing or fails.
std::vector<std::string> MangleListing(IpFamily family, const std::string& chain) {
  auto program = Host().Find(family == IpFamily::kIPv6 ? "ip6tables" : "iptables");
  if (!program) return {};
  std::vector<std::string> args = {"-t", "mangle", "-S"};
  if (!chain.empty()) args.push_back(chain);
  return SplitString(Host().OutputOrEmpty(*program, args), '\n');
}

// The chains of the mangle table of one family, from one listing ("-N"
// lines): every chain of the table, also a block chain that no jump reaches
// any more. Empty when the tool is missing or the listing fails.
std::set<std::string> MangleChainsListed(IpFamily family) {
  std::set<std::string> chains;
  for (const std::string& line : MangleListing(family, {})) {
    if (line.starts_with("-N ")) chains.insert(line.substr(3));
  }
  return chains;
}

// The block chains of `network` among `listed`, in block order.
std::vector<std::string> BlocksAmong(const std::set<std::string>& listed, const std::string& network) {
  std::vector<std::string> blocks;
  if (listed.empty()) return blocks;
  for (int block = 0; block < kMarkBlockCount; ++block) {
    std::string chain = MarkBlockChain(network, block);
    if (listed.contains(chain)) blocks.push_back(std::move(chain));
  }
  return blocks;
}

// A removal of chains that all exist goes through as one restore per table.
// When something is already gone the restore refuses its table, and the
// commands run one at a time, each failing quietly on what is missing.
void RemoveQuietly(const ChainRemoval& removal) {
  RuleBatch batch(removal.family);
  for (const auto& command : removal.commands) batch.Add(command);
  // Refusals are expected here; only a missing iptables fails, and the
  // batch that added the chains has said so already.
  (void)batch.Apply(Refusals::kExpected);
}

// --- The listing ---

NetworkFirewallRule DerivedRow(std::string name, std::string action) {
  NetworkFirewallRule row;
  row.Name = std::move(name);
  row.Auto = true;
  row.Action = std::move(action);
  return row;
}

void ListFilterRows(std::vector<NetworkFirewallRule>& rows, const Network& nw,
                    const NetworkEgress& egress, const ConnectionLogging& logging) {
  const std::string subnet = NetworkSubnet(nw);
  for (const auto& route : nw.Routes) {
    auto row = DerivedRow(RouteRuleName(route.Destination), "ACCEPT");
    row.Protocol = "ANY";
    row.Sip = subnet;
    row.Dip = route.Destination;
    rows.push_back(std::move(row));
  }
  if (!logging.Enabled || !nw.WireGuardOn()) return;
  auto out = DerivedRow("auto_log_out_" + nw.Name.Text(), "LOG");
  out.Sip = subnet;
  out.Dip = "!" + subnet;
  out.LogPrefix = ForwardLogPrefix(egress, nw);
  rows.push_back(out);
  if (!logging.Incoming) return;
  auto in = DerivedRow("auto_log_in_" + nw.Name.Text(), "LOG");
  in.Sip = "!" + subnet;
  in.Dip = subnet;
  in.LogPrefix = out.LogPrefix;
  rows.push_back(std::move(in));
}

void ListNatRows(std::vector<NetworkFirewallRule>& rows, const Network& nw,
                 const NetworkEgress& egress) {
  const std::string subnet = NetworkSubnet(nw);
  if (nw.DisableNat || subnet.empty()) return;
  auto row = DerivedRow("auto_nat_" + nw.Name.Text(), "SNAT");
  row.Sip = subnet;
  row.ToSource = egress.UpstreamIP;
  rows.push_back(std::move(row));
}

void ListDNatRows(std::vector<NetworkFirewallRule>& rows, const Network& nw,
                  const NetworkEgress& egress) {
  for (const auto& [key, forward] : nw.PortForwards) {
    auto client = nw.Clients.find(forward.ToClient);
    if (client == nw.Clients.end()) continue;
    const std::string port = std::to_string(forward.DstPort);
    auto row = DerivedRow("auto_dnat_" + forward.ToClient + "_" + port, "DNAT");
    row.Protocol = forward.Protocol;
    row.Dip = egress.PublicIP;
    row.Dport = port;
    row.ToIp = client->second.IPv4.Text();
    row.ToPort = std::to_string(forward.ToPort);
    rows.push_back(std::move(row));
  }
}

// The connection-mark rules of policy routing live in the built-in mangle
// chains, not in the network's own; they are listed for the reader all the
// same.
void ListPolicyRoutingRows(std::vector<NetworkFirewallRule>& rows, const Network& nw) {
  struct Side {
    std::string prefix;
    std::string device;
    std::string mark;
  };
  const Side sides[] = {
      {"auto_wg_", nw.WireGuard->InterfaceName, std::to_string(WgPolicyMark(nw))},
      {"auto_ovpn_", OvpnDevName(nw), std::to_string(OvpnPolicyMark(nw))},
  };
  for (const auto& side : sides) {
    auto connmark = DerivedRow(side.prefix + "connmark", "CONNMARK");
    connmark.Chain = "PREROUTING";
    connmark.Sip = "in: " + side.device;
    connmark.SetMark = side.mark;
    rows.push_back(std::move(connmark));
    auto forward = DerivedRow(side.prefix + "restore_fwd", "CONNMARK");
    forward.Chain = "PREROUTING";
    forward.SetMark = side.mark + " (restore)";
    rows.push_back(std::move(forward));
    auto local = DerivedRow(side.prefix + "restore_local", "CONNMARK");
    local.Chain = "OUTPUT";
    local.SetMark = side.mark + " (restore)";
    rows.push_back(std::move(local));
  }
}

void ListMangleRows(std::vector<NetworkFirewallRule>& rows, const Network& nw) {
  for (const auto& [key, client] : nw.Clients) {
    if (client.Status.IsDisabled() || client.Mangle.empty()) continue;
    auto download = DerivedRow(ClientMarkComment(MarkDirection::kDownload, IpFamily::kIPv4, client.Name.Text()), "MARK");
    download.Sip = "0.0.0.0/0";
    download.Dip = client.IPv4.Text();
    download.SetMark = MangleMark(kDownloadIPv4MarkOffset, client.Mangle);
    rows.push_back(std::move(download));
    auto upload = DerivedRow(ClientMarkComment(MarkDirection::kUpload, IpFamily::kIPv4, client.Name.Text()), "MARK");
    upload.Sip = client.IPv4.Text();
    upload.Dip = "0.0.0.0/0";
    upload.SetMark = MangleMark(kUploadIPv4MarkOffset, client.Mangle);
    rows.push_back(std::move(upload));
  }
  if (nw.WireGuardOn() && nw.OpenVPNOn()) ListPolicyRoutingRows(rows, nw);
}

}  // namespace

// --- Names and values ---

std::string ChainName(std::string_view prefix, std::string_view name) {
  if (prefix.size() + name.size() <= kMaxNetworkChainName) return std::string(prefix) + std::string(name);
  const size_t keep = prefix.size() < kHashedChainStem ? kHashedChainStem - prefix.size() : 0;
  return std::string(prefix) + std::string(name.substr(0, keep)) + "_" +
         GetMD5Hash(std::string(name)).substr(0, 4);
}

std::optional<int> MarkBlockOf(const TrafficMark& mark) {
  if (!mark.InRange()) return std::nullopt;
  return static_cast<int>((*mark.Number() - 1) / kMarkBlockSize);
}

std::string MarkBlockChain(std::string_view networkName, int block) {
  return ChainName("ZVM" + std::to_string(block) + "_", networkName);
}

MarkBlockChains MarkBlockChainsOf(const Network& nw) {
  std::set<int> v4, v6;
  for (const auto& [key, client] : nw.Clients) {
    const std::optional<int> block = MarkBlockOf(client.Mangle);
    if (!block) continue;
    const MarkFamilies families = MarkFamiliesOf(nw.IPv6, client);
    if (families.v4) v4.insert(*block);
    if (families.v6) v6.insert(*block);
  }
  for (const KeptMarkRule& kept : KeptMarkRulesOf(nw.Name.Text())) {
    (kept.family == IpFamily::kIPv6 ? v6 : v4).insert(kept.block);
  }
  MarkBlockChains chains;
  for (int block : v4) chains.v4.push_back(MarkBlockChain(nw.Name.Text(), block));
  for (int block : v6) chains.v6.push_back(MarkBlockChain(nw.Name.Text(), block));
  return chains;
}

NetworkChains NetworkChainNames(std::string_view networkName) {
  return {ChainName(kFilterChainPrefix, networkName), ChainName(kNatChainPrefix, networkName),
          ChainName(kDNatChainPrefix, networkName), ChainName(kMangleChainPrefix, networkName)};
}

std::set<std::string> DerivedChainNames(std::string_view networkName) {
  const NetworkChains c = NetworkChainNames(networkName);
  std::set<std::string> chains = {c.Filter, c.Nat, c.DNat, c.Mangle};
  for (int block = 0; block < kMarkBlockCount; ++block) chains.insert(MarkBlockChain(networkName, block));
  return chains;
}

std::optional<std::string> NetworkSharingChains(std::string_view networkName, const std::set<std::string>& others) {
  const std::set<std::string> own = DerivedChainNames(networkName);
  for (const std::string& other : others) {
    if (other == networkName) continue;
    for (const std::string& chain : DerivedChainNames(other)) {
      if (own.contains(chain)) return other;
    }
  }
  return std::nullopt;
}

std::string NetworkSubnet(const Network& nw) {
  const auto& prefix = nw.Address.Prefix();
  if (!prefix || !prefix->Is4()) return "";
  return prefix->Masked().ToString();
}

std::string NetworkPrefix6(const Network& nw) {
  const auto& prefix = nw.AddressIPv6.Prefix();
  if (!prefix || prefix->Is4()) return "";
  return prefix->Masked().ToString();
}

NetworkEgress NetworkEgress::Of(const Network& nw) {
  UpstreamChoices choices;
  return From(nw, choices);
}

NetworkEgress NetworkEgress::From(const Network& nw, UpstreamChoices& choices) {
  NetworkEgress egress;
  egress.UpstreamIP = choices.UpstreamIP(nw.Upstream);
  egress.WgUpstream = choices.IsWgUpstream(nw.Upstream);
  if (egress.WgUpstream) egress.UpstreamInterface = choices.Interface(nw.Upstream);
  // Behind a tunnel the public address is the host's primary one, which may
  // cost a request; only port forwards need it.
  if (!nw.PortForwards.empty()) egress.PublicIP = choices.PublicIP(nw.Upstream);
  if (nw.Name.IsValid()) {
    if (egress.UpstreamIP.empty()) egress.UpstreamIP = HeldSourceNatAddress(nw.Name.Text());
    if (!nw.PortForwards.empty() && egress.PublicIP.empty()) egress.PublicIP = HeldForwardAddress(nw.Name.Text());
  }
  return egress;
}

namespace {

std::mutex connection_logging_mu;
ConnectionLogging connection_logging;  // guarded by connection_logging_mu

}  // namespace

ConnectionLogging CurrentConnectionLogging() {
  std::lock_guard lock(connection_logging_mu);
  return connection_logging;
}

void SetConnectionLogging(ConnectionLogging logging) {
  std::lock_guard lock(connection_logging_mu);
  connection_logging = std::move(logging);
}

std::vector<std::string> ConnectionLoggingMatch() { return ConntrackMatch(CurrentConnectionLogging().States); }

ConnectionLogging ListedConnectionLogging() {
  ConnectionLogging listed;
  auto iptables = Host().Find("iptables");
  const std::string listing = iptables ? Host().OutputOrEmpty(*iptables, {"-t", "filter", "-S"}) : "";
  for (const std::string& line : SplitString(listing, '\n')) {
    const std::vector<std::string> words = shellSplit(line);
    auto comment = std::find(words.begin(), words.end(), "--comment");
    if (comment == words.end() || std::next(comment) == words.end()) continue;
    const bool out = std::next(comment)->starts_with("auto_log_out_");
    if (!out && !std::next(comment)->starts_with("auto_log_in_")) continue;
    listed.Enabled = listed.Enabled || out;
    listed.Incoming = listed.Incoming || !out;
    auto states = std::find(words.begin(), words.end(), "--ctstate");
    if (states != words.end() && std::next(states) != words.end()) listed.States = SplitString(*std::next(states), ',');
  }
  // Incoming rules stand only beside outgoing ones.
  listed.Incoming = listed.Incoming && listed.Enabled;
  return listed;
}

// --- Refill ---

Result<void> NetworkChainRefill::Apply() const {
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  for (const RuleBatch* batch : {&Filter, &Nat, &Mangle, &Mangle6}) steps.Note(batch->Apply());
  return steps.Answer();
}

namespace {

// Appends the refill of `nw` to `refill`: its chains declared empty, then
// top rules, automatic rules, custom rules. False when the name is not valid
// (nothing appended).
bool AddNetworkChainRefill(NetworkChainRefill& refill, const Network& nw, const NetworkEgress& egress,
                           const ConnectionLogging& logging) {
  if (!nw.Name.IsValid()) {
    LogERROR("Network chains: the network name is not valid; no rules written");
    return false;
  }
  const NetworkChains chains = NetworkChainNames(nw.Name.Text());
  refill.Filter.ResetChain("filter", chains.Filter);
  refill.Nat.ResetChain("nat", chains.Nat);
  refill.Nat.ResetChain("nat", chains.DNat);
  refill.Mangle.ResetChain("mangle", chains.Mangle);
  refill.Mangle6.ResetChain("mangle", chains.Mangle);

  AddListedRules(refill, chains, nw, /*top=*/true);
  AddFilterRules(refill.Filter, chains.Filter, nw, egress, logging);
  AddNatRules(refill.Nat, chains.Nat, nw, egress);
  AddDNatRules(refill.Nat, chains.DNat, nw, egress);
  AddMangleRules(refill.Mangle, refill.Mangle6, chains.Mangle, nw);
  AddListedRules(refill, chains, nw, /*top=*/false);
  return true;
}

// The block chains that M's jumps reach in one family, from one listing of
// M alone, which holds no more than the top and custom rules and the jumps.
std::vector<std::string> JumpedBlocks(IpFamily family, const std::string& chain,
                                      const std::string& network) {
  std::set<std::string> targets;
  for (const std::string& line : MangleListing(family, chain)) {
    const std::vector<std::string> words = SplitString(line, ' ');
    if (words.size() < 4 || words[0] != "-A" || words[1] != chain) continue;
    for (size_t i = 2; i + 1 < words.size(); ++i) {
      if (words[i] == "-j") targets.insert(words[i + 1]);
    }
  }
  return BlocksAmong(targets, network);
}

// A refill fills the blocks its clients need; a block chain left over from
// before (its last client gone or moved) is flushed and deleted in the same
// batch, after the refill's flush of M took its jump.
void DropUnfilledBlocks(NetworkChainRefill& refill, const Network& nw) {
  if (!nw.Name.IsValid()) return;
  const std::string chain = NetworkChainNames(nw.Name.Text()).Mangle;
  const MarkBlockChains filled = MarkBlockChainsOf(nw);
  const std::tuple<RuleBatch*, IpFamily, const std::vector<std::string>*> families[] = {
      {&refill.Mangle, IpFamily::kIPv4, &filled.v4}, {&refill.Mangle6, IpFamily::kIPv6, &filled.v6}};
  for (const auto& [batch, family, kept] : families) {
    for (const std::string& block : JumpedBlocks(family, chain, nw.Name.Text())) {
      if (std::find(kept->begin(), kept->end(), block) != kept->end()) continue;
      batch->ResetChain("mangle", block);
      batch->Add({"-t", "mangle", "-X", block});
    }
  }
}

// The refill of one network with its leftover block chains dropped, under
// the host lock from the listing of M to the apply.
Result<void> ApplyNetworkChainRefill(const Network& nw, const NetworkEgress& egress) {
  std::lock_guard lock(HostStateMutex());
  NetworkChainRefill refill = BuildNetworkChainRefill(nw, egress, CurrentConnectionLogging());
  DropUnfilledBlocks(refill, nw);
  return refill.Apply();
}

}  // namespace

NetworkChainRefill BuildNetworkChainRefill(const Network& nw, const NetworkEgress& egress,
                                           const ConnectionLogging& logging) {
  NetworkChainRefill refill;
  (void)AddNetworkChainRefill(refill, nw, egress, logging);
  return refill;
}

// --- Chains ---

namespace {

// The batches of one network's chains: per table, its chains declared (when
// `declare`) and the built-in chains' jumps to them.
struct ChainBatches {
  RuleBatch filter, nat, mangle, mangle6{IpFamily::kIPv6};
};

ChainBatches NetworkChainBatches(const NetworkChains& c, bool declare) {
  ChainBatches b;
  if (declare) {
    b.filter.Add({"-N", c.Filter});
    b.nat.Add({"-t", "nat", "-N", c.Nat});
    b.nat.Add({"-t", "nat", "-N", c.DNat});
    b.mangle.Add({"-t", "mangle", "-N", c.Mangle});
    b.mangle6.Add({"-t", "mangle", "-N", c.Mangle});
  }
  b.filter.Add({"-A", "FORWARD", "-j", c.Filter});
  b.nat.Add({"-t", "nat", "-A", "POSTROUTING", "-j", c.Nat});
  b.nat.Add({"-t", "nat", "-A", "PREROUTING", "-j", c.DNat});
  b.mangle.Add({"-t", "mangle", "-A", "FORWARD", "-j", c.Mangle});
  b.mangle6.Add({"-t", "mangle", "-A", "FORWARD", "-j", c.Mangle});
  return b;
}

}  // namespace

void HookKeptNetworkChains(const std::set<std::string>& names, bool filterOnly) {
  std::lock_guard lock(HostStateMutex());
  for (const std::string& name : names) {
    if (!IsLetterNum(name)) continue;
    const ChainBatches b = NetworkChainBatches(NetworkChainNames(name), /*declare=*/false);
    // A chain the host no longer holds (after a reboot, say) takes no jump.
    (void)b.filter.Apply(Refusals::kExpected);
    if (filterOnly) continue;
    for (const RuleBatch* batch : {&b.nat, &b.mangle, &b.mangle6}) (void)batch->Apply(Refusals::kExpected);
  }
}

Result<void> CreateNetworkChains(const std::string& name) {
  if (!IsLetterNum(name)) return Error{"Network chains: the network name is not valid"};
  const ChainBatches b = NetworkChainBatches(NetworkChainNames(name), /*declare=*/true);
  // One batch per table: iptables-restore commits table by table, so a
  // table refused after another went through would append that one's jump
  // twice when the lines are retried one by one.
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  for (const RuleBatch* batch : {&b.filter, &b.nat, &b.mangle, &b.mangle6}) steps.Note(batch->Apply());
  return steps.Answer();
}

void DeleteNetworkChains(const std::string& name) {
  std::optional<Network> nw = SNetworks.GetNetwork(name);
  std::lock_guard lock(HostStateMutex());
  if (nw) cleanupNetworksRouting({{nw->Name.Text(), *nw}});
  deleteNetworkChainsOnly(name);
}

void deleteNetworkChainsOnly(const std::string& name) {
  if (!IsLetterNum(name)) return;
  std::lock_guard lock(HostStateMutex());
  const ExistingBlocks blocks{BlocksAmong(MangleChainsListed(IpFamily::kIPv4), name),
                              BlocksAmong(MangleChainsListed(IpFamily::kIPv6), name)};
  for (const auto& removal : RemovalsOf(NetworkChainNames(name), blocks)) RemoveQuietly(removal);
}

void RemoveAllNetworkChains(const std::map<std::string, Network>& networks, bool withRouting) {
  std::lock_guard lock(HostStateMutex());
  if (withRouting) cleanupNetworksRouting(networks);
  // The removals of every network, table by table, in one batch each.
  std::vector<ChainRemoval> all;
  std::vector<std::string> names;
  const std::set<std::string> listed4 = MangleChainsListed(IpFamily::kIPv4);
  const std::set<std::string> listed6 = MangleChainsListed(IpFamily::kIPv6);
  std::map<std::string, ExistingBlocks> blocks;
  for (const auto& [name, nw] : networks) {
    if (!nw.Name.IsValid()) continue;
    names.push_back(name);
    blocks[name] = {BlocksAmong(listed4, name), BlocksAmong(listed6, name)};
    std::vector<ChainRemoval> removals = RemovalsOf(NetworkChainNames(name), blocks[name]);
    if (all.empty()) {
      all = std::move(removals);
      continue;
    }
    for (size_t i = 0; i < removals.size(); ++i) {
      for (auto& command : removals[i].commands) all[i].commands.push_back(std::move(command));
    }
  }
  // A chain or jump already gone refuses its table's batch, which then
  // changed nothing. After the load's flush of the built-in chains every
  // jump is gone, and after a reboot every chain: declaring each chain
  // (created when missing, flushed when present) and deleting it then
  // serves both in one batch. Only a table holding some jumps and lacking
  // others is taken network by network, each command on its own where
  // needed, every refusal expected.
  struct TableChains {
    std::string table;
    IpFamily family;
    std::vector<std::string> chains;
  };
  std::vector<TableChains> declared = {{"filter", IpFamily::kIPv4, {}},
                                       {"nat", IpFamily::kIPv4, {}},
                                       {"mangle", IpFamily::kIPv4, {}},
                                       {"mangle", IpFamily::kIPv6, {}}};
  for (const std::string& name : names) {
    const NetworkChains c = NetworkChainNames(name);
    declared[0].chains.push_back(c.Filter);
    declared[1].chains.insert(declared[1].chains.end(), {c.Nat, c.DNat});
    declared[2].chains.push_back(c.Mangle);
    declared[3].chains.push_back(c.Mangle);
    const ExistingBlocks& existing = blocks[name];
    declared[2].chains.insert(declared[2].chains.end(), existing.v4.begin(), existing.v4.end());
    declared[3].chains.insert(declared[3].chains.end(), existing.v6.begin(), existing.v6.end());
  }
  std::vector<size_t> refused;
  for (size_t i = 0; i < all.size(); ++i) {
    RuleBatch batch(all[i].family);
    for (const auto& command : all[i].commands) batch.Add(command);
    if (batch.TryApply()) continue;
    RuleBatch unhooked(declared[i].family);
    for (const std::string& chain : declared[i].chains) unhooked.ResetChain(declared[i].table, chain);
    for (const std::string& chain : declared[i].chains) {
      unhooked.Add({"-t", declared[i].table, "-X", chain});
    }
    if (!unhooked.TryApply()) refused.push_back(i);
  }
  for (const std::string& name : names) {
    const std::vector<ChainRemoval> removals = RemovalsOf(NetworkChainNames(name), blocks[name]);
    for (size_t i : refused) RemoveQuietly(removals[i]);
  }
}

Result<void> CreateAllNetworkChains(const std::map<std::string, Network>& networks, NetworkChainsFill fill) {
  const ConnectionLogging logging = CurrentConnectionLogging();
  // The egress of each network is read from the host before the lock, as
  // a refill of one network does.
  // The host's egress choices are read once for all networks.
  // A network left off the host gets no chains: its source NAT and
  // forwards would take the host's own neighbours' packets.
  std::vector<NetworkEgress> egress;
  if (fill != NetworkChainsFill::kEmpty) {
    UpstreamChoices choices;
    egress.reserve(networks.size());
    for (const auto& [name, nw] : networks) {
      if (OnHost(name)) egress.push_back(NetworkEgress::From(nw, choices));
    }
  }
  NetworkChainRefill all;
  size_t i = 0;
  for (const auto& [name, nw] : networks) {
    if (!OnHost(name)) continue;
    const NetworkChains c = NetworkChainNames(name);
    if (fill == NetworkChainsFill::kEmpty) {
      if (!nw.Name.IsValid()) continue;
      all.Filter.ResetChain("filter", c.Filter);
      all.Nat.ResetChain("nat", c.Nat);
      all.Nat.ResetChain("nat", c.DNat);
      all.Mangle.ResetChain("mangle", c.Mangle);
      all.Mangle6.ResetChain("mangle", c.Mangle);
    } else if (!AddNetworkChainRefill(all, nw, egress[i++], logging)) {
      continue;
    }
    all.Filter.Add({"-A", "FORWARD", "-j", c.Filter});
    all.Nat.Add({"-t", "nat", "-A", "POSTROUTING", "-j", c.Nat});
    all.Nat.Add({"-t", "nat", "-A", "PREROUTING", "-j", c.DNat});
    all.Mangle.Add({"-t", "mangle", "-A", "FORWARD", "-j", c.Mangle});
    all.Mangle6.Add({"-t", "mangle", "-A", "FORWARD", "-j", c.Mangle});
  }
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  steps.Note(all.Apply());
  if (fill != NetworkChainsFill::kRulesAndRouting) return steps.Answer();
  for (const auto& [name, nw] : networks) steps.Note(setUpNetworkRouting(nw));
  return steps.Answer();
}

Result<void> CommitNetworkChains(const Network& nw) {
  if (Result<void> off = UnlessOffHost(nw.Name.Text()); !off) return off;
  // The egress is read from the host before the lock: it runs commands of
  // its own and changes nothing.
  NetworkEgress egress = NetworkEgress::Of(nw);
  return ApplyNetworkChainRefill(nw, egress);
}

namespace {

// What one client's change needs to know of its network from the store.
struct MarkRulePlace {
  bool networkIPv6 = false;
  // A port forward names the client: its destination-NAT rule changes
  // with it, which only a refill writes.
  bool forwarded = false;
  // The client's new rules have a block chain to go to in each family that
  // gets some: a client of that block other than this one has rules there,
  // or this one had before the change.
  bool blocksExist = true;
  // The families in which the client's old block holds no rules once the
  // change is made: its chain goes, with M's jump to it, as a refill would
  // drop it.
  MarkFamilies oldBlockEmptied;
};

// The families of `client`'s mark rules in `block`.
MarkFamilies FamiliesIn(bool networkIPv6, const Client& client, int block) {
  if (MarkBlockOf(client.Mangle) != block) return {};
  return MarkFamiliesOf(networkIPv6, client);
}

// The families in which the block of `before` keeps no rule of any client
// of `nw` once `before` became `after` (nullopt: deleted).
MarkFamilies EmptiedBlock(const Network& nw, const std::optional<Client>& before, const std::optional<Client>& after) {
  if (!before) return {};
  const std::optional<int> block = MarkBlockOf(before->Mangle);
  if (!block) return {};
  MarkFamilies emptied = FamiliesIn(nw.IPv6, *before, *block);
  if (after) {
    const MarkFamilies kept = FamiliesIn(nw.IPv6, *after, *block);
    emptied.v4 = emptied.v4 && !kept.v4;
    emptied.v6 = emptied.v6 && !kept.v6;
  }
  for (auto client = nw.Clients.begin(); client != nw.Clients.end() && (emptied.v4 || emptied.v6); ++client) {
    if (client->second.Name == before->Name) continue;
    const MarkFamilies other = FamiliesIn(nw.IPv6, client->second, *block);
    if (other.v4) emptied.v4 = false;
    if (other.v6) emptied.v6 = false;
  }
  return emptied;
}

std::optional<MarkRulePlace> PlaceOf(const std::string& networkName, const std::optional<Client>& before,
                                     const std::optional<Client>& after) {
  return SNetworks.WithNetworks([&](const auto& networks) -> std::optional<MarkRulePlace> {
    auto it = networks.find(networkName);
    if (it == networks.end() || !it->second.Name.IsValid()) return std::nullopt;
    const Network& nw = it->second;
    const std::string& clientName = after ? after->Name.Text() : before->Name.Text();
    MarkRulePlace place;
    place.networkIPv6 = nw.IPv6;
    for (const auto& [key, forward] : nw.PortForwards) {
      if (forward.ToClient == clientName) place.forwarded = true;
    }
    place.oldBlockEmptied = EmptiedBlock(nw, before, after);
    if (!after) return place;
    const std::optional<int> block = MarkBlockOf(after->Mangle);
    if (!block) return place;
    MarkFamilies needed = FamiliesIn(nw.IPv6, *after, *block);
    if (before) {
      const MarkFamilies had = FamiliesIn(nw.IPv6, *before, *block);
      needed.v4 = needed.v4 && !had.v4;
      needed.v6 = needed.v6 && !had.v6;
    }
    // Another client of the block shows its chain; with 256 marks a block,
    // one turns up after a few dozen clients when the block has any.
    for (auto client = nw.Clients.begin(); client != nw.Clients.end() && (needed.v4 || needed.v6);
         ++client) {
      if (client->second.Name.Text() == clientName) continue;
      const MarkFamilies other = FamiliesIn(nw.IPv6, client->second, *block);
      if (other.v4) needed.v4 = false;
      if (other.v6) needed.v6 = false;
    }
    place.blocksExist = !needed.v4 && !needed.v6;
    return place;
  });
}

// The old rules out of their block's chain by their text, the new ones
// appended to theirs. Rules that stay as they are are left alone.
void AddClientMarkChange(RuleBatch& batch, const std::string& network,
                         const std::optional<int>& oldBlock, const std::optional<int>& newBlock,
                         const std::vector<std::vector<std::string>>& removed,
                         const std::vector<std::vector<std::string>>& added) {
  if (removed == added && oldBlock == newBlock) return;
  for (const auto& rule : removed) {
    batch.Add(Headed({"-t", "mangle", "-D", MarkBlockChain(network, *oldBlock)}, rule));
  }
  for (const auto& rule : added) {
    batch.Add(Headed({"-t", "mangle", "-A", MarkBlockChain(network, *newBlock)}, rule));
  }
}

// M's jump to an emptied block chain, then the chain.
void DropBlockChain(RuleBatch& batch, const std::string& network, int block) {
  const std::string chain = MarkBlockChain(network, block);
  batch.Add({"-t", "mangle", "-D", NetworkChainNames(network).Mangle, "-j", chain});
  batch.Add({"-t", "mangle", "-X", chain});
}

}  // namespace

Result<void> CommitClientMarkRules(const std::string& networkName, const std::optional<Client>& before,
                                   const std::optional<Client>& after) {
  const Client* client = after ? &*after : before ? &*before : nullptr;
  if (!client) return Ok();
  // The chains of a network left off the host hold no rules to remove.
  if (!OnHost(networkName)) return after ? UnlessOffHost(networkName) : Ok();
  std::optional<MarkRulePlace> place = PlaceOf(networkName, before, after);
  // A network that is gone (or never valid) has no chains to hold the rules.
  if (!place) return Ok();
  if (!place->forwarded && place->blocksExist) {
    const ClientMarkRules old = before ? MarkRulesOf(place->networkIPv6, *before, nullptr)
                                       : ClientMarkRules{};
    const ClientMarkRules now = after ? MarkRulesOf(place->networkIPv6, *after, &networkName)
                                      : ClientMarkRules{};
    // Rules come only with a mark in range, which has a block.
    const std::optional<int> oldBlock = before ? MarkBlockOf(before->Mangle) : std::nullopt;
    const std::optional<int> newBlock = after ? MarkBlockOf(after->Mangle) : std::nullopt;
    RuleBatch v4, v6(IpFamily::kIPv6);
    AddClientMarkChange(v4, networkName, oldBlock, newBlock, old.v4, now.v4);
    AddClientMarkChange(v6, networkName, oldBlock, newBlock, old.v6, now.v6);
    if (place->oldBlockEmptied.v4) DropBlockChain(v4, networkName, *oldBlock);
    if (place->oldBlockEmptied.v6) DropBlockChain(v6, networkName, *oldBlock);
    bool applied = false;
    {
      std::lock_guard lock(HostStateMutex());
      applied = v4.TryApply() && v6.TryApply();
    }
    if (applied) return Ok();
    LogWARN("Network " + networkName + ": the mark rules of client " + client->Name.Text() +
            " were not as stored; the network's chains are refilled");
  }
  // Copied before the refill takes the host lock, as every rebuild does.
  if (std::optional<Network> nw = SNetworks.GetNetwork(networkName)) return CommitNetworkChains(*nw);
  return Ok();
}

Result<void> CommitNetworkFirewall(const Network& nw) {
  if (Result<void> off = UnlessOffHost(nw.Name.Text()); !off) return off;
  NetworkEgress egress = NetworkEgress::Of(nw);
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  steps.Note(ApplyNetworkChainRefill(nw, egress));
  steps.Note(commitWireGuardPolicyRouting(nw));
  steps.Note(commitOpenVPNPolicyRouting(nw));
  steps.Note(commitUpstreamRouting(nw));
  return steps.Answer();
}

// The automatic rules of one chain on their own, appended behind what the
// chain holds.

Result<void> commitFilterRules(const std::string& chain, const Network& nw) {
  RuleBatch batch;
  AddFilterRules(batch, chain, nw, NetworkEgress::Of(nw), CurrentConnectionLogging());
  return batch.Apply();
}

Result<void> commitNatRules(const std::string& chain, const Network& nw) {
  RuleBatch batch;
  AddNatRules(batch, chain, nw, NetworkEgress::Of(nw));
  return batch.Apply();
}

Result<void> commitDNatRules(const std::string& chain, const Network& nw) {
  RuleBatch batch;
  AddDNatRules(batch, chain, nw, NetworkEgress::Of(nw));
  return batch.Apply();
}

Result<void> commitMangleRules(const std::string& chain, const Network& nw) {
  RuleBatch v4, v6(IpFamily::kIPv6);
  AddMangleRules(v4, v6, chain, nw);
  std::lock_guard lock(HostStateMutex());
  HostSteps steps;
  steps.Note(v4.Apply());
  steps.Note(v6.Apply());
  return steps.Answer();
}

std::vector<NetworkFirewallRule> GetNetworkFirewallRules(const Network& nw,
                                                         std::string_view ruleType) {
  if (!KindOf(ruleType)) return {};
  return GetNetworkFirewallRules(nw, ruleType, NetworkEgress::Of(nw), CurrentConnectionLogging());
}

std::vector<NetworkFirewallRule> GetNetworkFirewallRules(const Network& nw,
                                                         std::string_view ruleType,
                                                         const NetworkEgress& egress,
                                                         const ConnectionLogging& logging) {
  auto kind = KindOf(ruleType);
  if (!kind) return {};
  const NetworkFirewall lists = nw.Firewall.value_or(NetworkFirewall{});
  std::vector<NetworkFirewallRule> rows;
  auto append = [&rows](const std::vector<NetworkFirewallRule>& rules) {
    rows.insert(rows.end(), rules.begin(), rules.end());
  };
  switch (*kind) {
    case ListedKind::kFilter:
      append(lists.TopFilter);
      ListFilterRows(rows, nw, egress, logging);
      append(lists.CustomFilter);
      break;
    case ListedKind::kNat:
      append(lists.TopNat);
      ListNatRows(rows, nw, egress);
      append(lists.CustomNat);
      break;
    case ListedKind::kDNat:
      append(lists.TopDNat);
      ListDNatRows(rows, nw, egress);
      append(lists.CustomDNat);
      break;
    case ListedKind::kMangle:
      append(lists.TopMangle);
      ListMangleRows(rows, nw);
      append(lists.CustomMangle);
      break;
  }
  return rows;
}

Outcome ValidateNetworkFirewallRule(std::string_view ruleType, const NetworkFirewallRule& r) {
  auto kind = KindOf(ruleType);
  if (!kind) return Outcome::Refused("Invalid rule type");
  return ListedRuleCheck(*kind, r);
}

NetworkFirewallRule StoredNetworkFirewallRule(std::string_view ruleType, const NetworkFirewallRule& r) {
  auto kind = KindOf(ruleType);
  if (!kind) return r;
  NetworkFirewallRule kept;
  kept.Name = r.Name;
  kept.Auto = r.Auto;
  switch (*kind) {
    case ListedKind::kFilter:
      kept.Action = r.Action;
      kept.Protocol = r.Protocol;
      kept.Sip = r.Sip;
      kept.Dip = r.Dip;
      kept.Sport = r.Sport;
      kept.Dport = r.Dport;
      kept.LogPrefix = r.LogPrefix;
      break;
    case ListedKind::kNat:
      kept.Action = "SNAT";
      kept.Sip = r.Sip;
      kept.ToSource = r.ToSource;
      break;
    case ListedKind::kDNat:
      kept.Action = "DNAT";
      kept.Protocol = r.Protocol;
      kept.Dip = r.Dip;
      kept.Dport = r.Dport;
      kept.ToIp = r.ToIp;
      kept.ToPort = r.ToPort;
      break;
    case ListedKind::kMangle:
      kept.Action = "MARK";
      kept.Sip = r.Sip;
      kept.Dip = r.Dip;
      kept.SetMark = r.SetMark;
      break;
  }
  return kept;
}

}  // namespace corvatel
