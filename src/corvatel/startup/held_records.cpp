#include "corvatel/startup/held_records.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/host/live_network.h"
#include "corvatel/networks/client_marks.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_servers.h"

namespace corvatel {

namespace {

// The word after `flag` in a listed rule or a file's line, "" without one.
std::string WordAfter(const std::vector<std::string>& words, std::string_view flag) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) return words[i + 1];
  }
  return "";
}

std::vector<std::string> WordsOf(std::string_view line) {
  std::vector<std::string> words;
  for (std::string_view word : Fields(line)) words.emplace_back(word);
  return words;
}

std::string BeforeSlash(const std::string& text) { return text.substr(0, text.find('/')); }

// The mark rules of a client tell its network, its addresses (the source
// of its upload rules) and its mark.
void ReadMarkRules(const std::set<std::string>& networks, const std::set<std::string>& clients,
                   std::map<std::string, Client>& shown) {
  for (const auto& [network, rules] : ListHeldMarkRules(networks, clients)) {
    for (const KeptMarkRule& rule : rules) {
      const std::string comment = WordAfter(rule.words, "--comment");
      const bool ipv6 = comment.starts_with("auto_mangle_src_ipv6_");
      const std::string_view kind = ipv6 ? "auto_mangle_src_ipv6_" : "auto_mangle_src_";
      if (!comment.starts_with(kind)) continue;
      Client& client = shown[comment.substr(kind.size())];
      client.NetworkName = NetworkName::FromText(network);
      const HostAddress source = HostAddress::FromText(BeforeSlash(WordAfter(rule.words, "-s")));
      (ipv6 ? client.IPv6 : client.IPv4) = source;
      if (const std::set<int64_t> marks = MarksOf({{network, {rule}}}); !marks.empty()) {
        client.Mangle = TrafficMark::Of(*marks.begin());
      }
    }
  }
}

// The OpenVPN files of a network tell its clients' user names
// ("USER:CLIENT:HASH") and addresses ("ifconfig-push ADDRESS MASK").
void ReadOpenVpnFiles(const std::set<std::string>& networks, const std::set<std::string>& clients,
                      std::map<std::string, Client>& shown) {
  for (const std::string& network : networks) {
    if (auto passwords = ReadWholeFile(OpenVpnPasswordFile(network))) {
      for (const std::string& line : SplitString(*passwords, '\n')) {
        const std::vector<std::string> fields = SplitString(line, ':');
        if (fields.size() >= 3 && clients.contains(fields[1])) shown[fields[1]].Username = fields[0];
      }
    }
    for (const std::string& name : clients) {
      auto config = ReadWholeFile(OpenVpnClientConfigFile(network, name));
      if (!config) continue;
      for (const std::string& line : SplitString(*config, '\n')) {
        const std::vector<std::string> words = WordsOf(line);
        if (words.size() < 2 || words[0] != "ifconfig-push") continue;
        Client& client = shown[name];
        if (client.NetworkName.empty()) client.NetworkName = NetworkName::FromText(network);
        if (client.IPv4.empty()) client.IPv4 = HostAddress::FromText(words[1]);
      }
    }
  }
}

// The prefix length of a dotted mask ("255.255.255.0": 24); nullopt for
// anything else.
std::optional<int> MaskLength(const std::string& mask) {
  const std::vector<std::string> bytes = SplitString(mask, '.');
  if (bytes.size() != 4) return std::nullopt;
  uint32_t bits = 0;
  for (const std::string& byte : bytes) {
    std::optional<int64_t> value = ParseDecimal(byte);
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    bits = (bits << 8) | static_cast<uint32_t>(*value);
  }
  int length = 0;
  while (length < 32 && (bits & (uint32_t{1} << (31 - length))) != 0) ++length;
  if ((bits << length) != 0 && length < 32) return std::nullopt;
  return length;
}

