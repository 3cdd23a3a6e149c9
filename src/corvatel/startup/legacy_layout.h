// The data layout of earlier releases and its conversion at start-up: the
// IKEv2 and OpenVPN folders under "servers/", and WireGuard servers with
// separate peer records instead of networks and clients.
//
// Owns no store: the conversion reads the network store (`SNetworks`), checks
// each converted network and client against it and the host's ports, puts
// what passes into it and writes the network and client files. Runs in the
// loader before the load-and-commit, so nothing else touches the data
// directory at the same time. All paths are relative to DataDir.
//
// The older folders are the conversion's journal: a server or peer leaves
// them only after the whole run has written every record it could convert,
// so a run cut short (or a folder converted half-way by hand) is simply run
// again at the next start. A record already written by such a run is the
// conversion's own when it is the record the older one converts to; it is
// then converted again, neither refused nor doubled. A server or peer that
// cannot be read or would break a rule of its store (a name, address, mark,
// user name or port another record holds, no key, a value of the wrong type)
// is set aside: it stays in its folder, with a server's peers, named in the
// log at every start and by the audit, until it is mended.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/port.h"
#include "base/record_codec.h"
#include "base/record_reading.h"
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
  // Reads the file of `Name` when it is a server record (a JSON object of
  // this shape); otherwise the record is left as it was.
  RecordFileRead read();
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

  // As legacyWireguard::read, for the file of `Name`.
  RecordFileRead read();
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

// "servers/wireguard/" exists: older servers wait for their conversion,
// whatever networks exist beside them.
bool NeedsMigration();

// What a run of the conversion leaves behind.
struct LegacyConversion {
  // False when a listing or a write failed: every older record stays for
  // the next start's run.
  bool complete = true;
  // The folders ("servers/wireguard/NAME/", "peers/NAME/") of the records
  // set aside; every other older record is converted or holds none.
  std::set<std::string> setAside;
};

// Converts every older server into a network and its peers into clients.
LegacyConversion MigrateWireguardToNetworks();

// The loader's migration check: converts when NeedsMigration holds, then
// removes the older WireGuard folders but those set aside, unless the run
// fell short.
void MigrateLegacyWireguard();

// Copies the tree `src` into `dst` (both ending in "/"); files get mode
// 0600. True when every entry was copied.
bool copyDir(const std::string& src, const std::string& dst);

}  // namespace corvatel
