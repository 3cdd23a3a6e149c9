// Online sessions of WireGuard and IKEv2: which client is connected, from
// which endpoint, since when and with how much traffic.
//
// The readers keep nothing between calls: each run asks the host anew (`wg
// show all dump`, `ipsec status`), parses the output here rather than
// through a shell pipeline, and joins the sessions to the clients of the
// network store under its read lock; the host programs run before the lock
// is taken. Each call fills its own list, so request handlers and the
// metrics task may read at the same time. Readers never fail their callers:
// a missing program is logged and gives an empty list, malformed lines are
// skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.h"

namespace corvatel {

// One online WireGuard session.
struct PeerOnlineWireguard {
  std::string Name;
  std::string Status;
  std::string Username;
  std::string IPv4;
  std::string IPv6;
  std::string BDownload;
  std::string BUpload;
  std::string WgName;           // the client's network
  std::string Endpoint;         // as `wg` prints it
  std::string LatestHandshake;  // local time, "2006-01-02 15:04:05"
  std::string TransferRX;       // bytes received from the peer, as `wg` prints them
  std::string TransferTX;       // bytes sent to the peer

  static const RecordFields<PeerOnlineWireguard>& Fields();
};

// One established IKEv2 session.
struct PeerOnlineIKEv2 {
  std::string Name;
  std::string Status;
  std::string Username;
  std::string IPv4;
  std::string IPv6;
  std::string BDownload;
  std::string BUpload;
  std::string WgName;    // the client's network
  std::string Endpoint;  // the client's remote address
  std::string Uptime;    // as strongSwan words it, with its leading blank

  static const RecordFields<PeerOnlineIKEv2>& Fields();
};

struct PeersOnlineWireguard {
  std::vector<PeerOnlineWireguard> PeersOnlineWireguard;  // sorted by name

  // Replaces the list with the current online WireGuard sessions.
  void GetOnlinePeersWireguard();
};

struct PeersOnlineIKEv2 {
  std::vector<PeerOnlineIKEv2> PeersOnlineIKEv2;  // sorted by name

  // Replaces the list with the current established IKEv2 sessions.
  void GetOnlinePeersIkev2();
};

// What the WireGuard reader keeps of an online peer of the dump.
struct WireguardDumpPeer {
  std::string Endpoint;
  int64_t LatestHandshake = 0;  // seconds since 1970
  std::string TransferRX;
  std::string TransferTX;
};

// The online peers of `wg show all dump` output, keyed by the first allowed
// address without its prefix length (a later line replaces an earlier one).
// A peer is online when `now` minus its latest handshake is below
// `handshake_uptime` seconds; one that never shook hands (0) never is.
std::map<std::string, WireguardDumpPeer> ParseOnlineWireguardPeers(std::string_view dump,
                                                                   int64_t now,
                                                                   int64_t handshake_uptime);

// What the IKEv2 reader keeps of an established session.
struct IpsecSession {
  std::string Endpoint;
  std::string Uptime;
};

// The strongSwan connections of an IKEv2 client (ipsec_files.h):
// "ikev2-<client>" answers to the server's domain, "ikev2-<client>.ipv4"
// and "ikev2-<client>.ipv6" to its addresses. A client name holds no ".",
// so no client's connection can take another client's name.
inline constexpr std::string_view kIkev2ConnectionPrefix = "ikev2-";
inline constexpr char kIkev2AddressConnectionMark = '.';

// The established client sessions of `ipsec status` output, keyed by client
// name (the connection name without its leading "ikev2-" and without the
// mark of an address connection and what follows it; a later line replaces
// an earlier one). Lines of other connections and lines without a remote
// part are skipped.
std::map<std::string, IpsecSession> ParseEstablishedIpsecSessions(std::string_view status);

// "YYYY-MM-DD HH:MM:SS" of `seconds` since 1970 in the host's local time.
std::string FormatHandshakeTime(int64_t seconds);

}  // namespace corvatel
