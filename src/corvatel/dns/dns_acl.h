// The access list of the DNS server: who may query it. Rebuilt from the VPN
// networks at every read of `DnsConf`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/host_address.h"

namespace corvatel {

// What one network contributes, copied out of the network store.
struct DnsAclSource {
  Cidr Address;  // IPv4 prefix
  HostAddress AddressWireGuard;
  HostAddress AddressOpenVPN;
  HostAddress AddressIKEv2;
  std::string PublicIP;
  bool IPv6 = false;
  Cidr AddressIPv6;
};

// "127.0.0.1", then network by network its IPv4 prefix in network form, its
// gateways, its public address and (with IPv6 on) its IPv6 prefix; an entry
// is left out when empty, already listed, not an address or prefix at all
// (it is written into named's configuration), or an address that lies
// inside any network's prefix.
std::vector<std::string> BuildDnsAcl(const std::vector<DnsAclSource>& networks);

// The members of the access list "corvatel" in the text of named's options
// file, as Bind9OptionsText writes them; nullopt when it holds no such list.
std::optional<std::vector<std::string>> AclOfBind9Options(std::string_view options);

// The sources of every stored network on the host (one left off it is
// left out), in the store's order. The store's
// read lock is held only to copy; the public addresses are looked up after.
std::vector<DnsAclSource> DnsAclSourcesOfNetworks();

}  // namespace corvatel
