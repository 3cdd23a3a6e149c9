// The data layout of earlier releases and its conversion at start-up: the
// IKEv2 and OpenVPN folders under "servers/", and WireGuard servers with
// separate peer records instead of networks and clients.
//
// Owns no store: the conversion writes network and client files through the
// network records and puts the converted networks into `SNetworks`. Runs in
// the loader before the load-and-commit, so nothing else touches the data
// directory at the same time. All paths are relative to DataDir.
//
// Older data is removed only once every record of it was converted: a server
// or peer that could not be read or written (a name that is no valid network
// or client name among them) keeps "servers/wireguard/" and "peers/" in place,
// logged at every start, so that nothing is lost to a half-done conversion.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/port.h"
#include "base/record_codec.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

struct WireguardPortForwarding {
  std::string Protocol;
  int64_t DstPort = 0;
  std::string ToPeer;
  int64_t ToPort = 0;

  static const RecordFields<WireguardPortForwarding>& Fields();
};

// An older WireGuard server: "servers/wireguard/<name>/<name>".
struct legacyWireguard {
  std::string Name;
  std::string PrivateKey;
  std::string PublicKey;
  std::string InterfaceName;
  Port ListenPort;  // stays empty when the file holds a number
  std::string AllowedIPs;
  std::string Endpoint;
  std::string Address;
  bool InternalTraffic = false;
  bool DisableNat = false;
  std::string ExternalIp;
  std::string DNS1;
  std::string DNS2;
  bool IPv6 = false;
  std::string AddressIPv6;
  std::string DNS1IPv6;
  std::string DNS2IPv6;
  std::string BDownload;
  std::string BUpload;
  bool Ikev2 = false;
  std::map<std::string, WireguardPortForwarding> PortForwarding;

  static const RecordFields<legacyWireguard>& Fields();

  // Decodes `text` (an older server document); empty bandwidths become "0".
  void Decode(std::string_view text);
  // Reads the file of `Name`; false when it is missing or unreadable.
  bool read();
};

// An older peer: "peers/<name>/<name>".
struct legacyWireguardPeer {
  std::string Name;
  std::string Mangle;
  std::string Status;
  std::string Username;
  std::string Password;
  std::string AllowedIPs;
  std::string AllowedIPsIPv6;
  std::string PrivateKey;
  std::string PublicKey;
  std::string BDownload;
  std::string BUpload;
  std::string WgName;  // the server the peer belongs to

  static const RecordFields<legacyWireguardPeer>& Fields();

  bool read();
};

// The network an older server becomes (no clients yet).
Network NetworkFromLegacy(const legacyWireguard& server);
// The client an older peer becomes, in the network `networkName`.
Client ClientFromLegacy(const legacyWireguardPeer& peer, const NetworkName& networkName);
// The network file's document: the record without its derived members.
Json NetworkDocument(const Network& nw);

// Moves "servers/IKEv2/" to "ikev2/" and "servers/OpenVPN/" to "openvpn/"
// when the new folder does not exist yet; the old one is removed only when
// every entry was copied.
void migrateDataPaths();

// "servers/wireguard/" exists and "networks/" is missing, unlistable or empty.
bool NeedsMigration();

// Converts every older server into a network and its peers into clients.
// True when every server and every peer of a converted server was read and
// written (and when there was nothing to convert).
bool MigrateWireguardToNetworks();

// The loader's migration check: converts when NeedsMigration holds, then
// removes the older WireGuard folders unless the conversion fell short.
void MigrateLegacyWireguard();

// Copies the tree `src` into `dst` (both ending in "/"); files get mode
// 0600. True when every entry was copied.
bool copyDir(const std::string& src, const std::string& dst);

}  // namespace corvatel
