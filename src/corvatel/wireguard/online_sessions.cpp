#include "corvatel/wireguard/online_sessions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "base/address.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/system_settings.h"

namespace corvatel {

namespace {

// Fields of a peer line of `wg show all dump`: interface, public key,
// pre-shared key, endpoint, allowed IPs, latest handshake, bytes received,
// bytes sent, keep-alive. The interface lines have five fields, and their
// second one is the link's private key: a dump line is never logged.
constexpr size_t kPeerFieldsNeeded = 8;
enum DumpField { kEndpoint = 3, kAllowedIPs = 4, kLatestHandshake = 5, kReceived = 6, kSent = 7 };

constexpr std::string_view kEstablished = "ESTABLISHED";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view Before(std::string_view text, std::string_view mark) {
  return text.substr(0, text.find(mark));
}

// What `awk -F "ESTABLISHED" '{print $1"|"$2}'` makes of a status line: the
// text before the word, "|", and the text up to its next occurrence.
std::string ArrangeAroundEstablished(std::string_view line) {
  size_t first = line.find(kEstablished);
  std::string_view rest = line.substr(first + kEstablished.size());
  return std::string(line.substr(0, first)) + "|" + std::string(Before(rest, kEstablished));
}

// A status line reads "   ikev2-NAME[3]: ESTABLISHED 5 minutes ago,
// LOCAL[ID]...REMOTE[ID]", or "ikev2-NAME.ipv4[3]: ..." when the device
// named the server by its address. strongSwan right-aligns the connection
// name in twelve columns, so the blanks in front of a short name are no part
// of it.
std::optional<std::pair<std::string, IpsecSession>> ParseEstablishedLine(std::string_view line) {
  std::vector<std::string> parts = SplitString(ArrangeAroundEstablished(line), '|');
  if (parts.size() < 2) return std::nullopt;
  std::string_view before = parts[0];
  std::string_view after = parts[1];
  size_t dots = after.find("...");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view connection = TrimSpace(Before(before, "["));
  if (!connection.starts_with(kIkev2ConnectionPrefix)) return std::nullopt;
  std::string_view client = connection.substr(kIkev2ConnectionPrefix.size());
  IpsecSession session;
  session.Uptime = std::string(Before(after, ","));
  session.Endpoint = std::string(Before(after.substr(dots + 3), "["));
  return std::pair{std::string(client.substr(0, client.find(kIkev2AddressConnectionMark))), session};
}

// The fields every session record copies from its client.
template <class Session>
Session SessionOf(const Network& nw, const Client& client) {
  Session session;
  session.Name = client.Name.Text();
  session.Status = client.Status.Text();
  session.Username = client.Username;
  session.IPv4 = client.IPv4.Text();
  session.IPv6 = client.IPv6.Text();
  session.BDownload = client.BDownload.Text();
  session.BUpload = client.BUpload.Text();
  session.WgName = nw.Name.Text();
  return session;
}

// One record per client of any network whose `key_of` is a key of
// `sessions`, sorted by name. Walks the store under its read lock.
template <class Session, class Found, class KeyOf, class Fill>
std::vector<Session> JoinToClients(const std::map<std::string, Found>& sessions, KeyOf key_of,
                                   Fill fill) {
  std::vector<Session> joined;
  if (sessions.empty()) return joined;
  SNetworks.WithNetworks([&](const auto& networks) {
    for (const auto& [network_name, nw] : networks) {
      for (const auto& [client_name, client] : nw.Clients) {
        auto found = sessions.find(key_of(client));
        if (found == sessions.end()) continue;
        Session session = SessionOf<Session>(nw, client);
        fill(session, found->second);
        joined.push_back(std::move(session));
      }
    }
  });
  std::sort(joined.begin(), joined.end(),
            [](const Session& a, const Session& b) { return a.Name < b.Name; });
  return joined;
}

}  // namespace

const RecordFields<PeerOnlineWireguard>& PeerOnlineWireguard::Fields() {
  static const RecordFields<PeerOnlineWireguard> fields = {
      Field("name", &PeerOnlineWireguard::Name),
      Field("status", &PeerOnlineWireguard::Status),
      Field("username", &PeerOnlineWireguard::Username),
      Field("ipv4", &PeerOnlineWireguard::IPv4),
      Field("ipv6", &PeerOnlineWireguard::IPv6),
      Field("b_download", &PeerOnlineWireguard::BDownload),
      Field("b_upload", &PeerOnlineWireguard::BUpload),
      Field("wg_name", &PeerOnlineWireguard::WgName),
      Field("endpoint", &PeerOnlineWireguard::Endpoint),
      Field("latest_handshake", &PeerOnlineWireguard::LatestHandshake),
      Field("transfer_rx", &PeerOnlineWireguard::TransferRX),
      Field("transfer_tx", &PeerOnlineWireguard::TransferTX),
  };
  return fields;
}

const RecordFields<PeerOnlineIKEv2>& PeerOnlineIKEv2::Fields() {
  static const RecordFields<PeerOnlineIKEv2> fields = {
      Field("name", &PeerOnlineIKEv2::Name),
      Field("status", &PeerOnlineIKEv2::Status),
      Field("username", &PeerOnlineIKEv2::Username),
      Field("ipv4", &PeerOnlineIKEv2::IPv4),
      Field("ipv6", &PeerOnlineIKEv2::IPv6),
      Field("b_download", &PeerOnlineIKEv2::BDownload),
      Field("b_upload", &PeerOnlineIKEv2::BUpload),
      Field("wg_name", &PeerOnlineIKEv2::WgName),
      Field("endpoint", &PeerOnlineIKEv2::Endpoint),
      Field("uptime", &PeerOnlineIKEv2::Uptime),
  };
  return fields;
}

void PeersOnlineWireguard::GetOnlinePeersWireguard() {
  PeersOnlineWireguard.clear();
  auto dump = Host().OutputOfLogged("wg", {"show", "all", "dump"});
  if (!dump) return;
  auto online = ParseOnlineWireguardPeers(*dump, NowSeconds(),
                                          SysConf.Get().WireguardHandshakeUptime);
  PeersOnlineWireguard = JoinToClients<PeerOnlineWireguard>(
      online, [](const Client& client) { return client.IPv4.Text(); },
      [](PeerOnlineWireguard& session, const WireguardDumpPeer& peer) {
        session.Endpoint = peer.Endpoint;
        session.LatestHandshake = FormatHandshakeTime(peer.LatestHandshake);
        session.TransferRX = peer.TransferRX;
        session.TransferTX = peer.TransferTX;
      });
}

void PeersOnlineIKEv2::GetOnlinePeersIkev2() {
  PeersOnlineIKEv2.clear();
  auto status = Host().OutputOfLogged("ipsec", {"status"});
  if (!status) return;
  auto established = ParseEstablishedIpsecSessions(*status);
  PeersOnlineIKEv2 = JoinToClients<PeerOnlineIKEv2>(
      established, [](const Client& client) { return client.Name.Text(); },
      [](PeerOnlineIKEv2& session, const IpsecSession& found) {
        session.Endpoint = found.Endpoint;
        session.Uptime = found.Uptime;
      });
}

std::map<std::string, WireguardDumpPeer> ParseOnlineWireguardPeers(std::string_view dump,
                                                                   int64_t now,
                                                                   int64_t handshake_uptime) {
  std::map<std::string, WireguardDumpPeer> online;
  for (const std::string& line : SplitString(dump, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() < kPeerFieldsNeeded) continue;
    auto handshake = ParseDecimal(fields[kLatestHandshake]);
    // A negative time (no handshake ever has one) would overflow the
    // difference.
    if (!handshake || *handshake < 0 || now - *handshake >= handshake_uptime) continue;
    std::string address(Before(fields[kAllowedIPs], "/"));
    online[address] = {fields[kEndpoint], *handshake, fields[kReceived], fields[kSent]};
  }
  return online;
}

std::map<std::string, IpsecSession> ParseEstablishedIpsecSessions(std::string_view status) {
  std::map<std::string, IpsecSession> sessions;
  for (const std::string& line : SplitString(status, '\n')) {
    if (!Contains(line, kEstablished)) continue;
    if (auto parsed = ParseEstablishedLine(line)) sessions[parsed->first] = parsed->second;
  }
  return sessions;
}

std::string FormatHandshakeTime(int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "";
  char text[64];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace corvatel
