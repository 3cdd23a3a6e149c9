/*
 * Works out who may query the resolver, and reads such a list back from named's options text.
 * DnsAclSourcesOfNetworks copies the networks' addresses under the store's lock and adds the
 * public ones afterwards; BuildDnsAcl makes one ordered list of them. AclOfBind9Options relies on
 * the exact head and the one member per line that Bind9OptionsText writes, so the two must change
 * together.
 */
#include "corvatel/dns/dns_acl.h"

#include <algorithm>

#include "base/address.h"
#include "base/strings.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

namespace {

bool InsideAny(const IpAddress& ip, const std::vector<IpPrefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const IpPrefix& p) { return p.Contains(ip); });
}

}  // namespace

std::vector<std::string> BuildDnsAcl(const std::vector<DnsAclSource>& networks) {
  std::vector<IpPrefix> prefixes;
  for (const auto& nw : networks) {
    if (const auto& prefix = nw.Address.Prefix()) prefixes.push_back(*prefix);
    if (!nw.IPv6) continue;
    if (const auto& prefix = nw.AddressIPv6.Prefix()) prefixes.push_back(*prefix);
  }
  std::vector<std::string> acl = {"127.0.0.1"};
  auto offer = [&](const std::string& text) {
    if (text.empty() || !IsAddressOrPrefix(text)) return;
    if (std::find(acl.begin(), acl.end(), text) != acl.end()) return;
    // Just single addresses are held against the prefixes; a prefix that lies inside a wider one
    // stays listed.
    if (text.find('/') == std::string::npos) {
      if (auto ip = IpAddress::Parse(text); ip && InsideAny(*ip, prefixes)) return;
    }
    acl.push_back(text);
  };
  for (const auto& nw : networks) {
    offer(nw.Address.Network());
    offer(nw.AddressWireGuard.Text());
    offer(nw.AddressOpenVPN.Text());
    offer(nw.AddressIKEv2.Text());
    offer(nw.PublicIP);
    if (nw.IPv6) offer(nw.AddressIPv6.Network());
  }
  return acl;
}

std::optional<std::vector<std::string>> AclOfBind9Options(std::string_view options) {
  constexpr std::string_view kHead = "acl \"corvatel\" {\n";
  const size_t head = options.find(kHead);
  if (head == std::string_view::npos) return std::nullopt;
  std::vector<std::string> members;
  for (const std::string& line : SplitString(options.substr(head + kHead.size()), '\n')) {
    const std::string_view member = TrimSpace(line);
    // Tested before the member rule, since "};" ends with a semicolon too and would be taken for a
    // member "}". A list that is never closed, or has a line without a semicolon, gives nullopt
    // rather than a partial answer.
    if (member == "};") return members;
    if (!member.ends_with(';')) return std::nullopt;
    members.emplace_back(member.substr(0, member.size() - 1));
  }
  return std::nullopt;
}

// The public address depends on the network's upstream alone; it is looked
// up outside the store's lock, from one reading of the host for all.
std::vector<DnsAclSource> DnsAclSourcesOfNetworks() {
  std::vector<std::pair<DnsAclSource, std::string>> found =
      SNetworks.WithNetworks([](const std::map<std::string, Network>& stored) {
        std::vector<std::pair<DnsAclSource, std::string>> copies;
        for (const auto& [name, nw] : stored) {
          // A network left off the host serves nobody here; its subnet is
          // the host's own LAN's, which must not get the resolver.
          if (!OnHost(name)) continue;
          copies.push_back({{nw.Address, nw.AddressWireGuard, nw.AddressOpenVPN, nw.AddressIKEv2, "", nw.IPv6,
                             nw.AddressIPv6},
                            nw.Upstream});
        }
        return copies;
      });
  std::vector<DnsAclSource> sources;
  UpstreamChoices choices;
  for (auto& [source, upstream] : found) {
    source.PublicIP = choices.PublicIP(upstream);
    sources.push_back(std::move(source));
  }
  return sources;
}

}  // namespace corvatel
