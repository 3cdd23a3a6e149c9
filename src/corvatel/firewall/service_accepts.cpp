/*
 * Works out which INPUT accepts the panel needs and swaps them into the live chain.
 * PanelServiceAccepts gathers them from the port census, the service switches and the networks'
 * settings, and CommitPanelServiceAccepts compares nothing: it deletes each listed accept of its
 * own and inserts the fresh list in the same batch. The set is computed before HostStateMutex is
 * taken, because computing it takes other locks. The DNS reader is the one piece of state held
 * here.
 */
#include "corvatel/firewall/service_accepts.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/shell_split.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_state_lock.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/ports.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {

namespace {

std::atomic<bool (*)()> dns_serving{nullptr};

// The pointer is loaded once, so the null check and the call see the same reader even if
// SetDnsServingReader runs in between.
bool DnsServing() {
  bool (*reader)() = dns_serving.load();
  return reader != nullptr && reader();
}

std::string Comment(std::string_view what) { return std::string(kServiceAcceptPrefix) + std::string(what); }

ServiceAccept PortAccept(std::string comment, const std::string& protocol, int port) {
  return {std::move(comment), {"-p", protocol, "-m", protocol, "--dport", std::to_string(port)}};
}

bool IsServicePort(int port) { return port >= 1 && port <= 65535; }

// The protocols an OpenVPN server of `proto` listens with. A record that
// cannot be read does not tell: both, so that its server stays reachable.
std::vector<std::string> OpenVpnProtocols(const std::string& proto) {
  // Only the prefix counts: "tcp4" gives tcp alone, "udp6" gives udp alone, and an empty string
  // gives both.
  if (proto.starts_with("tcp")) return {"tcp"};
  if (proto.starts_with("udp")) return {"udp"};
  return {"tcp", "udp"};
}

// The networks' settings by name, those whose record cannot be read by
// their placeholder.
std::map<std::string, NetworkSettings> SettingsByName() {
  std::map<std::string, NetworkSettings> byName;
  for (NetworkSettings& nw : SNetworks.GetAllSettings()) byName.emplace(nw.Name.Text(), std::move(nw));
  // emplace leaves an existing entry alone, so settings that were read win over a placeholder of
  // the same name.
  for (auto& [name, held] : SNetworks.Unreadable().networkPlaceholders) byName.emplace(name, held);
  return byName;
}

// A network's section holds its port while its service is switched off,
// but nothing listens there then.
void AddNetworkAccepts(std::vector<ServiceAccept>& accepts, const PortCensus& census,
                       const std::map<std::string, NetworkSettings>& settings, bool dns) {
  const bool wireguard = WGConf.Get().Enabled;
  const bool openvpn = OpenVPNConf.Get().Enabled;
  for (const NetworkPortUse& use : census.networks) {
    // A name that is no network name would not stay one word in a comment.
    if (!IsLetterNum(use.name)) continue;
    auto nw = settings.find(use.name);
    // Number() is dereferenced only after Reachable() has held, so keep this order of tests.
    if (wireguard && use.wireguard_enabled && use.wireguard_listen_port.Reachable()) {
      accepts.push_back(PortAccept(Comment("wg_" + use.name), "udp",
                                   static_cast<int>(*use.wireguard_listen_port.Number())));
    }
    if (openvpn && use.openvpn_enabled && IsServicePort(use.openvpn_port)) {
      // Missing settings or a missing OpenVPN section leave the protocol empty, which opens the
      // port for both tcp and udp.
      const std::string proto = nw != settings.end() && nw->second.OpenVPN ? nw->second.OpenVPN->Proto : "";
      for (const std::string& protocol : OpenVpnProtocols(proto)) {
        accepts.push_back(PortAccept(Comment("ovpn_" + protocol + "_" + use.name), protocol, use.openvpn_port));
      }
    }
    // The DNS accepts are limited to the network's subnet, so a network without settings, or with
    // an empty subnet below, gets only its port accepts.
    if (!dns || nw == settings.end()) continue;
    const std::string subnet = NetworkSubnet(Network{nw->second, {}});
    if (subnet.empty()) continue;
    for (const char* protocol : {"udp", "tcp"}) {
      ServiceAccept accept = PortAccept(Comment(std::string("dns_") + protocol + "_" + use.name), protocol, 53);
      // The source goes ahead of the protocol words, giving "-s SUBNET -p udp -m udp --dport 53".
      accept.Match.insert(accept.Match.begin(), {"-s", subnet});
      accepts.push_back(std::move(accept));
    }
  }
}

// The rules of INPUT as `iptables -S INPUT` lists them, as words; nullopt
// when the listing fails.
std::optional<std::vector<std::vector<std::string>>> ListInput() {
  auto listing = Host().OutputOrError("iptables", {"-S", "INPUT"});
  if (!listing) return std::nullopt;
  std::vector<std::vector<std::string>> rules;
  for (const std::string& line : SplitString(*listing, '\n')) {
    std::vector<std::string> words = shellSplit(line);
    // The policy line "-P INPUT DROP" is left out and the order is kept, so the rule at index 0 is
    // the kernel's rule number 1.
    if (words.size() >= 2 && words[0] == "-A" && words[1] == "INPUT") rules.push_back(std::move(words));
  }
  return rules;
}

std::string CommentOf(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--comment") return words[i + 1];
  }
  return "";
}

}  // namespace

