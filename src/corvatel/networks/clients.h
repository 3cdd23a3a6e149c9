// VPN clients: one account of exactly one network.
//
// Owns the record `Client`, its file (DataDir + "clients/<name>/<name>",
// mode 0600: it holds the password and the WireGuard private key), the
// suggestions a new client starts from, the uniqueness checks over all
// networks, and the read-outs of one client: its live peer, mark rules and
// traffic classes, and the profiles it connects with. Clients live in
// memory only inside their network's client map in the network store
// `SNetworks` (networks.h); every walk here holds that store's read lock and
// works on what it copied out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bandwidth.h"
#include "base/client_status.h"
#include "base/host_address.h"
#include "base/record_codec.h"
#include "base/record_name.h"
#include "base/result.h"
#include "base/traffic_mark.h"

namespace corvatel {

struct Network;
class NetworkStore;
struct WireGuardSettings;

// Which protocols a network has switched on (section present and enabled).
struct ClientProtocols {
  bool WireGuard = false;
  bool OpenVPN = false;
  bool IKEv2 = false;

  static const RecordFields<ClientProtocols>& Fields();
};

struct ClientWireGuard {
  std::string PrivateKey;
  std::string PublicKey;

  static const RecordFields<ClientWireGuard>& Fields();
};

// Carries nothing; present only when a stored file or a request had it, and
// then written as {}.
struct ClientOpenVPN {
  static const RecordFields<ClientOpenVPN>& Fields();
};

// The client as the API shows it: never the keys.
struct ClientAPIView {
  std::string Name;
  std::string Mangle;
  std::string Status;
  std::string Username;
  std::string Password;
  std::string IPv4;
  std::string IPv6;
  std::string BDownload;
  std::string BUpload;
  std::string NetworkName;
  ClientProtocols Protocols;

  static const RecordFields<ClientAPIView>& Fields();
};

struct Client {
  ClientName Name;
  TrafficMark Mangle;
  ClientStatus Status;
  std::string Username;
  std::string Password;
  HostAddress IPv4;  // without prefix length
  HostAddress IPv6;  // without prefix length
  Bandwidth BDownload;
  Bandwidth BUpload;
  corvatel::NetworkName NetworkName;
  std::optional<ClientWireGuard> WireGuard;
  std::optional<ClientOpenVPN> OpenVPN;

  static const RecordFields<Client>& Fields();

  // Loads the file of `Name` over this record: false when the name is no
  // valid client name or the file is missing or unreadable. Older files are
  // converted (and rewritten once); values that may not reach a command line
  // or a daemon's file are logged and not applied.
  bool Read();
  // What Read makes of a client file's content, over this record named by
  // its folder, without writing: true when older keys were converted (Read
  // then rewrites the file). A text that fails its check takes the value of
  // `unsafeFallback` again (logged); with none it stays as the file has it.
  bool Decode(const std::string& content, const Client* unsafeFallback);
  // The same for content already parsed (nullptr: content that is no JSON).
  bool DecodeDocument(const Json* document, const Client* unsafeFallback);
  // Writes the record to its file; a name that is no valid client name has
  // no file and is never written. Failures are logged and returned.
  Result<void> Write() const;

  ClientAPIView APIView() const;

  // A fresh WireGuard key pair (empty keys when `wg` is missing).
  void GetKeys();
  // True without a WireGuard part, else whether its keys belong together.
  bool ValidKeys() const;

  // Keys, the first free "client_N" name and "user_N" user name, a
  // generated password and no bandwidth limits.
  void SuggestedData();
  // The first free name and user name where Name or Username is empty, and
  // the first free address where IPv4 is. A name is free only until the
  // next client is stored, so the caller holds the lock under which
  // clients are added.
  void SuggestWhereEmpty();
  // IPv4 becomes the first free address of the client's network (empty when
  // there is none or the network is missing).
  void SuggestedIP();
  // Allocates IPv6 upwards from the network's own IPv6 address. Errors:
  // "network not found", "invalid address format", "invalid IP address",
  // the prefix parser's, "overflowed" (prefix exhausted) and "IPv4 CIDR is not
  // supported". IPv6 is left as it was only on "invalid address format";
  // every other error empties it.
  Result<std::string> SuggestedIPv6();

  // Whether any client of any network of `networks` (this record's stored
  // copy included) has the same value.
  bool ExistName(const NetworkStore& networks) const;
  bool ExistUsername(const NetworkStore& networks) const;
  bool ExistMangle(const NetworkStore& networks) const;
  // IPv4 equals a set gateway address of any network or any client's IPv4.
  bool ExistIPv4(const NetworkStore& networks) const;
  // IPv6 equals the own address of a network with IPv6 on, or the IPv6 of a
  // client of such a network.
  bool ExistIPv6(const NetworkStore& networks) const;

