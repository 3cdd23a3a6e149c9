#include "corvatel/startup/held_records.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/firewall/client_mark_comments.h"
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
      const std::optional<ClientMarkOwner> owner =
          ParseClientMarkComment(WordAfter(rule.words, "--comment"), rule.family);
      if (!owner || owner->Direction != MarkDirection::kUpload) continue;
      const bool ipv6 = rule.family == IpFamily::kIPv6;
      Client& client = shown[owner->Client];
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
// ("USER:CLIENT:HASH") and addresses ("ifconfig-push ADDRESS MASK",
// "ifconfig-ipv6-push ADDRESS/LENGTH"), a disabled client's too: they
// outlast a reboot that wipes the rules.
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
        if (words.size() < 2 || (words[0] != "ifconfig-push" && words[0] != "ifconfig-ipv6-push")) continue;
        Client& client = shown[name];
        if (client.NetworkName.empty()) client.NetworkName = NetworkName::FromText(network);
        HostAddress& address = words[0] == "ifconfig-push" ? client.IPv4 : client.IPv6;
        if (address.empty()) address = HostAddress::FromText(BeforeSlash(words[1]));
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
  // Shifting a 32-bit value by 32 is undefined: a /32 has no bits left.
  if (length < 32 && (bits << length) != 0) return std::nullopt;
  return length;
}

// The subnet the network's own source-NAT rule names ("-s 10.93.0.0/24
// ... auto_nat_NAME"). Its "top" and custom NAT rules share the chain and
// name sources of their own.
Cidr SubnetOfNatChain(const std::string& network) {
  auto iptables = Host().Find("iptables");
  if (!iptables) return Cidr();
  const std::string listing = Host().OutputOrEmpty(*iptables, {"-t", "nat", "-S", ChainName(kNatChainPrefix, network)});
  for (const std::string& line : SplitString(listing, '\n')) {
    const std::vector<std::string> words = WordsOf(line);
    if (WordAfter(words, "--comment") != "auto_nat_" + network) continue;
    const std::string source = WordAfter(words, "-s");
    if (!source.empty()) return Cidr::FromText(Cidr::FromText(source).Network());
  }
  return Cidr();
}

// The network's port forwards, from its destination-NAT rules ("-p tcp
// --dport 8080 -j DNAT --to-destination 10.93.0.2:80 ... auto_dnat_C_8080").
// False when the host does not tell them: no chain to list (a reboot took
// it) or no iptables.
bool ReadForwards(const std::string& network, NetworkSettings& nw) {
  auto iptables = Host().Find("iptables");
  if (!iptables) return false;
  const std::string listing =
      Host().OutputOrEmpty(*iptables, {"-t", "nat", "-S", ChainName(kDNatChainPrefix, network)});
  // An existing chain lists at least its own "-N" line.
  if (listing.empty()) return false;
  for (const std::string& line : SplitString(listing, '\n')) {
    const std::vector<std::string> words = WordsOf(line);
    const std::string comment = WordAfter(words, "--comment");
    const std::string protocol = WordAfter(words, "-p");
    const std::optional<int64_t> port = ParseDecimal(WordAfter(words, "--dport"));
    const std::string target = WordAfter(words, "--to-destination");
    const std::string suffix = port ? "_" + std::to_string(*port) : "";
    if (!comment.starts_with("auto_dnat_") || !port || !comment.ends_with(suffix) ||
        target.find(':') == std::string::npos) {
      continue;
    }
    PortForwarding forward;
    forward.Protocol = protocol.empty() ? "tcp" : protocol;
    forward.DstPort = *port;
    forward.ToClient = comment.substr(std::string_view("auto_dnat_").size(),
                                      comment.size() - std::string_view("auto_dnat_").size() - suffix.size());
    forward.ToPort = ParseDecimal(target.substr(target.find(':') + 1)).value_or(0);
    nw.PortForwards[std::to_string(*port) + "_" + forward.Protocol] = forward;
  }
  return true;
}

// A network's OpenVPN server file tells its port, its IPv6 prefix and,
// through the server's own address and mask, its subnet.
void ReadServerFile(const std::string& network, NetworkSettings& nw) {
  auto text = ReadWholeFile(OpenVpnServerFile(network));
  if (!text) return;
  NetworkOpenVPN openvpn;
  openvpn.Enabled = true;
  for (const std::string& line : SplitString(*text, '\n')) {
    const std::vector<std::string> words = WordsOf(line);
    if (words.size() >= 2 && words[0] == "port") openvpn.Port = ParseDecimal(words[1]).value_or(0);
    if (words.size() >= 2 && words[0] == "server-ipv6" && nw.AddressIPv6.empty()) {
      nw.IPv6 = true;
      nw.AddressIPv6 = Cidr::FromText(words[1]);
    }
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
      // The link's IPv6 address is the network's own, with its prefix.
      for (const std::string& other : link.Addresses) {
        if (holder->AddressIPv6.empty() && HostAddress::FromText(BeforeSlash(other)).Is6() &&
            !other.starts_with("fe80:")) {
          holder->IPv6 = true;
          holder->AddressIPv6 = Cidr::FromText(other);
        }
      }
      break;
    }
  }
}

// The WireGuard peers tell a client's public key: the peer whose allowed
// address is the client's own.
void ReadWireGuardPeers(std::map<std::string, Client>& shown) {
  auto wg = Host().Find("wg");
  if (!wg) return;
  std::map<std::string, std::string> keyOf;  // "ADDRESS/32" or "/128" -> key
  for (const std::string& line : SplitString(Host().OutputOrEmpty(*wg, {"show", "all", "allowed-ips"}), '\n')) {
    const std::vector<std::string> words = WordsOf(line);
    for (size_t i = 2; i < words.size(); ++i) keyOf[words[i]] = words[1];
  }
  for (auto& [name, client] : shown) {
    for (const std::string& address : {client.IPv4.Text() + "/32", client.IPv6.Text() + "/128"}) {
      auto found = keyOf.find(address);
      if (found != keyOf.end() && !client.WireGuard) client.WireGuard = ClientWireGuard{"", found->second};
    }
  }
}

std::map<std::string, NetworkSettings> ShownNetworks(const std::set<std::string>& names,
                                                     std::set<std::string>& forwardsNotTold) {
  std::map<std::string, NetworkSettings> shown;
  if (names.empty()) return shown;
  for (const std::string& name : names) {
    NetworkSettings& nw = shown[name];
    nw.Address = SubnetOfNatChain(name);
    ReadServerFile(name, nw);
    if (!ReadForwards(name, nw)) forwardsNotTold.insert(name);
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
    ReadWireGuardPeers(shownClients);
  }
  std::set<std::string> forwardsNotTold;
  const std::map<std::string, NetworkSettings> shownNetworks = ShownNetworks(unreadable.NetworkNames(), forwardsNotTold);
  SNetworks.HoldFromHost(shownClients, shownNetworks, forwardsNotTold);
}

}  // namespace corvatel
