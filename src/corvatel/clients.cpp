/*
 * Loads and saves client records, one file per client, and proposes or checks values for a new
 * one. A read decodes the current layout, fills gaps from the earliest one and rewrites the file
 * if that changed anything. Proposals and duplicate checks run over the clients of every network
 * held in SNetworks, so they see stored clients and not other pending ones. NetworkName has to be
 * set before an address is suggested, because the address comes from that network.
 */
#include "corvatel/clients.h"

#include <set>

#include "base/address.h"
#include "base/password.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks.h"
#include "corvatel/networks_validation.h"
#include "corvatel/wireguard_settings.h"

namespace corvatel {

namespace {

// The top-level keys of the earliest client files, before the WireGuard part
// and the address fields had their own keys.
struct OlderClientKeys {
  std::string PrivateKey;
  std::string PublicKey;
  std::string AllowedIPs;
  std::string AllowedIPsIPv6;

  static const RecordFields<OlderClientKeys>& Fields() {
    static const RecordFields<OlderClientKeys> fields = {
        Field("private_key", &OlderClientKeys::PrivateKey),
        Field("public_key", &OlderClientKeys::PublicKey),
        Field("allowed_IPs", &OlderClientKeys::AllowedIPs),
        Field("allowed_IPs_ipv6", &OlderClientKeys::AllowedIPsIPv6),
    };
    return fields;
  }
};

// Fills what the current layout lacks from the older keys; true when
// anything changed.
bool ApplyOlderKeys(const std::string& content, Client& client) {
  // A key missing from the file leaves its text empty here, which the tests below take as nothing
  // to bring over.
  OlderClientKeys older;
  (void)DecodeRecordOver(content, older);
  bool changed = false;
  // The private key alone decides: the public key is copied with it even when empty. A file that
  // already has a WireGuard part keeps it.
  if (!client.WireGuard && !older.PrivateKey.empty()) {
    client.WireGuard = ClientWireGuard{older.PrivateKey, older.PublicKey};
    changed = true;
  }
  // The old text is copied as it stands, so a suffix such as "/32" would stay in the address.
  if (client.IPv4.empty() && !older.AllowedIPs.empty()) {
    client.IPv4 = older.AllowedIPs;
    changed = true;
  }
  if (client.IPv6.empty() && !older.AllowedIPsIPv6.empty()) {
    client.IPv6 = older.AllowedIPsIPv6;
    changed = true;
  }
  return changed;
}

// The lowest "<prefix>N", N from 1, that is not in `taken`.
std::string FirstFreeName(const std::string& prefix, const std::set<std::string>& taken) {
  // There is no upper bound; the loop ends because `taken` is finite. With client_1 and client_3
  // taken it answers client_2, so the name of a deleted client can be given again.
  for (uint64_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// One text of every client of every network.
std::set<std::string> ClientTexts(std::string Client::*member) {
  // The texts are copied out inside the callback, so the search for a free name works on a
  // snapshot after WithNetworks has returned.
  return SNetworks.WithNetworks([member](const auto& networks) {
    std::set<std::string> texts;
    for (const auto& [_, nw] : networks) {
      for (const auto& [__, client] : nw.Clients) texts.insert(client.*member);
    }
    return texts;
  });
}

// The comparison is exact, and a client already stored in a network matches itself.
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
      // The mask is cut off so the text compares with bare client addresses: "fd00::1/64" goes in
      // as "fd00::1".
      taken.insert(SplitString(nw.AddressIPv6, '/').front());
      for (const auto& [__, client] : nw.Clients) taken.insert(client.IPv6);
    }
    return taken;
  });
}

}  // namespace

const RecordFields<ClientProtocols>& ClientProtocols::Fields() {
  static const RecordFields<ClientProtocols> fields = {
      Field("wireguard", &ClientProtocols::WireGuard),
      Field("openvpn", &ClientProtocols::OpenVPN),
      Field("ikev2", &ClientProtocols::IKEv2),
  };
  return fields;
}

const RecordFields<ClientWireGuard>& ClientWireGuard::Fields() {
  static const RecordFields<ClientWireGuard> fields = {
      Field("private_key", &ClientWireGuard::PrivateKey),
      Field("public_key", &ClientWireGuard::PublicKey),
  };
  return fields;
}

const RecordFields<ClientOpenVPN>& ClientOpenVPN::Fields() {
  static const RecordFields<ClientOpenVPN> fields;
  return fields;
}

