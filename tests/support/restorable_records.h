// Record files as the panel writes them, for tests that stage or restore
// whole stores: each passes the checks the API's add and edit run, so a
// test changes one value to show a refusal.
#pragma once

#include <string>

#include "base/record_codec.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "support/sample_network.h"

namespace corvatel::testing {

// 32 bytes in Base64: a key of the right form (no check here derives one
// key from the other).
inline constexpr const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

inline std::string NetworkFile(const std::string& name, const std::string& address, int port) {
  Network nw = WireGuardNetwork(name, "wg" + std::to_string(port), address);
  nw.WireGuard->ListenPort = Port::Of(port);
  nw.WireGuard->PrivateKey = kKey;
  nw.WireGuard->PublicKey = kKey;
  // An upstream choice is named by the public address of a link.
  nw.Upstream = "203.0.113.7";
  nw.AddressWireGuard = HostAddress::FromText(SubnetFirstUsableIP(nw.Address));
  nw.AddressOpenVPN = HostAddress::FromText(SubnetLastUsableIP(nw.Address));
  nw.AddressIKEv2 = HostAddress::FromText(SubnetSecondLastUsableIP(nw.Address));
  return EncodeRecord(nw);
}

inline std::string ClientFile(const std::string& name, const std::string& network, const std::string& ip,
                              const std::string& mark) {
  Client client;
  client.Name = ClientName::FromText(name);
  client.NetworkName = NetworkName::FromText(network);
  client.Username = name;
  client.Password = "secret";
  client.IPv4 = HostAddress::FromText(ip);
  client.Mangle = TrafficMark::FromText(mark);
  client.Status = ClientStatus::Enabled();
  client.WireGuard = ClientWireGuard{kKey, kKey};
  return EncodeRecord(client);
}

inline std::string UserFile(const std::string& name, const std::string& group) {
  static const std::string hash = GetBcryptHash("secret");
  User user;
  user.Username = name;
  user.Email = name + "@example.com";
  user.Password = hash;
  user.Groups = {group};
  return EncodeRecord(user);
}

}  // namespace corvatel::testing
