#include "corvatel/wireguard/wireguard.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/address.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/listening_sockets.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host/netfilter_batch.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/host/wireguard_keys.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/online_sessions.h"

namespace corvatel {

namespace {

constexpr char kUpstreamLinkPrefix[] = "wgup";

// Steps c to f of a link build: its MTU, its addresses (`verb` "add" on a
// new link, "replace" on one that stays) and up.
std::vector<std::vector<std::string>> LinkSettingCommands(const Network& nw, const WireGuardSettings& settings,
                                                          const std::string& verb) {
  const std::string& link = nw.WireGuard->InterfaceName;
  std::vector<std::vector<std::string>> commands;
  int64_t mtu = EffectiveWireGuardMTU(*nw.WireGuard, settings);
  if (mtu != 0) commands.push_back({"link", "set", "dev", link, "mtu", std::to_string(mtu)});
  commands.push_back(
      {"address", verb, nw.AddressWireGuard.Text() + "/" + SubnetPrefixLen(nw.Address.Text()), "dev", link});
  if (nw.IPv6) commands.push_back({"address", verb, nw.AddressIPv6.Text(), "dev", link});
  commands.push_back({"link", "set", "up", "dev", link});
  return commands;
}

// Steps a to f of a link build: the old link goes first, so a link left from
// before (with stale addresses or peers) never survives a rebuild.
std::vector<std::vector<std::string>> LinkCommands(const Network& nw,
                                                   const WireGuardSettings& settings) {
  const std::string& link = nw.WireGuard->InterfaceName;
  std::vector<std::vector<std::string>> commands = {
      {"link", "del", "dev", link},
      {"link", "add", "dev", link, "type", "wireguard"},
  };
  for (auto& command : LinkSettingCommands(nw, settings, "add")) commands.push_back(std::move(command));
  return commands;
}

// A port another program holds leaves the link up on no port at all,
// which `wg` need not say: the link answers nobody.
Result<void> CheckListenPort(const NetworkWireGuard& section) {
  const std::string problem = ListenPortProblem(section);
  if (problem.empty()) return Ok();
  LogERROR("WireGuard link " + section.InterfaceName + ": " + problem);
  return Error{"WireGuard link " + section.InterfaceName + ": " + problem};
}

// The network's private key goes to `wg` in a file only the service's
// account can read, removed as soon as `wg` has read it.
Result<void> SetKeyAndPort(const std::string& wg, const NetworkWireGuard& section) {
  auto key = writeTempKey(section.PrivateKey);
  if (!key) {
    LogERROR("Failed to write temp key: " + key.error().message);
    return Error{"Failed to write temp key: " + key.error().message};
  }
  std::string printed = Host().PrintedBy(wg, {"set", section.InterfaceName, "listen-port",
                                       section.ListenPort.Text(), "private-key", key->path()});
  if (!printed.empty()) LogERROR("wg set " + section.InterfaceName + " Error: " + printed);
  if (Result<void> port = CheckListenPort(section); !port) return port;
  if (!printed.empty()) return Error{"wg set " + section.InterfaceName + ": " + printed};
  return Ok();
}

// The [Peer] section `wg addconf` reads for the client, as CommitAddPeer
// would set it; nullopt for a value that could change the meaning of the
// file (a key or address with a line break in it, say): such a client is
// left to CommitAddPeer, where `wg` judges the value as one argument.
std::optional<std::string> PeerSection(const Network& nw, const Client& client,
                                       int64_t keepAlive) {
  if (!WGValidKeyFormat(client.WireGuard->PublicKey) || !client.IPv4.Is4()) {
    return std::nullopt;
  }
  if (nw.IPv6 && !client.IPv6.empty() && !client.IPv6.Is6()) return std::nullopt;
  // "off" rather than nothing: on a link that stays, `wg syncconf` keeps
  // the keep-alive a peer has unless the file sets it.
  return "[Peer]\nPublicKey = " + client.WireGuard->PublicKey + "\nAllowedIPs = " + PeerAllowedIPs(nw, client) +
         "\nPersistentKeepalive = " + (keepAlive != 0 ? std::to_string(keepAlive) : "off") + "\n";
}

// The client's peer on the network's link, whose name is the network's own.
Result<void> AddPeer(const Network& nw, const Client& client) {
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  const std::string& public_key = client.WireGuard->PublicKey;
  std::vector<std::string> args = {"set",         nw.WireGuard->InterfaceName,
                                   "peer",        public_key,
                                   "allowed-ips", PeerAllowedIPs(nw, client)};
  int64_t keep_alive = EffectiveWireGuardKeepAlive(*nw.WireGuard, WGSettings.Get());
  if (keep_alive != 0) {
    args.push_back("persistent-keepalive");
    args.push_back(std::to_string(keep_alive));
  }
  std::lock_guard host(HostStateMutex());
  std::string printed = Host().PrintedBy(*wg, args);
  if (printed.empty()) return Ok();
  LogERROR("wg set peer " + public_key + " Error: " + printed);
  return Error{"wg set " + nw.WireGuard->InterfaceName + " peer " + public_key + ": " + printed};
}

// CommitLinkPeers once the link is known to be the network's own (defined
// below, beside the chunked `wg addconf`).
Result<void> AddLinkPeers(const Network& nw);

// While the switch or the settings cannot be read, the links the host has
// are what the files held: a rebuild from what memory holds (zeroes at a
// start) would tear every network down or bring it back without its MTU and
// keep-alive.
Result<void> KeptWhileUnreadable(const std::string& problem) {
  return Error{problem + ": the WireGuard links and peers are kept as they are"};
}

// Why the network's link stays off the host although its WireGuard is on,
// or empty. A record loaded as stored may name a link that is not the one
// of its port (a file edited by hand: "wan0", the host's uplink), or share
// its port with another network; building it would delete that link. Of
// networks on one link, the first in name order holds it, whether or not
// `nw` itself is still among `networks` (a delete).
std::string LinkWithheld(const Network& nw, const std::map<std::string, Network>& networks) {
  if (std::optional<std::string> why = SNetworksOffHost.Why(nw.Name.Text())) return *why;
  const NetworkWireGuard& section = *nw.WireGuard;
  if (!section.ListenPort.InRange() || section.InterfaceName != WireGuardInterfaceName(section.ListenPort)) {
    return "WireGuard interface must be wg followed by the listen port";
  }
  // A veth or bridge of the host's under the name is no link to configure
  // or to give peers.
  if (std::optional<std::string> kind = ForeignLinkKind(section.InterfaceName)) {
    return ForeignLinkProblem(section.InterfaceName, *kind);
  }
  for (const auto& [name, other] : networks) {
    if (name >= nw.Name.Text()) break;
    if (other.WireGuardOn() && other.WireGuard->InterfaceName == section.InterfaceName) {
      return "WireGuard port already in use by network " + name;
    }
  }
  return "";
}

std::string LinkWithheld(const Network& nw) {
  return SNetworks.WithNetworks(
      [&nw](const std::map<std::string, Network>& networks) { return LinkWithheld(nw, networks); });
}

Result<void> Withheld(const Network& nw, const std::string& why) {
  LogERROR("WireGuard link " + nw.WireGuard->InterfaceName + " of network " + nw.Name.Text() +
           " left off the host: " + why);
  return Error{"WireGuard link " + nw.WireGuard->InterfaceName + " of network " + nw.Name.Text() +
               " left off the host: " + why};
}

// Steps a to f and the key and port, unless a host device holds the name.
Result<void> BuildNetworkLink(const Network& nw) {
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  auto ip = Host().LookPathOrLog("ip");
  if (!ip) return Error{"Package not found: ip"};
  std::lock_guard host(HostStateMutex());
  const std::string& link = nw.WireGuard->InterfaceName;
  if (std::optional<std::string> kind = ForeignLinkKind(link)) return Withheld(nw, ForeignLinkProblem(link, *kind));
  HostSteps steps;
  const auto commands = LinkCommands(nw, WGSettings.Get());
  // The first removes a link left from before, which is mostly not there.
  Host().RunIgnoringOutcome(*ip, commands.front());
  for (size_t i = 1; i < commands.size(); ++i) steps.Note(Host().RunStep(*ip, commands[i]));
  // Without a key and port the link stays up but answers nobody.
  steps.Note(SetKeyAndPort(*wg, *nw.WireGuard));
  if (!steps.ok()) LogERROR("WireGuard link " + nw.WireGuard->InterfaceName + ": " + steps.Answer().error().message);
  return steps.Answer();
}

// A service-wide rebuild passes over a network whose link stays off the
// host: there is nothing of it there to rebuild, and its being off is no
// failure of the settings or switch being changed (the audit names it).
void PassedOver(const Network& nw, const std::string& why) {
  LogERROR("WireGuard link " + nw.WireGuard->InterfaceName + " of network " + nw.Name.Text() +
           " left off the host: " + why + "; passed over");
}

// A step of one network among all of them, named after it when it failed.
Result<void> OfNetwork(const Network& nw, const Result<void>& step) {
  if (step) return Ok();
  return Error{"Network " + nw.Name.Text() + ": " + step.error().message};
}

// A record that cannot be read is not a deleted one: its link and its peer
// (among those no readable record of `networks` owns) outlive a rebuild.
// Nothing while every record can be read.
KeptWireGuardState KeptOfUnreadable(const std::map<std::string, Network>& networks,
                                    const NetworkStore::UnreadableRecords& unreadable) {
  if (unreadable.empty()) return {};
  return UnownedWireGuardState(networks, !unreadable.networks.empty());
}

std::vector<KeptPeer> KeptPeersOf(const KeptWireGuardState& kept, const Network& nw) {
  auto peers = kept.peers.find(nw.WireGuard->InterfaceName);
  return peers == kept.peers.end() ? std::vector<KeptPeer>{} : peers->second;
}

Result<void> BuildLinkWithPeers(const Network& nw, const std::vector<KeptPeer>& kept) {
  HostSteps steps;
  steps.Note(BuildNetworkLink(nw));
  steps.Note(AddLinkPeers(nw));
  steps.Note(RestoreKeptPeers(nw.WireGuard->InterfaceName, kept));
  return steps.Answer();
}

// What `wg syncconf` sets on a link that stays: the network's key and port,
// and exactly these peers (each client's that is not disabled, then the kept
// ones); a client whose peer cannot stand in the file is named in `alone`.
std::string SyncConf(const Network& nw, const std::vector<KeptPeer>& kept, std::vector<const Client*>& alone) {
  const NetworkWireGuard& section = *nw.WireGuard;
  const int64_t keepAlive = EffectiveWireGuardKeepAlive(section, WGSettings.Get());
  std::string conf =
      "[Interface]\nPrivateKey = " + section.PrivateKey + "\nListenPort = " + section.ListenPort.Text() + "\n";
  for (const auto& [name, client] : nw.Clients) {
    if (client.Status.IsDisabled() || !client.WireGuard) continue;
    if (std::optional<std::string> peer = PeerSection(nw, client, keepAlive)) {
      conf += *peer;
    } else {
      alone.push_back(&client);
    }
  }
  // Listed by `wg` itself, so they stand in the file as they are.
  for (const KeptPeer& peer : kept) {
    conf += "[Peer]\nPublicKey = " + peer.PublicKey + "\n";
    if (!peer.AllowedIPs.empty()) conf += "AllowedIPs = " + peer.AllowedIPs + "\n";
    conf += "PersistentKeepalive = " + (peer.KeepAlive.empty() ? std::string("off") : peer.KeepAlive) + "\n";
  }
  return conf;
}

// The link brought in line with the network where it stands: its MTU,
// addresses, key, port and peers (`wg syncconf`, which removes the peers the
// file does not name and leaves the session of every peer it keeps). The
// device is not made anew, so what hangs on it stays: the routes of the
// network's policy tables, its shaping root and classes, the routes the
// host sends through it.
Result<void> UpdateLinkInPlace(const Network& nw, const std::vector<KeptPeer>& kept) {
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  auto ip = Host().LookPathOrLog("ip");
  if (!ip) return Error{"Package not found: ip"};
  const NetworkWireGuard& section = *nw.WireGuard;
  const std::string& link = section.InterfaceName;
  // A key with a line break could add lines of its own to the file.
  if (!WGValidKeyFormat(section.PrivateKey)) {
    return Error{"WireGuard link " + link + ": the network's private key is no WireGuard key"};
  }
  std::lock_guard host(HostStateMutex());
  HostSteps steps;
  for (const auto& command : LinkSettingCommands(nw, WGSettings.Get(), "replace")) {
    steps.Note(Host().RunStep(*ip, command));
  }
  std::vector<const Client*> alone;
  auto file = writeTempKey(SyncConf(nw, kept, alone));
  if (!file) {
    LogERROR("Failed to write temp key: " + file.error().message);
    return Error{"Failed to write temp key: " + file.error().message};
  }
  const std::string printed = Host().PrintedBy(*wg, {"syncconf", link, file->path()});
  if (!printed.empty()) {
    LogERROR("wg syncconf " + link + " Error: " + printed);
    steps.Note(Error{"wg syncconf " + link + ": " + printed});
  }
  for (const Client* client : alone) steps.Note(AddPeer(nw, *client));
  steps.Note(CheckListenPort(section));
  return steps.Answer();
}

RebuiltLinksMender rebuiltLinksMender = nullptr;  // set once before any task runs

// The link of a network on the host brought in line: where it stands when
// it is there; else built with its peers, and the network joins `rebuilt`:
// what hung on the device it replaces went with it.
Result<void> BringLinkInLine(const Network& nw, const KeptWireGuardState& kept, std::vector<Network>& rebuilt) {
  if (InterfaceExists(nw.WireGuard->InterfaceName)) return UpdateLinkInPlace(nw, KeptPeersOf(kept, nw));
  rebuilt.push_back(nw);
  return BuildLinkWithPeers(nw, KeptPeersOf(kept, nw));
}

// The policy tables' routes and the shaping of links built anew, all in one
// run.
Result<void> MendRebuilt(const std::vector<Network>& rebuilt) {
  if (rebuilt.empty() || rebuiltLinksMender == nullptr) return Ok();
  return rebuiltLinksMender(rebuilt);
}

}  // namespace

void SetRebuiltLinksMender(RebuiltLinksMender mender) { rebuiltLinksMender = mender; }

const RecordFields<WireGuardClientInfo>& WireGuardClientInfo::Fields() {
  static const RecordFields<WireGuardClientInfo> fields = {
      Field("name", &WireGuardClientInfo::Name),
      Field("username", &WireGuardClientInfo::Username),
      Field("network", &WireGuardClientInfo::Network),
      Field("status", &WireGuardClientInfo::Status),
      Field("key_status", &WireGuardClientInfo::KeyStatus),
  };
  return fields;
}

const RecordFields<WireGuardStatus>& WireGuardStatus::Fields() {
  static const RecordFields<WireGuardStatus> fields = {
      Field("wireguard", &WireGuardStatus::Wireguard),
      Field("wireguard_tools", &WireGuardStatus::WireguardTools),
      Field("enabled", &WireGuardStatus::Enabled),
      Field("network_count", &WireGuardStatus::NetworkCount),
      Field("client_count", &WireGuardStatus::ClientCount),
      Field("online_count", &WireGuardStatus::OnlineCount),
  };
  return fields;
}

int64_t EffectiveWireGuardMTU(const NetworkWireGuard& section, const WireGuardSettings& settings) {
  return section.MTU > 0 ? section.MTU : settings.MTU;
}

int64_t EffectiveWireGuardKeepAlive(const NetworkWireGuard& section,
                                    const WireGuardSettings& settings) {
  return section.KeepAlive > 0 ? section.KeepAlive : settings.KeepAlive;
}

std::string PeerAllowedIPs(const Network& nw, const Client& client) {
  std::string allowed = client.IPv4.Text() + "/32";
  if (nw.IPv6 && !client.IPv6.empty()) allowed += "," + client.IPv6.Text() + "/128";
  return allowed;
}

Result<void> LiveWireGuardConf::Commit() {
  if (auto problem = WireGuardUnreadable()) return KeptWhileUnreadable(*problem);
  // Copied before the host lock is taken, so the rebuild never holds that
  // lock while it waits for the store.
  const std::map<std::string, Network> networks = SNetworks.GetNetworks();
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  std::lock_guard host(HostStateMutex());
  const KeptWireGuardState kept = KeptOfUnreadable(networks, unreadable);
  cleanupAllWireguardInterfaces(kept.links);
  if (!Get().Enabled) return Ok();
  // A load shows how many of the peers are in, link by link (thousands
  // take a while).
  int64_t total = 0;
  for (const auto& [name, nw] : networks) {
    if (nw.WireGuardOn()) total += static_cast<int64_t>(nw.Clients.size());
  }
  int64_t done = 0;
  PanelStatus.SetLoadCount(done, total);
  HostSteps steps;
  for (const auto& [name, nw] : networks) {
    if (!nw.WireGuardOn()) continue;
    if (std::string why = LinkWithheld(nw, networks); !why.empty()) {
      PassedOver(nw, why);
      continue;
    }
    steps.Note(OfNetwork(nw, BuildLinkWithPeers(nw, KeptPeersOf(kept, nw))));
    done += static_cast<int64_t>(nw.Clients.size());
    PanelStatus.SetLoadCount(done, total);
  }
  return steps.Answer();
}

Result<void> LiveWireGuardConf::Reload() {
  if (auto problem = WireGuardUnreadable()) return KeptWhileUnreadable(*problem);
  const std::map<std::string, Network> networks = SNetworks.GetNetworks();
  const NetworkStore::UnreadableRecords unreadable = SNetworks.Unreadable();
  std::lock_guard host(HostStateMutex());
  const KeptWireGuardState kept = KeptOfUnreadable(networks, unreadable);
  const bool on = Get().Enabled;
  // The networks' links that are there stay; each network's owner check
  // runs once, here.
  std::map<std::string, std::string> withheld;  // network name, why
  std::set<std::string> staying = kept.links;
  for (const auto& [name, nw] : networks) {
    if (!on || !nw.WireGuardOn()) continue;
    if (std::string why = LinkWithheld(nw, networks); !why.empty()) {
      withheld.emplace(name, why);
    } else if (InterfaceExists(nw.WireGuard->InterfaceName)) {
      staying.insert(nw.WireGuard->InterfaceName);
    }
  }
  cleanupAllWireguardInterfaces(staying);
  if (!on) return Ok();
  HostSteps steps;
  std::vector<Network> rebuilt;
  for (const auto& [name, nw] : networks) {
    if (!nw.WireGuardOn()) continue;
    if (auto why = withheld.find(name); why != withheld.end()) {
      PassedOver(nw, why->second);
      continue;
    }
    steps.Note(OfNetwork(nw, BringLinkInLine(nw, kept, rebuilt)));
  }
  steps.Note(MendRebuilt(rebuilt));
  return steps.Answer();
}

Result<void> LiveWireGuardConf::RefreshNetworkLink(const Network& nw) {
  if (auto problem = WireGuardUnreadable(); problem && nw.WireGuardOn()) return KeptWhileUnreadable(*problem);
  if (!Get().Enabled || !nw.WireGuardOn()) return Ok();
  if (std::string why = LinkWithheld(nw); !why.empty()) return Withheld(nw, why);
  const KeptWireGuardState kept = KeptOfUnreadable(SNetworks.GetNetworks(), SNetworks.Unreadable());
  std::lock_guard host(HostStateMutex());
  HostSteps steps;
  std::vector<Network> rebuilt;
  steps.Note(BringLinkInLine(nw, kept, rebuilt));
  steps.Note(MendRebuilt(rebuilt));
  return steps.Answer();
}

Result<void> LiveWireGuardConf::CommitNetworkInterface(const Network& nw) {
  if (auto problem = WireGuardUnreadable(); problem && nw.WireGuardOn()) return KeptWhileUnreadable(*problem);
  if (!Get().Enabled || !nw.WireGuardOn()) return Ok();
  // Asked of the store before the host lock is taken, as Commit does.
  if (std::string why = LinkWithheld(nw); !why.empty()) return Withheld(nw, why);
  return BuildNetworkLink(nw);
}

Result<void> LiveWireGuardConf::CommitDeleteInterface(const Network& nw) {
  if (!nw.WireGuard) return Ok();
  auto ip = Host().LookPathOrLog("ip");
  if (!ip) return Error{"Package not found: ip"};
  // A link this network never held is not its to remove.
  if (std::string why = LinkWithheld(nw); !why.empty()) return Ok();
  const std::string& link = nw.WireGuard->InterfaceName;
  std::lock_guard host(HostStateMutex());
  if (ForeignLinkKind(link)) return Ok();
  // A link that is not there (the switch was off, say) is what the removal
  // wants: its failure is no news.
  Host().RunIgnoringOutcome(*ip, {"link", "del", "dev", link});
  return Ok();
}

Result<void> LiveWireGuardConf::CommitAddPeer(const Network& nw, const Client& client) {
  const std::optional<std::string> unreadable = WireGuardUnreadable();
  // An unreadable switch may well be on: the links are kept, so a client
  // disabled meanwhile must lose its peer all the same.
  if (!unreadable && !Get().Enabled) return Ok();
  // Only the exact word disables: "Disable" keeps the peer.
  if (client.Status.IsDisabled()) return CommitRemovePeer(nw, client);
  if (!nw.WireGuardOn() || !client.WireGuard) return Ok();
  if (unreadable) return KeptWhileUnreadable(*unreadable);
  // A link left off the host may be another network's or the host's: the
  // peer would let this client in there.
  if (std::string why = LinkWithheld(nw); !why.empty()) return Withheld(nw, why);
  return AddPeer(nw, client);
}

Result<void> LiveWireGuardConf::CommitRemovePeer(const Network& nw, const Client& client) {
  if (!nw.WireGuardOn() || !client.WireGuard) return Ok();
  // Its peers were never put on a link it does not hold.
  if (std::string why = LinkWithheld(nw); !why.empty()) return Ok();
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  const std::string& public_key = client.WireGuard->PublicKey;
  std::lock_guard host(HostStateMutex());
  std::string printed =
      Host().PrintedBy(*wg, {"set", nw.WireGuard->InterfaceName, "peer", public_key, "remove"});
  // A link that is gone (the service switched off) holds no peer: what the
  // removal wants.
  if (printed.empty() || Contains(printed, "No such device")) return Ok();
  LogERROR("wg remove peer " + public_key + " Error: " + printed);
  return Error{"wg set " + nw.WireGuard->InterfaceName + " peer " + public_key + " remove: " + printed};
}

namespace {

// A refused `wg addconf` of a network's peers is tried again in chunks of
// at most this many peers, and a refused chunk in halves down to one peer,
// so one bad peer costs a few calls and keeps no other peer out; after this
// many refused calls the peers still untried are left out with one line, so
// a link that refuses everything (gone meanwhile, say) costs a few dozen
// calls instead of one per client.
constexpr size_t kPeerChunk = 512;
constexpr int kRefusedCalls = 32;

struct LinkPeer {
  const Client* client;
  std::string section;  // its [Peer] section
};

// What `wg addconf` printed for the peers [begin, end); empty on success.
std::string AddConf(const std::string& wg, const std::string& link,
                    const std::vector<LinkPeer>& peers, size_t begin, size_t end) {
  std::string conf;
  for (size_t i = begin; i < end; ++i) conf += peers[i].section;
  // Public keys and addresses only, but the file is the service's own all
  // the same, like every file handed to `wg`.
  auto file = writeTempKey(conf);
  return file ? Host().PrintedBy(wg, {"addconf", link, file->path()}) : file.error().message;
}

// Ok, or how many peers were left out.
Result<void> AddConfInChunks(const std::string& wg, const std::string& link, const std::vector<LinkPeer>& peers) {
  std::vector<std::pair<size_t, size_t>> pending;  // a stack of [begin, end)
  for (size_t begin = peers.size(); begin > 0;) {
    const size_t from = begin > kPeerChunk ? begin - kPeerChunk : 0;
    pending.emplace_back(from, begin);
    begin = from;
  }
  int refused = 0;
  size_t leftOut = 0;
  size_t refusedPeers = 0;
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    if (refused >= kRefusedCalls) {
      leftOut += end - begin;
      continue;
    }
    const std::string printed = AddConf(wg, link, peers, begin, end);
    if (printed.empty()) continue;
    ++refused;
    if (end - begin == 1) {
      ++refusedPeers;
      LogERROR("wg addconf " + link + " peer " + peers[begin].client->WireGuard->PublicKey +
               " Error: " + printed);
      continue;
    }
    const size_t middle = begin + (end - begin) / 2;
    pending.emplace_back(middle, end);
    pending.emplace_back(begin, middle);
  }
  if (leftOut > 0) {
    LogERROR("wg addconf " + link + ": " + std::to_string(leftOut) + " peers left out after " +
             std::to_string(refused) + " refused calls");
  }
  if (leftOut + refusedPeers == 0) return Ok();
  return Error{"wg addconf " + link + ": " + std::to_string(leftOut + refusedPeers) + " of the peers not added"};
}

}  // namespace

