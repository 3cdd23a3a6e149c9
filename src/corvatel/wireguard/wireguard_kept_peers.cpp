// While a network or client record cannot be read, a rebuild of the
// WireGuard links keeps what no readable record owns: the unreadable
// client's peer is among the peers no client's key names, and the
// unreadable network's link among the links no network names. The host's
// own listings are the only source of both; no private key is read.
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/wireguard/wireguard.h"

namespace corvatel {

namespace {

constexpr char kUpstreamPrefix[] = "wgup";

// An address with its prefix length as `wg` lists it.
bool IsListedPrefix(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isxdigit(c) || c == '.' || c == ':' || c == '/';
  });
}

// `wg show all KIND`: per line the link, the peer's key and the values.
std::vector<std::vector<std::string>> ListedPeers(const std::string& wg, const char* kind) {
  auto listed = Host().OutputOrError(wg, {"show", "all", kind});
  std::vector<std::vector<std::string>> rows;
  if (!listed) return rows;
  for (const std::string& line : SplitString(*listed, '\n')) {
    std::vector<std::string> row;
    for (std::string_view field : Fields(line)) row.emplace_back(field);
    if (row.size() >= 2 && WGValidKeyFormat(row[1])) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

KeptWireGuardState UnownedWireGuardState(const std::map<std::string, Network>& networks, bool keepLinks) {
  KeptWireGuardState kept;
  auto wg = Host().Find("wg");
  if (!wg) return kept;
  std::set<std::string> links, keys;
  for (const auto& [name, nw] : networks) {
    if (nw.WireGuard) links.insert(nw.WireGuard->InterfaceName);
    for (const auto& [clientName, client] : nw.Clients) {
      if (client.WireGuard) keys.insert(client.WireGuard->PublicKey);
    }
  }
  std::string interfaces = Host().OutputOf(*wg, {"show", "interfaces"});
  for (std::string_view link : Fields(interfaces)) {
    if (keepLinks && !link.starts_with(kUpstreamPrefix) && !links.contains(std::string(link))) kept.links.emplace(link);
  }
  std::map<std::pair<std::string, std::string>, std::string> keepAlive;
  for (const auto& row : ListedPeers(*wg, "persistent-keepalive")) {
    if (row.size() == 3 &&
        std::all_of(row[2].begin(), row[2].end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      keepAlive[{row[0], row[1]}] = row[2];
    }
  }
  for (const auto& row : ListedPeers(*wg, "allowed-ips")) {
    const std::string& link = row[0];
    const std::string& key = row[1];
    if (link.starts_with(kUpstreamPrefix) || kept.links.contains(link) || keys.contains(key)) continue;
    KeptPeer peer{key, "", ""};
    for (size_t i = 2; i < row.size(); ++i) {
      if (!IsListedPrefix(row[i])) continue;
      if (!peer.AllowedIPs.empty()) peer.AllowedIPs += ",";
      peer.AllowedIPs += row[i];
    }
    if (auto found = keepAlive.find({link, key}); found != keepAlive.end()) peer.KeepAlive = found->second;
    kept.peers[link].push_back(std::move(peer));
  }
  return kept;
}

Result<void> RestoreKeptPeers(const std::string& link, const std::vector<KeptPeer>& peers) {
  if (peers.empty()) return Ok();
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  for (const KeptPeer& peer : peers) {
    std::vector<std::string> args = {"set", link, "peer", peer.PublicKey};
    if (!peer.AllowedIPs.empty()) args.insert(args.end(), {"allowed-ips", peer.AllowedIPs});
    if (!peer.KeepAlive.empty()) args.insert(args.end(), {"persistent-keepalive", peer.KeepAlive});
    const std::string printed = Host().PrintedBy(*wg, args);
    if (!printed.empty()) {
      LogERROR("wg set " + link + " peer " + peer.PublicKey + " (kept) Error: " + printed);
      return Error{"wg set " + link + " peer " + peer.PublicKey + ": " + printed};
    }
    LogWARN("WireGuard: peer " + peer.PublicKey + " of " + link + " kept: no readable client owns it");
  }
  return Ok();
}

}  // namespace corvatel