// CommitPanelServiceAccepts relies on "-A" and "INPUT" being the first two words: it overwrites
// the first and puts a position after the second.
std::vector<std::string> ServiceAccept::AppendWords() const {
  return RuleWords({{"-A", "INPUT"}, Match, {"-j", "ACCEPT"}, CommentWords(Comment)});
}

void SetDnsServingReader(bool (*reader)()) { dns_serving = reader; }

std::vector<ServiceAccept> PanelServiceAccepts(const std::string& policyInput) {
  if (policyInput != "DROP") return {};
  std::vector<ServiceAccept> accepts = {
      {Comment("loopback"), {"-i", "lo"}},
      {Comment("established"), {"-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED"}},
  };
  const PortCensus census = BuildPanelPortCensus(SNetworks);
  if (census.certificate_mode) {
    accepts.push_back(PortAccept(Comment("web_443"), "tcp", 443));
    accepts.push_back(PortAccept(Comment("web_80"), "tcp", 80));
  }
  if (census.ikev2_enabled) {
    accepts.push_back(PortAccept(Comment("ikev2_500"), "udp", 500));
    accepts.push_back(PortAccept(Comment("ikev2_4500"), "udp", 4500));
    // A client that no NAT stands in front of sends its ESP packets as
    // they are, not in UDP 4500.
    accepts.push_back({Comment("ikev2_esp"), {"-p", "esp"}});
  }
  for (const UpstreamPort& upstream : census.upstreams) {
    // The name becomes part of a comment, so one that is not plain letters and digits is skipped,
    // as is a port outside 1 to 65535.
    if (!IsLetterNum(upstream.name) || !IsServicePort(upstream.port)) continue;
    accepts.push_back(PortAccept(Comment("upstream_" + upstream.name), "udp", upstream.port));
  }
  AddNetworkAccepts(accepts, census, SettingsByName(), DnsServing());
  return accepts;
}

Result<void> CommitPanelServiceAccepts() {
  // This must stay ahead of the lock below, since PanelServiceAccepts takes the locks of the
  // settings it reads.
  const std::vector<ServiceAccept> accepts = PanelServiceAccepts(FConfig.Get().PolicyInput);
  std::lock_guard host(HostStateMutex());
  auto listed = ListInput();
  if (!listed) return Error{"INPUT could not be listed"};
  RuleBatch batch;
  // Positions are counted as if the old accepts were already gone, because their deletes come
  // first in the batch. With INPUT holding system, old accept, system, user, the count gives
  // behindSystem 2, and the new accepts go in at 3, 4 and so on.
  size_t behindSystem = 0;
  size_t position = 0;
  for (std::vector<std::string>& words : *listed) {
    const std::string comment = CommentOf(words);
    if (comment.starts_with(kServiceAcceptPrefix)) {
      // A listed rule turns into its own delete by changing "-A" to "-D"; each listed copy of a
      // duplicate gets one delete.
      words[0] = "-D";
      batch.Add(std::move(words));
      continue;
    }
    ++position;
    if (comment.starts_with(kSystemRulePrefix)) behindSystem = position;
  }
  for (const ServiceAccept& accept : accepts) {
    std::vector<std::string> words = accept.AppendWords();
    words[0] = "-I";
    // Raising the number before each insert keeps the accepts in list order. With no system rule
    // the first one lands at 1.
    words.insert(words.begin() + 2, std::to_string(++behindSystem));
    batch.Add(std::move(words));
  }
  // An empty batch means there was nothing to remove and nothing to add, as with a policy other
  // than "DROP" and no old accepts.
  if (batch.empty() || batch.TryApply()) return Ok();
  LogERROR("Firewall: the panel's INPUT accepts could not be put in line; INPUT is rebuilt whole");
  return FRules.CommitGlobalFilterFast();
}

}  // namespace corvatel
