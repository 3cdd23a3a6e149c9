#include <string>
#include <utility>

#include "base/address.h"
#include "base/password.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"

// What a client record asks of the network store: the network it belongs
// to, whether its name, user name, mark or addresses are taken anywhere, and
// the suggestions for a new client. Each question is answered by the
// store's index under its read lock, without walking the clients.

namespace corvatel {

ClientAPIView Client::APIView() const {
  ClientAPIView view{Name.Text(), Mangle.Text(),    Status.Text(),  Username,    Password, IPv4.Text(),
                     IPv6.Text(), BDownload.Text(), BUpload.Text(), NetworkName.Text(), {}};
  view.Protocols = SNetworks.WithNetworks([this](const auto& networks) {
    auto it = networks.find(NetworkName.Text());
    return it == networks.end() ? ClientProtocols{} : it->second.ProtocolFlags();
  });
  return view;
}

void Client::SuggestedData() {
  GetKeys();
  Name = ClientName::FromText(SNetworks.FirstFreeClientName("client_"));
  Username = SNetworks.FirstFreeUsername("user_");
  Password = GeneratePassword();
  BDownload = Bandwidth::Unlimited();
  BUpload = Bandwidth::Unlimited();
}

void Client::SuggestWhereEmpty() {
  if (Name.empty()) Name = ClientName::FromText(SNetworks.FirstFreeClientName("client_"));
  if (Username.empty()) Username = SNetworks.FirstFreeUsername("user_");
  if (IPv4.empty() && !NetworkName.empty()) SuggestedIP();
}

void Client::SuggestedIP() {
  auto nw = GetNetwork();
  std::vector<std::string> free = nw ? nw->GetAvailableIPs() : std::vector<std::string>{};
  IPv4 = HostAddress::FromText(free.empty() ? "" : free.front());
}

Result<std::string> Client::SuggestedIPv6() {
  auto nw = GetNetwork();
  if (!nw) {
    IPv6 = HostAddress();
    return Error{"network not found"};
  }
  auto parts = SplitString(nw->AddressIPv6.Text(), '/');
  if (parts.size() != 2) return Error{"invalid address format"};
  auto prefix = getIPv6NetworkAddress(nw->AddressIPv6.Text());
  if (!prefix) {
    IPv6 = HostAddress();
    return prefix.error();
  }
  IncrementedIP candidate = IncrementIP(parts[0], *prefix);
  if (candidate.error) {
    IPv6 = HostAddress();
    LogERROR("Client IPv6 allocation error: " + candidate.error->message);
    return *candidate.error;
  }
  IPv6 = HostAddress::FromText(candidate.ip);
  // Every step skips an address in use, so the walk ends after at most one
  // step per taken address.
  while (SNetworks.IPv6Taken(IPv6.Text())) {
    candidate = IncrementIP(IPv6.Text(), *prefix);
    if (candidate.error) {
      IPv6 = HostAddress();
      return *candidate.error;
    }
    IPv6 = HostAddress::FromText(candidate.ip);
  }
  return IPv6.Text();
}

bool Client::ExistName(const NetworkStore& networks) const { return networks.ClientNameTaken(Name.Text()); }

bool Client::ExistUsername(const NetworkStore& networks) const { return networks.UsernameTaken(Username); }

bool Client::ExistMangle(const NetworkStore& networks) const { return networks.MarkTaken(Mangle); }

bool Client::ExistIPv4(const NetworkStore& networks) const { return networks.IPv4Taken(IPv4.Text()); }

bool Client::ExistIPv6(const NetworkStore& networks) const { return networks.IPv6Taken(IPv6.Text()); }

std::optional<Network> Client::GetNetwork() const {
  auto settings = SNetworks.GetNetworkSettings(NetworkName.Text());
  if (!settings) return std::nullopt;
  return Network{std::move(*settings), {}};
}

}  // namespace corvatel