namespace {

Result<void> AddLinkPeers(const Network& nw) {
  if (auto problem = WireGuardUnreadable(); problem && nw.WireGuardOn()) return KeptWhileUnreadable(*problem);
  if (!WGConf.Get().Enabled || !nw.WireGuardOn()) return Ok();
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  const int64_t keepAlive = EffectiveWireGuardKeepAlive(*nw.WireGuard, WGSettings.Get());
  std::vector<LinkPeer> peers;
  std::vector<const Client*> alone;
  peers.reserve(nw.Clients.size());
  for (const auto& [name, client] : nw.Clients) {
    // A new link has no peer to remove.
    if (client.Status.IsDisabled() || !client.WireGuard) continue;
    if (std::optional<std::string> section = PeerSection(nw, client, keepAlive)) {
      peers.push_back({&client, std::move(*section)});
    } else {
      alone.push_back(&client);
    }
  }
  const std::string& link = nw.WireGuard->InterfaceName;
  std::lock_guard host(HostStateMutex());
  HostSteps steps;
  if (!peers.empty()) {
    const std::string printed = AddConf(*wg, link, peers, 0, peers.size());
    if (!printed.empty()) {
      LogERROR("wg addconf " + link + " Error: " + printed);
      steps.Note(AddConfInChunks(*wg, link, peers));
    }
  }
  for (const Client* client : alone) steps.Note(AddPeer(nw, *client));
  return steps.Answer();
}

}  // namespace

