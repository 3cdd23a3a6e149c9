/*
 * Ties the client records to their keys in files and requests, recognises names that would collide
 * with other files, and makes and checks WireGuard key pairs. Each Fields() builds its table on
 * the first call and then returns a reference to that same table. Client and ClientAPIView have
 * separate tables, so a field added to one does not appear in the other.
 */
#include "corvatel/networks/clients.h"

#include <set>

#include "base/address.h"
#include "base/password.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/wireguard_keys.h"

namespace corvatel {

bool IsReservedClientName(std::string_view name) {
  // Spelled out here, below the OpenVPN and IKEv2 areas that name the files
  // (easyrsa::kCaEntity and kServerEntity, the kIpsec*File stems); a unit
  // test holds the two lists together.
  static const std::set<std::string, std::less<>> reserved = {"ca", "server", "ca-key", "ca-cert", "server-key",
                                                               "server-cert"};
  // The set holds lower-case names only, so the argument is folded first: "CA-Key" becomes
  // "ca-key" and is found. A new entry must be lower case too, or it can never match.
  return reserved.contains(AsciiLower(name));
}

bool IsClientFolderEntryName(std::string_view name) { return name == "statistics"; }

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
  // Empty on purpose: what counts is whether Client::OpenVPN holds a value, not what is in it.
  static const RecordFields<ClientOpenVPN> fields;
  return fields;
}

const RecordFields<ClientAPIView>& ClientAPIView::Fields() {
  // There is no "wireguard" entry, which keeps the key pair out of the view. "protocols" is not
  // part of the client's own record; APIView fills it from the client's network.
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
  // kOmitEmpty marks the two optional parts, where absent and present but empty mean different
  // things.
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

// Replaces both halves together, creating the part if there was none; the earlier pair is lost, so
// a configuration already handed out stops matching.
void Client::GetKeys() {
  auto [privateKey, publicKey] = WGGenKeys();
  WireGuard = ClientWireGuard{std::move(privateKey), std::move(publicKey)};
}

bool Client::ValidKeys() const {
  // The test for an absent part comes first because the right side dereferences the optional.
  return !WireGuard || WGValidKeys(WireGuard->PrivateKey, WireGuard->PublicKey);
}

}  // namespace corvatel