// Carries protocol flags in place of Client's WireGuard and OpenVPN parts, so the WireGuard keys
// do not appear in this view. The password does.
const RecordFields<ClientAPIView>& ClientAPIView::Fields() {
  static const RecordFields<ClientAPIView> fields = {
      Field("name", &ClientAPIView::Name),
      Field("mangle", &ClientAPIView::Mangle),
      Field("status", &ClientAPIView::Status),
      Field("username", &ClientAPIView::Username),
      Field("password", &ClientAPIView::Password),
      Field("ipv4", &ClientAPIView::IPv4),
      Field("ipv6", &ClientAPIView::IPv6),
      Field("b_download", &ClientAPIView::BDownload),
      Field("b_upload", &ClientAPIView::BUpload),
      Field("network_name", &ClientAPIView::NetworkName),
      Field("protocols", &ClientAPIView::Protocols),
  };
  return fields;
}

const RecordFields<Client>& Client::Fields() {
  static const RecordFields<Client> fields = {
      Field("name", &Client::Name),
      Field("mangle", &Client::Mangle),
      Field("status", &Client::Status),
      Field("username", &Client::Username),
      Field("password", &Client::Password),
      Field("ipv4", &Client::IPv4),
      Field("ipv6", &Client::IPv6),
      Field("b_download", &Client::BDownload),
      Field("b_upload", &Client::BUpload),
      Field("network_name", &Client::NetworkName),
      Field("wireguard", &Client::WireGuard, kOmitEmpty),
      Field("openvpn", &Client::OpenVPN, kOmitEmpty),
  };
  return fields;
}

// The trailing slash is needed by ClientFile, which appends the name again: client_1 lives in
// clients/client_1/client_1. The name is not checked here; Read and Write do that first.
std::string ClientDirectory(const std::string& name) {
  return Config.DataDir + "clients/" + name + "/";
}

std::string ClientFile(const std::string& name) { return ClientDirectory(name) + name; }

// The name becomes a path: only a valid client name is looked up, so no
// name can reach outside the clients folder.
bool Client::Read() {
  if (!IsLetterNum(Name)) return false;
  auto content = ReadWholeFile(ClientFile(Name));
  if (!content) return false;
  // Copied before the decode overwrites the record, since DropUnsafeTexts takes both states.
  const Client before = *this;
  (void)DecodeRecordOver(*content, *this);
  bool converted = ApplyOlderKeys(*content, *this);
  DropUnsafeTexts(*this, before);
  // Written last, so the file gets the record as DropUnsafeTexts left it. A failed write is only
  // logged, and the next read converts again. The true below says the file could be read, not that
  // it decoded.
  if (converted) Write();
  return true;
}

// The caller learns of no failure: an invalid name returns silently and a write error goes to the
// log. The secret file mode matters because the record holds the password and the private key.
void Client::Write() const {
  if (!IsLetterNum(Name)) return;
  if (auto written = WriteRecordFile(ClientFile(Name), *this, kModeSecret); !written) {
    LogERROR("Client " + Name + " not written: " + written.error().message);
  }
}

ClientAPIView Client::APIView() const {
  // Filled by position, so the order must follow ClientAPIView's members; two swapped texts would
  // still compile.
  ClientAPIView view{Name, Mangle,    Status,  Username,    Password, IPv4,
                     IPv6, BDownload, BUpload, NetworkName, {}};
  // The flags are the network's, not the client's own, so clients of one network show the same
  // ones. An unknown network gives the default flags.
  view.Protocols = SNetworks.WithNetworks([this](const auto& networks) {
    auto it = networks.find(NetworkName);
    return it == networks.end() ? ClientProtocols{} : it->second.ProtocolFlags();
  });
  return view;
}

void Client::GetKeys() {
  auto [privateKey, publicKey] = WGGenKeys();
  WireGuard = ClientWireGuard{std::move(privateKey), std::move(publicKey)};
}

// A client without a WireGuard part passes, as there are no keys to check.
bool Client::ValidKeys() const {
  return !WireGuard || WGValidKeys(WireGuard->PrivateKey, WireGuard->PublicKey);
}

// Name and username are numbered separately, so client_2 may come with user_5. Nothing is
// reserved: two calls before a client is stored can propose the same names. The addresses are left
// to the calls below.
void Client::SuggestedData() {
  GetKeys();
  Name = FirstFreeName("client_", ClientTexts(&Client::Name));
  Username = FirstFreeName("user_", ClientTexts(&Client::Username));
  Password = GeneratePassword();
  BDownload = "0";
  BUpload = "0";
}

// An unknown network and one with no free address both end in an empty IPv4.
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
  // The search starts just after the network's own address: for fd00::1/64 with fd00::2 taken, the
  // first candidate is fd00::2 and the loop moves on to fd00::3.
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

// An address also counts as used when any network reserves it, not only when a client holds it.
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

// Networks with IPv6 switched off are not considered, nor are their clients' addresses.
bool Client::ExistIPv6() const { return TakenIPv6().contains(IPv6); }

std::optional<Network> Client::GetNetwork() const { return SNetworks.GetNetwork(NetworkName); }

}  // namespace corvatel