Result<void> CommitLinkPeers(const Network& nw) {
  // Asked of the store before AddLinkPeers takes the host lock.
  if (nw.WireGuardOn()) {
    if (std::string why = LinkWithheld(nw); !why.empty()) return Withheld(nw, why);
  }
  return AddLinkPeers(nw);
}

std::optional<int64_t> LinkListenPort(const std::string& link) {
  auto shown = Host().OutputOrError("wg", {"show", link, "listen-port"});
  if (!shown) return std::nullopt;
  return ParseDecimal(TrimSpace(*shown));
}

std::string ListenPortProblem(const NetworkWireGuard& section) {
  const std::optional<int64_t> port = LinkListenPort(section.InterfaceName);
  const int64_t wanted = section.ListenPort.Number().value_or(0);
  // A link `wg` cannot read tells nothing of its port.
  if (!port || *port == wanted) return "";
  const std::optional<std::string> holder = UdpPortHolder(static_cast<int>(wanted));
  return "UDP port " + section.ListenPort.Text() + (holder ? " is held by " + *holder : " is free") +
         "; the link listens on port " + std::to_string(*port);
}

Result<void> RestoreListenPort(const Network& nw) {
  if (!nw.WireGuardOn() || !WGConf.Get().Enabled) return Ok();
  if (std::string why = LinkWithheld(nw); !why.empty()) return Withheld(nw, why);
  auto wg = Host().LookPathOrLog("wg");
  if (!wg) return Error{"Package not found: wg"};
  const NetworkWireGuard& section = *nw.WireGuard;
  std::lock_guard host(HostStateMutex());
  // A link `wg` cannot read tells nothing of its port, as for ListenPortProblem.
  const std::optional<int64_t> port = LinkListenPort(section.InterfaceName);
  const int64_t wanted = section.ListenPort.Number().value_or(0);
  if (!port || *port == wanted) return Ok();
  if (std::optional<std::string> holder = UdpPortHolder(static_cast<int>(wanted))) {
    return Error{"WireGuard link " + section.InterfaceName + ": UDP port " + section.ListenPort.Text() +
                 " is held by " + *holder};
  }
  const std::string printed =
      Host().PrintedBy(*wg, {"set", section.InterfaceName, "listen-port", section.ListenPort.Text()});
  if (printed.empty()) return Ok();
  LogERROR("wg set " + section.InterfaceName + " Error: " + printed);
  return Error{"wg set " + section.InterfaceName + ": " + printed};
}

