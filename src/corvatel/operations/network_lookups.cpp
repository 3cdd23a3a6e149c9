/*
 * Answers questions about one network by running host tools and reading their text, or by asking
 * the egress and session helpers. The protocol read-outs at the end build on the smaller parts:
 * the WireGuard one takes key and port from the `wg` dump, and it and the IKEv2 one gather the
 * host's online sessions and count those carrying the network's name. A protocol that is switched
 * off yields a default record before any command runs. A tool that is missing or prints nothing
 * usable gives the text "error" in place of a value, so callers get no separate failure signal.
 */
#include "corvatel/operations/network_lookups.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_sessions.h"
#include "corvatel/wireguard/egress.h"
#include "corvatel/host/host.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

// Built once, on the first call, and shared afterwards. The quoted names are the record's outside
// keys, so renaming a member leaves them as they are.
const RecordFields<WireguardInfo>& WireguardInfo::Fields() {
  static const RecordFields<WireguardInfo> fields = {
      Field("enabled", &WireguardInfo::Enabled),
      Field("public_key", &WireguardInfo::PublicKey),
      Field("port", &WireguardInfo::Port),
      Field("online_count", &WireguardInfo::OnlineCount),
  };
  return fields;
}

const RecordFields<OpenvpnInfo>& OpenvpnInfo::Fields() {
  static const RecordFields<OpenvpnInfo> fields = {
      Field("enabled", &OpenvpnInfo::Enabled),     Field("running", &OpenvpnInfo::Running),
      Field("interface", &OpenvpnInfo::Interface), Field("port", &OpenvpnInfo::Port),
      Field("proto", &OpenvpnInfo::Proto),         Field("online_count", &OpenvpnInfo::OnlineCount),
  };
  return fields;
}

const RecordFields<Ikev2Info>& Ikev2Info::Fields() {
  static const RecordFields<Ikev2Info> fields = {
      Field("enabled", &Ikev2Info::Enabled),
      Field("running", &Ikev2Info::Running),
      Field("online_count", &Ikev2Info::OnlineCount),
  };
  return fields;
}

// With pattern "root" and `after` 1, the lines "root a", "b", "c", "root d" give "root a", "b",
// "--", "root d": "c" finds no followers left, and the second match at index 3 lies beyond 1 + 1.
// `after` must not be negative, since the count would run down past 0 and let every later line
// through.
std::string LinesWithFollowers(std::string_view output, std::string_view pattern, int after) {
  std::vector<std::string> lines = SplitString(output, '\n');
  // Output ending in a newline splits into one empty last piece, which would otherwise be printed
  // as a follower.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string result;
  int lastPrinted = -1;
  int followersLeft = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    bool matches = Contains(lines[i], pattern);
    if (!matches && followersLeft == 0) continue;
    if (matches && lastPrinted >= 0 && i > lastPrinted + 1) result += "--\n";
    result += lines[i] + "\n";
    lastPrinted = i;
    // A match among the followers starts the count afresh, so overlapping groups run on without a
    // separator.
    followersLeft = matches ? after : followersLeft - 1;
  }
  return result;
}

std::string NetworkSettings::GetUpstreamIP() const { return UpstreamChoices().UpstreamIP(Upstream); }

std::string NetworkSettings::GetPublicIP() const { return UpstreamChoices().PublicIP(Upstream); }

std::string NetworkSettings::GetUpstreamInterface() const {
  return UpstreamChoices().Interface(Upstream);
}

bool NetworkSettings::IsWgUpstream() const { return UpstreamChoices().IsWgUpstream(Upstream); }

std::map<std::string, std::string> NetworkSettings::GetWgDump() const {
  std::map<std::string, std::string> dump = {{"public_key", "error"}, {"port", "error"}};
  if (!WireGuardOn()) return dump;
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return dump;
  // The interface's own line is the one that holds the network's private
  // key; the key is matched here and never handed to a command.
  const std::string output = Host().OutputOf(*wg, {"show", WireGuard->InterfaceName, "dump"});
  for (const std::string& line : SplitString(output, '\n')) {
    // Peer lines do not hold the private key. An empty key is ruled out first, as a search for
    // empty text could match any line.
    if (line.empty() || WireGuard->PrivateKey.empty() || !Contains(line, WireGuard->PrivateKey))
      continue;
    auto fields = SplitString(line, '\t');
    // The interface line is tab-separated with the private key at index 0, so indexes 1 and 2 must
    // exist before they are read.
    if (fields.size() <= 2) continue;
    dump["public_key"] = fields[1];
    dump["port"] = fields[2];
  }
  return dump;
}

// The root queueing discipline of the link and the two lines after it. The
// filtering is done here rather than by a shell pipeline through grep.
std::string NetworkSettings::GetTcClass() const {
  if (!WireGuardOn()) return "error";
  auto tc = Host().LookPathOrLog("tc");
  if (!tc) return "error";
  std::string output = Host().OutputOf(*tc, {"-s", "qdisc", "show", "dev", WireGuard->InterfaceName});
  std::string root = LinesWithFollowers(output, "root", 2);
  return root.empty() ? "error" : root;
}

namespace {

// The sessions of this network among all online sessions of a protocol.
template <class Session>
int64_t CountSessionsOf(const std::vector<Session>& sessions, const std::string& networkName) {
  // Matches on the session's `WgName`, which the IKEv2 sessions must carry too.
  return std::count_if(sessions.begin(), sessions.end(),
                       [&](const Session& session) { return session.WgName == networkName; });
}

}  // namespace

WireguardInfo Network::GetWireguardInfo() const {
  WireguardInfo info;
  if (!WireGuardOn()) return info;
  auto dump = GetWgDump();
  info.Enabled = true;
  info.PublicKey = dump["public_key"];
  info.Port = dump["port"];
  PeersOnlineWireguard online;
  online.GetOnlinePeersWireguard();
  info.OnlineCount = CountSessionsOf(online.PeersOnlineWireguard, Name.Text());
  return info;
}

OpenvpnInfo Network::GetOpenvpnInfo() const {
  OpenvpnInfo info;
  if (!OpenVPNOn()) return info;
  info.Enabled = true;
  info.Running = OpenVpnServerRunning(Name.Text());
  // Port 1194 gives "ovpn1194"; the name must stay the same as the one OvpnDevice builds for
  // shaping.
  info.Interface = "ovpn" + std::to_string(OpenVPN->Port);
  info.Port = OpenVPN->Port;
  info.Proto = OpenVPN->Proto;
  info.OnlineCount = CountOpenVpnSessions(*this);
  return info;
}

Ikev2Info Network::GetIkev2Info() const {
  Ikev2Info info;
  if (!IKEv2On()) return info;
  info.Enabled = true;
  // Looks for one host-wide daemon, so networks with IKEv2 on share this answer.
  info.Running = !Host().ServicePid("charon").empty();
  PeersOnlineIKEv2 online;
  online.GetOnlinePeersIkev2();
  info.OnlineCount = CountSessionsOf(online.PeersOnlineIKEv2, Name.Text());
  return info;
}

}  // namespace corvatel