// The subnet a source-NAT chain's rule names ("-s 10.93.0.0/24").
Cidr SubnetOfNatChain(const std::string& network) {
  auto iptables = Host().Find("iptables");
  if (!iptables) return Cidr();
  const std::string listing = Host().OutputOrEmpty(*iptables, {"-t", "nat", "-S", ChainName(kNatChainPrefix, network)});
  for (const std::string& line : SplitString(listing, '\n')) {
    const std::string source = WordAfter(WordsOf(line), "-s");
    if (!source.empty()) return Cidr::FromText(Cidr::FromText(source).Network());
  }
  return Cidr();
}

// A network's OpenVPN server file tells its port and, through the
// server's own address and mask, its subnet.
void ReadServerFile(const std::string& network, NetworkSettings& nw) {
  auto text = ReadWholeFile(OpenVpnServerFile(network));
  if (!text) return;
  NetworkOpenVPN openvpn;
  openvpn.Enabled = true;
  for (const std::string& line : SplitString(*text, '\n')) {
    const std::vector<std::string> words = WordsOf(line);
    if (words.size() >= 2 && words[0] == "port") openvpn.Port = ParseDecimal(words[1]).value_or(0);
    if (words.size() >= 3 && words[0] == "ifconfig" && nw.Address.empty()) {
      if (std::optional<int> length = MaskLength(words[2])) {
        nw.Address = Cidr::FromText(Cidr::FromText(words[1] + "/" + std::to_string(*length)).Network());
      }
    }
  }
  nw.OpenVPN = openvpn;
}

// The WireGuard links no readable network names ("wg" + port) belong to
// the networks that cannot be read: each to the one whose subnet holds the
// link's address, or else to one whose subnet nothing told yet, which then
// takes the link's.
void ReadWireGuardLinks(std::map<std::string, NetworkSettings>& shown) {
  std::set<std::string> owned;
  for (const NetworkSettings& nw : SNetworks.GetAllSettings()) {
    if (nw.WireGuard) owned.insert(nw.WireGuard->InterfaceName);
  }
  auto links = GetLiveInterfaces();
  if (!links) return;
  for (const LiveIfaceInfo& link : *links) {
    const Port port = Port::FromText(link.Name.starts_with("wg") ? link.Name.substr(2) : "");
    if (!port.Reachable() || owned.contains(link.Name)) continue;
    for (const std::string& address : link.Addresses) {
      const HostAddress own = HostAddress::FromText(BeforeSlash(address));
      if (!own.Is4()) continue;
      NetworkSettings* holder = nullptr;
      for (auto& [name, nw] : shown) {
        if (IPInSubnet(own, nw.Address)) holder = &nw;
      }
      for (auto& [name, nw] : shown) {
        if (holder == nullptr && nw.Address.empty()) holder = &nw;
      }
      if (holder == nullptr) continue;
      if (holder->Address.empty()) holder->Address = Cidr::FromText(Cidr::FromText(address).Network());
      NetworkWireGuard wireguard;
      wireguard.Enabled = true;
      wireguard.InterfaceName = link.Name;
      wireguard.ListenPort = port;
      holder->WireGuard = wireguard;
      break;
    }
  }
}

std::map<std::string, NetworkSettings> ShownNetworks(const std::set<std::string>& names) {
  std::map<std::string, NetworkSettings> shown;
  if (names.empty()) return shown;
  for (const std::string& name : names) {
    NetworkSettings& nw = shown[name];
    nw.Address = SubnetOfNatChain(name);
    ReadServerFile(name, nw);
  }
  ReadWireGuardLinks(shown);
  return shown;
}

}  // namespace

void HoldUnreadableRecordsFromHost() {
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  if (unreadable.empty()) return;
  std::set<std::string> networks = unreadable.NetworkNames();
  for (const NetworkSettings& nw : SNetworks.GetAllSettings()) networks.insert(nw.Name.Text());
  std::set<std::string> clients;
  for (const auto& [name, file] : unreadable.clients) clients.insert(name);
  std::map<std::string, Client> shownClients;
  if (!clients.empty()) {
    ReadMarkRules(networks, clients, shownClients);
    ReadOpenVpnFiles(networks, clients, shownClients);
  }
  SNetworks.HoldFromHost(shownClients, ShownNetworks(unreadable.NetworkNames()));
}

}  // namespace corvatel