void cleanupAllWireguardInterfaces(const std::set<std::string>& keep) {
  auto ip = Host().Find("ip");
  if (!ip) return;
  std::lock_guard host(HostStateMutex());
  // Standard output only: a warning on standard error is no link name.
  auto links = Host().OutputOrError("wg", {"show", "interfaces"});
  if (!links) return;
  for (std::string_view link : Fields(TrimSpace(*links))) {
    if (link.starts_with(kUpstreamLinkPrefix) || keep.contains(std::string(link))) continue;
    Host().RunIgnoringOutcome(*ip, {"link", "del", "dev", std::string(link)});
  }
}

std::vector<WireGuardClientInfo> GetAllWireGuardClients() {
  std::vector<WireGuardClientInfo> rows = SNetworks.WithNetworks([](const auto& networks) {
    std::vector<WireGuardClientInfo> found;
    for (const auto& [name, nw] : networks) {
      if (!nw.WireGuardOn()) continue;
      for (const auto& [client_name, client] : nw.Clients) {
        bool has_key = client.WireGuard && !client.WireGuard->PublicKey.empty();
        found.push_back({client.Name.Text(), client.Username, nw.Name.Text(), client.Status.Text(),
                         has_key ? "active" : "none"});
      }
    }
    return found;
  });
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return rows;
}

WireGuardStatus GetWireguardModuleStatus() {
  WireguardService packages;
  packages.CheckingInstalledPackages();
  WireGuardStatus status;
  status.Wireguard = packages.Wireguard;
  status.WireguardTools = packages.WireguardTools;
  status.Enabled = WGConf.Get().Enabled;
  SNetworks.WithNetworks([&status](const auto& networks) {
    for (const auto& [name, nw] : networks) {
      if (!nw.WireGuardOn()) continue;
      ++status.NetworkCount;
      status.ClientCount += static_cast<int64_t>(nw.Clients.size());
    }
  });
  PeersOnlineWireguard online;
  online.GetOnlinePeersWireguard();
  status.OnlineCount = static_cast<int64_t>(online.PeersOnlineWireguard.size());
  return status;
}

}  // namespace corvatel
