/*
 * Builds one text snapshot of networks, clients and firewall rule counts, with every figure
 * written as a tag. Online sessions are collected first into an index keyed by network and client
 * name, and the rule counts are taken next. A walk over the network store then matches each client
 * against that index and queues its line. After the walk, client lines are completed with the
 * month's traffic and joined in queue order, followed by the system totals.
 */
#include "corvatel/logging/metrics.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "corvatel/firewall/firewall_rules.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "corvatel/traffic/traffic_statistics.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

namespace {

// Received and sent bytes of one live session.
struct SessionBytes {
  // Month totals use this type too, with downloads in Rx and uploads in Tx.
  int64_t Rx = 0;
  int64_t Tx = 0;
};

// Decimal counters as the session readers give them; 0 when unreadable.
int64_t Counter(const std::string& text) {
  // More digits than an int64_t holds is not a counter either.
  if (text.empty() || text.size() > 18) return 0;
  // Eighteen digits stay below the int64_t maximum of about 9.22e18, so the loop cannot overflow.
  // "1500" builds up as 1, 15, 150, 1500, while "12 KiB" gives 0 because of the blank.
  int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + (ch - '0');
  }
  return value;
}

// Index entries and lookups must both be built here from the raw names; an escaped name would miss
// its session.
std::string Key(const std::string& network, const std::string& client) { return network + "/" + client; }

// The three online lists, indexed by network "/" client.
struct OnlineIndex {
  std::map<std::string, SessionBytes> Wireguard;
  std::map<std::string, SessionBytes> Ikev2;
  std::map<std::string, SessionBytes> Openvpn;

  static OnlineIndex Read() {
    OnlineIndex index;
    PeersOnlineWireguard wg;
    wg.GetOnlinePeersWireguard();
    for (const auto& p : wg.PeersOnlineWireguard) {
      // Assignment means a later entry with the same key replaces the earlier one; their bytes are
      // not added up.
      index.Wireguard[Key(p.WgName, p.Name)] = {Counter(p.TransferRX), Counter(p.TransferTX)};
    }
    PeersOnlineIKEv2 ikev2;
    ikev2.GetOnlinePeersIkev2();
    // Only the presence of the key matters here: the byte counts stay 0, so IKEv2 sessions add
    // nothing to the transfer tags.
    for (const auto& p : ikev2.PeersOnlineIKEv2) index.Ikev2[Key(p.WgName, p.Name)] = {};
    for (const auto& p : GetOnlinePeers()) {
      index.Openvpn[Key(p.Network, p.Name)] = {Counter(p.BytesRx), Counter(p.BytesTx)};
    }
    return index;
  }
};

// The client's downloaded and uploaded bytes of the month of `now`.
SessionBytes MonthTotals(const std::string& client, const std::tm& now) {
  // std::tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and is
  // asked for as 2025 and 3.
  TrafficStatisticsPeriod period{.Account = client,
                                 .Year = now.tm_year + 1900,
                                 .Month = now.tm_mon + 1,
                                 .Statistics = {},
                                 .Dir = "clients"};
  period.GetStatistics();
  SessionBytes total;
  for (const auto& day : period.Statistics) {
    total.Rx += day.TrafficDownload;
    total.Tx += day.TrafficUpload;
  }
  return total;
}

struct ClientCounts {
  int64_t Total = 0;
  int64_t Enabled = 0;
  int64_t Wireguard = 0;
  int64_t Ikev2 = 0;
  int64_t Openvpn = 0;
};

// Flags passed as bool come out as 1 or 0. The name is written as given, so it must need no
// escaping.
std::string Tag(std::string_view name, int64_t value) { return "," + std::string(name) + "=" + std::to_string(value); }

}  // namespace

std::string escapeTag(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    if (ch == ' ' || ch == ',' || ch == '=') out += '\\';
    out += ch;
  }
  return out;
}