  // A copy of the client's network without its client map, if the store
  // holds it.
  std::optional<Network> GetNetwork() const;

  // --- Read-outs (client_readouts.cpp) ---
  //
  // Each call asks the host anew and changes nothing; none fails its caller.
  // Host programs run with argument vectors, outside every lock; a missing
  // one is logged "Package not found: NAME".

  // The client's peer line in `wg show IFACE dump` of its network's link:
  // "endpoint", "allowed_ips", "latest_handshake", "transfer_rx",
  // "transfer_tx" and "keepalive" as `wg` prints them; every one "error"
  // without a WireGuard part, network, link, `wg` or matching peer.
  std::map<std::string, std::string> GetWgDump() const;
  // One line per mark rule of the client in its network's mangle chain
  // (IPv6 rules after a "\n" on an IPv6 network): source, destination, mark
  // and the kernel's counters. "error" when iptables is missing.
  std::string GetFirewallMangle() const;
  // Per class id of the client (upload and download, IPv4 then IPv6) and
  // per device that carries it: the device, " --> ", the class's line of
  // `tc -s class show` with the two lines after it, and an empty line.
  // "error" when tc is missing.
  std::string GetTcClass() const;
  // The WireGuard configuration the client imports; empty when its network
  // is missing (logged), has WireGuard off, or the client has no WireGuard
  // part.
  std::string GetConfigText() const;
  // GetConfigText as a 500x500 PNG QR code (error correction M) in standard
  // Base64; empty for an empty text or a text too long for a QR code.
  std::string GetConfigQR() const;
  // The JSON profile strongSwan's client apps import (".sswan"); an error
  // when the service's CA certificate does not read as one certificate.
  Result<std::string> GetIKEv2Profile() const;
};

// The configuration text of `client` on `nw` with the server reached at
// `endpointHost`; `settings` supply the MTU, keep-alive and allowed IPs the
// network leaves unset. Lines are indented by a tab unless `deleteTabs`;
// the line between the two sections is one tab either way. Empty unless both
// the network and the client have a WireGuard part.
std::string WireGuardConfigText(const Client& client, const Network& nw,
                                const WireGuardSettings& settings, std::string_view endpointHost,
                                bool deleteTabs);

// The ".sswan" profile, a JSON object written by the JSON library: the
// certificate goes in as the Base64 of its DER form, re-encoded from the
// parsed `caCertPem` (empty when there is none), and every value is escaped
// as JSON text, so that no value reaches another key.
Result<std::string> IKEv2ProfileText(std::string_view uuid, std::string_view serverDomain,
                                     std::string_view remoteAddress, std::string_view caCertPem,
                                     std::string_view eapId);

// The mark rules whose comment is exactly one of `comments`, one line each
// ("SRC -> DST MARK 0x.. Pkt:N Bytes:N"), from `program -nxvL chain -t
// mangle` (`program` the full path of iptables or ip6tables). Empty when the
// listing fails, a missing chain included. The columns are found from the
// comment's "/* */" markers, so the listings with and without the options
// column (ip6tables prints it in some versions, not in others) read alike.
std::string filterMangleOutput(const std::string& program, const std::string& chain,
                               const std::vector<std::string>& comments);

// The names the certificate authorities keep their own entities under:
// easy-rsa's "ca" and "server" (openvpn_easyrsa.h), and the stems of the
// IKEv2 authority's and server's key and certificate files ("ca-key",
// "ca-cert", "server-key", "server-cert"). A client's name names its
// certificate, key and request files in the same folders, so a client of
// one of these names would have the authority's files replaced or
// revoked. Compared without regard to case: a folder on a file system
// that folds case ("CA.key" is "ca.key") holds one file for both.
bool IsReservedClientName(std::string_view name);
// The refusal of such a name, for the field "name".
inline constexpr const char* kReservedClientName = "The name is reserved for the certificate authority and the server";
// The names of the panel's own entries in a client's folder beside the
// record file of the folder's name ("statistics", the traffic day files):
// a client of such a name would have its record where they belong, and
// its traffic would find no folder to go to.
bool IsClientFolderEntryName(std::string_view name);
// The refusal of such a name, for the field "name".
inline constexpr const char* kClientFolderEntryName = "The name is used by the panel's own files";

// DataDir + "clients/<name>/", and the client file inside it. Only a valid
// name (IsValid) makes a path inside the clients folder.
std::string ClientDirectory(const ClientName& name);
std::string ClientFile(const ClientName& name);
// The same as UnreadableNetworkFile (networks.h), for a client file.
std::optional<std::string> UnreadableClientFile(const ClientName& name);

}  // namespace corvatel
