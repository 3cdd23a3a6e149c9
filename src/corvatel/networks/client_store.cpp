#include <set>
#include <string>

#include "base/address.h"
#include "base/password.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"

// What a client record asks of the network store: the network it belongs
// to, whether its name, user name, mark or addresses are taken anywhere, and
// the suggestions for a new client. Each question copies what it needs under
// the store's read lock.

namespace corvatel {

namespace {

// The lowest "<prefix>N", N from 1, that is not in `taken`.
std::string FirstFreeName(const std::string& prefix, const std::set<std::string>& taken) {
  for (uint64_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// One text of every client of every network.
std::set<std::string> ClientTexts(std::string Client::*member) {
  return SNetworks.WithNetworks([member](const auto& networks) {
    std::set<std::string> texts;
    for (const auto& [_, nw] : networks) {
      for (const auto& [__, client] : nw.Clients) texts.insert(client.*member);
    }
    return texts;
  });
}

bool AnyClientHas(std::string Client::*member, const std::string& value) {
  return SNetworks.WithNetworks([&](const auto& networks) {
    for (const auto& [_, nw] : networks) {
      for (const auto& [__, client] : nw.Clients) {
        if (client.*member == value) return true;
      }
    }
    return false;
  });
}

// The IPv6 addresses in use: the own address of every network with IPv6
// on, and the addresses of its clients.
std::set<std::string> TakenIPv6() {
  return SNetworks.WithNetworks([](const auto& networks) {
    std::set<std::string> taken;
    for (const auto& [_, nw] : networks) {
      if (!nw.IPv6) continue;
      taken.insert(SplitString(nw.AddressIPv6, '/').front());
      for (const auto& [__, client] : nw.Clients) taken.insert(client.IPv6);
    }
    return taken;
  });
}

}  // namespace

ClientAPIView Client::APIView() const {
  ClientAPIView view{Name, Mangle,    Status,  Username,    Password, IPv4,
                     IPv6, BDownload, BUpload, NetworkName, {}};
  view.Protocols = SNetworks.WithNetworks([this](const auto& networks) {
    auto it = networks.find(NetworkName);
    return it == networks.end() ? ClientProtocols{} : it->second.ProtocolFlags();
  });
  return view;
}

void Client::SuggestedData() {
  GetKeys();
  Name = FirstFreeName("client_", ClientTexts(&Client::Name));
  Username = FirstFreeName("user_", ClientTexts(&Client::Username));
  Password = GeneratePassword();
  BDownload = "0";
  BUpload = "0";
}

void Client::SuggestWhereEmpty() {
  if (Name.empty()) Name = FirstFreeName("client_", ClientTexts(&Client::Name));
  if (Username.empty()) Username = FirstFreeName("user_", ClientTexts(&Client::Username));
  if (IPv4.empty() && !NetworkName.empty()) SuggestedIP();
}

void Client::SuggestedIP() {
  auto nw = GetNetwork();
  std::vector<std::string> free = nw ? nw->GetAvailableIPs() : std::vector<std::string>{};
  IPv4 = free.empty() ? "" : free.front();
}

Result<std::string> Client::SuggestedIPv6() {
  auto nw = GetNetwork();
  if (!nw) {
    IPv6.clear();
    return Error{"network not found"};
  }
  auto parts = SplitString(nw->AddressIPv6, '/');
  if (parts.size() != 2) return Error{"invalid address format"};
  auto prefix = getIPv6NetworkAddress(nw->AddressIPv6);
  if (!prefix) {
    IPv6.clear();
    return prefix.error();
  }
  IncrementedIP candidate = IncrementIP(parts[0], *prefix);
  if (candidate.error) {
    IPv6.clear();
    LogERROR("Client IPv6 allocation error: " + candidate.error->message);
    return *candidate.error;
  }
  IPv6 = candidate.ip;
  // Every step skips an address in use, so the walk ends after at most one
  // step per taken address.
  const std::set<std::string> taken = TakenIPv6();
  while (taken.contains(IPv6)) {
    candidate = IncrementIP(IPv6, *prefix);
    if (candidate.error) {
      IPv6.clear();
      return *candidate.error;
    }
    IPv6 = candidate.ip;
  }
  return IPv6;
}

bool Client::ExistName() const { return AnyClientHas(&Client::Name, Name); }

bool Client::ExistUsername() const { return AnyClientHas(&Client::Username, Username); }

bool Client::ExistMangle() const { return AnyClientHas(&Client::Mangle, Mangle); }

bool Client::ExistIPv4() const {
  return SNetworks.WithNetworks([this](const auto& networks) {
    for (const auto& [_, nw] : networks) {
      for (const std::string& gateway : nw.ReservedNetworkIPs()) {
        if (gateway == IPv4) return true;
      }
      for (const auto& [__, client] : nw.Clients) {
        if (client.IPv4 == IPv4) return true;
      }
    }
    return false;
  });
}

bool Client::ExistIPv6() const { return TakenIPv6().contains(IPv6); }

std::optional<Network> Client::GetNetwork() const { return SNetworks.GetNetwork(NetworkName); }

}  // namespace corvatel