std::string GenerateInfluxMetrics() {
  const auto now = std::chrono::system_clock::now();
  // The leading blank closes the tag set, so nothing may be tagged onto a line once this has been
  // appended.
  const std::string tail =
      " count=1i " +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) + "\n";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);

  // The readers run programs; the store's lock is taken only after them.
  const OnlineIndex online = OnlineIndex::Read();
  const int64_t preRules = static_cast<int64_t>(FRules.PreRules().size());
  const int64_t postRules = static_cast<int64_t>(FRules.PostRules().size());

  // A client's month totals are read from its traffic files, after the
  // store's lock is released: under the lock each client line is kept
  // without them, with the client's name to read them by.
  struct Line {
    std::string head;
    std::string client;  // "": the line is whole
  };
  std::vector<Line> lines;
  int64_t networks = 0;
  ClientCounts totals;
  int64_t clientsOnline = 0;
  SNetworks.WithNetworks([&](const std::map<std::string, Network>& store) {
    for (const auto& [networkName, nw] : store) {
      ++networks;
      ClientCounts counts;
      const std::string network = escapeTag(nw.Name.Text());
      for (const auto& [clientName, client] : nw.Clients) {
        const std::string key = Key(nw.Name.Text(), client.Name.Text());
        const bool enabled = client.Status.IsEnabled();
        // A session counts only while its network has that protocol switched on, so a leftover one
        // is ignored.
        const bool onWg = nw.WireGuardOn() && online.Wireguard.contains(key);
        const bool onIkev2 = nw.IKEv2On() && online.Ikev2.contains(key);
        const bool onOpenvpn = nw.OpenVPNOn() && online.Openvpn.contains(key);
        SessionBytes live;
        if (onWg) live = online.Wireguard.at(key);
        if (onOpenvpn) {
          // Added rather than assigned, so a client on both protocols reports the sum: 100
          // received over WireGuard and 50 over OpenVPN give 150.
          live.Rx += online.Openvpn.at(key).Rx;
          live.Tx += online.Openvpn.at(key).Tx;
        }
        ++counts.Total;
        counts.Enabled += enabled;
        counts.Wireguard += onWg;
        counts.Ikev2 += onIkev2;
        counts.Openvpn += onOpenvpn;
        // Once per client, whichever of its protocols it is online over.
        clientsOnline += onWg || onIkev2 || onOpenvpn;
        // The tail is left off because the download and upload tags still have to follow.
        lines.push_back({"client,network=" + network + ",client=" + escapeTag(client.Name.Text()) +
                             Tag("status", enabled) + Tag("online_wg", onWg) + Tag("online_ikev2", onIkev2) +
                             Tag("online_openvpn", onOpenvpn) + Tag("transfer_rx", live.Rx) +
                             Tag("transfer_tx", live.Tx),
                         client.Name.Text()});
      }
      // Only these two counts are carried across networks; the per-protocol ones appear in the
      // network lines alone.
      totals.Total += counts.Total;
      totals.Enabled += counts.Enabled;
      lines.push_back({"network,network=" + network + Tag("clients_total", counts.Total) +
                           Tag("clients_enabled", counts.Enabled) + Tag("clients_online_wg", counts.Wireguard) +
                           Tag("clients_online_ikev2", counts.Ikev2) +
                           Tag("clients_online_openvpn", counts.Openvpn) + Tag("wg_enabled", nw.WireGuardOn()) +
                           Tag("ikev2_enabled", nw.IKEv2On()) + Tag("openvpn_enabled", nw.OpenVPNOn()) + tail,
                       ""});
    }
  });
  std::string text;
  for (const Line& line : lines) {
    text += line.head;
    if (line.client.empty()) continue;
    const SessionBytes month = MonthTotals(line.client, local);
    text += Tag("download", month.Rx) + Tag("upload", month.Tx) + tail;
  }
  // Written even when the store holds no networks, with zero network and client counts.
  text += "system" + Tag("networks", networks) + Tag("clients_total", totals.Total) +
          Tag("clients_enabled", totals.Enabled) + Tag("clients_online", clientsOnline) +
          Tag("fw_pre_rules", preRules) + Tag("fw_post_rules", postRules) + tail;
  return text;
}

}  // namespace corvatel
