#include "corvatel/startup/legacy_layout.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/host/wireguard_keys.h"

namespace corvatel {

namespace fs = std::filesystem;

namespace {

std::string Data(const std::string& relative) { return Config.DataDir + relative; }

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

void RemoveTree(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) LogERROR("Failed to remove " + path + ": " + error.message());
}

// The sub-folders of `dir` in lexical order; empty when it cannot be listed.
std::vector<std::string> SubDirectories(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = ListDirectory(dir);
  if (!entries) return names;
  for (const auto& name : *entries) {
    if (IsDirectory(dir + name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MoveDataPath(const std::string& from, const std::string& to) {
  if (!FileExists(Data(from)) || FileExists(Data(to))) return;
  LogINFO("Migrating data path: " + from + " → " + to);
  if (copyDir(Data(from), Data(to))) RemoveTree(Data(from));
}

// The link of a converted server is named after its port, as every add and
// edit names it: the older file's own name may be any link of the host
// ("wan0"), which the start would delete to build the server's. A port no
// socket can have is refused by ServerRuleBroken.
void DeriveLinkName(Network& nw) {
  NetworkWireGuard& section = *nw.WireGuard;
  if (section.ListenPort.InRange()) section.InterfaceName = WireGuardInterfaceName(section.ListenPort);
}

void FillEmptyBandwidths(legacyWireguard& server) {
  if (server.BDownload.empty()) server.BDownload = "0";
  if (server.BUpload.empty()) server.BUpload = "0";
}

// The folder names an older record and its file, and the record's "name"
// names the network or client it becomes: a file that names another is
// no record of this folder, whose removal it would then outlive or cause.
std::string NamesAnother(const std::string& kind, const std::string& name) {
  return "its file names the " + kind + " \"" + name + "\"";
}

std::string ServerFolder(const std::string& name) { return "servers/wireguard/" + name + "/"; }
std::string PeerFolder(const std::string& name) { return "peers/" + name + "/"; }

// The network as the store reads it back from the conversion's document
// (gateways filled, addresses in network form): what the checks see, and
// what a run cut short left on disk.
Network AsStored(const Network& converted) {
  Network nw;
  nw.Name = converted.Name;
  (void)nw.Decode(DumpJson(NetworkDocument(converted)), nullptr);
  return nw;
}

Client AsStored(const Client& converted) {
  Client client;
  client.Name = converted.Name;
  const Json document = Json::parse(EncodeRecord(converted));
  (void)client.DecodeDocument(&document, nullptr);
  return client;
}

// The rules of the client store that an older peer must keep: keys for
// its network's WireGuard, and an address, mark and user name no other
// client holds. Older peers may lack a user name or a mark (they came
// later) and need not meet every rule of an add: the load reports the rest.
std::string PeerRuleBroken(const Client& client) {
  if (!client.WireGuard || !WGValidKeyFormat(client.WireGuard->PrivateKey) ||
      !WGValidKeyFormat(client.WireGuard->PublicKey)) {
    return "Keys are invalid";
  }
  if (!client.IPv4.empty() && client.ExistIPv4(SNetworks)) return "IP address already in use";
  if (!client.Mangle.empty() && client.ExistMangle(SNetworks)) return "Traffic mark already in use";
  if (!client.Username.empty() && client.ExistUsername(SNetworks)) return "The username is already in use";
  return "";
}

// The rules of the network store that an older server must keep: keys of
// the form `wg` prints, a port a socket can have that no other network,
// forward or listener of `census` holds, and an IPv4 subnet no other
// network's overlaps. Older servers need not meet every rule of an add (their
// "address" is often the gateway's, on the network address): they convert
// as they always did, and the load reports the rest.
std::string ServerRuleBroken(const Network& nw, const PortCensus& census) {
  const NetworkWireGuard& wireguard = *nw.WireGuard;
  if (!WGValidKeyFormat(wireguard.PrivateKey) || !WGValidKeyFormat(wireguard.PublicKey)) return "Keys are invalid";
  if (!wireguard.ListenPort.InRange()) return "Wrong Port format";
  const int port = static_cast<int>(*wireguard.ListenPort.Number());
  if (PortOwner owner = IsPortInUse(port, "udp", nw.Name.Text(), census); owner.in_use) {
    return "WireGuard port already in use by " + owner.owner;
  }
  if (!nw.Address.Prefix() || !nw.Address.Prefix()->Is4()) {
    return "Wrong Address format (must be CIDR, e.g. 10.0.0.0/24)";
  }
  if (nw.ExistAddress(SNetworks)) return "Subnet already in use";
  return "";
}

bool SameNetwork(const Network& one, const Network& other) {
  return DumpJson(NetworkDocument(one)) == DumpJson(NetworkDocument(other));
}

// One run over the older folders, against the network store as the data
// directory holds it.
class Conversion {
 public:
  LegacyConversion Run(const std::vector<std::string>& servers) {
    ReadPeers();
    for (const auto& name : servers) ConvertServer(name);
    ConvertPeersOfStoredNetworks(servers);
    LogINFO("Migration complete. Migrated " + std::to_string(networks_) + " networks, " + std::to_string(clients_) +
            " clients");
    return std::move(result_);
  }

 private:
  // Every peer once: a peer that cannot be read names no server anyone
  // could trust, so it is set aside on its own.
  void ReadPeers() {
    for (const auto& name : SubDirectories(Data("peers/"))) {
      legacyWireguardPeer peer;
      peer.Name = name;
      RecordFileRead read = peer.read();
      if (read.Unreadable()) SetAside(PeerFolder(name), read.problem);
      if (!read.Read()) continue;
      if (peer.Name != name) {
        SetAside(PeerFolder(name), NamesAnother("peer", peer.Name));
        continue;
      }
      peers_[name] = std::move(peer);
    }
  }

  void SetAside(const std::string& folder, const std::string& why) {
    LogERROR("Legacy WireGuard data set aside: " + Data(folder) + ": " + why);
    result_.setAside.insert(folder);
  }

  // The server with every peer that names it.
  void SetServerAside(const std::string& name, const std::string& why) {
    SetAside(ServerFolder(name), why);
    for (const auto& [peerName, peer] : peers_) {
      if (peer.WgName == name) SetAside(PeerFolder(peerName), "its server " + name + " is set aside");
    }
  }

  // A peer set aside while its server was converted stays when the server's
  // folder goes: a later start converts it into the server's network once
  // it is mended. A peer whose server neither stands nor was converted
  // belongs to nothing and goes with the older folders.
  void ConvertPeersOfStoredNetworks(const std::vector<std::string>& servers) {
    const std::set<std::string> standing(servers.begin(), servers.end());
    std::map<std::string, std::vector<std::string>> accepted;  // by network
    for (const auto& [peerName, peer] : peers_) {
      if (standing.contains(peer.WgName)) continue;
      if (SNetworks.Unreadable().networks.contains(peer.WgName)) {
        SetAside(PeerFolder(peerName), "the record of network " + peer.WgName + " cannot be read");
        continue;
      }
      if (!SNetworks.GetNetworkSettings(peer.WgName)) continue;
      if (std::string why = PlanClient(peer, NetworkName::FromText(peer.WgName)); !why.empty()) {
        SetAside(PeerFolder(peerName), why);
      } else {
        accepted[peer.WgName].push_back(peerName);
      }
    }
    for (const auto& [network, peers] : accepted) WriteClients(NetworkName::FromText(network), peers);
  }

  void ConvertServer(const std::string& name) {
    legacyWireguard server;
    server.Name = name;
    // The name becomes a folder, an interface's chain names and rule
    // comments: it must be a name the API would accept.
    if (!NetworkName::FromText(name).IsValid()) {
      LogERROR("Failed to read old server: " + name);
      SetServerAside(name, "the name is no valid network name");
      return;
    }
    RecordFileRead read = server.read();
    if (!read.Read()) {
      LogERROR("Failed to read old server: " + name);
      // A folder without its record holds none (a removal cut short).
      if (read.Unreadable()) SetServerAside(name, read.problem);
      return;
    }
    if (server.Name != name) {
      SetServerAside(name, NamesAnother("server", server.Name));
      return;
    }
    Network nw = NetworkFromLegacy(server);
    DeriveLinkName(nw);
    std::optional<std::vector<std::string>> clients = PlanServer(nw);
    if (!clients) return;
    WriteServer(nw, server.InterfaceName, *clients);
  }

  // Puts the network and its peers' clients into the store when they keep
  // the stores' rules; the names of the peers to write, or nullopt when the
  // server is set aside (the store then as it was).
  std::optional<std::vector<std::string>> PlanServer(const Network& converted) {
    const std::string& name = converted.Name.Text();
    if (SNetworks.Unreadable().networks.contains(name)) {
      SetServerAside(name, "the record of network " + name + " cannot be read");
      return std::nullopt;
    }
    Network planned = AsStored(converted);
    const std::optional<Network> stored = SNetworks.GetNetwork(name);
    if (stored) {
      if (!SameNetwork(*stored, planned)) {
        SetServerAside(name, "network " + name + " exists and is not this server's conversion");
        return std::nullopt;
      }
      planned.Clients = stored->Clients;
    }
    SNetworks.SetNetwork(planned);
    if (std::string why = ServerRuleBroken(planned, BuildPortCensus(SNetworks)); !why.empty()) {
      if (!stored) SNetworks.DeleteNetwork(name);
      SetServerAside(name, why);
      return std::nullopt;
    }
    std::vector<std::string> accepted;
    for (const auto& [peerName, peer] : peers_) {
      if (peer.WgName != name) continue;
      if (std::string why = PlanClient(peer, converted.Name); !why.empty()) {
        SetAside(PeerFolder(peerName), why);
      } else {
        accepted.push_back(peerName);
      }
    }
    return accepted;
  }

  // Puts the peer's client into the store when it keeps the client store's
  // rules; else why not.
  std::string PlanClient(const legacyWireguardPeer& peer, const NetworkName& network) {
    if (!ClientName::FromText(peer.Name).IsValid()) return "the name is no valid client name";
    if (SNetworks.Unreadable().clients.contains(peer.Name)) {
      return "the record of client " + peer.Name + " cannot be read";
    }
    const Client client = AsStored(ClientFromLegacy(peer, network));
    const std::optional<Client> stored = SNetworks.GetClient(peer.Name);
    if (stored) {
      if (EncodeRecord(*stored) != EncodeRecord(client)) {
        return "client " + peer.Name + " exists and is not this peer's conversion";
      }
      (void)SNetworks.DeleteClient(stored->NetworkName.Text(), peer.Name);
    }
    if (std::string why = PeerRuleBroken(client); !why.empty()) {
      if (stored) (void)SNetworks.SetClient(*stored);
      return why;
    }
    (void)SNetworks.SetClient(client);
    return "";
  }

  // The network's file first: its clients' files are read only beside it.
  void WriteServer(const Network& nw, const std::string& olderLink, const std::vector<std::string>& peers) {
    const std::string& name = nw.Name.Text();
    if (auto written = WriteFileAtomically(NetworkFile(nw.Name), DumpJson(NetworkDocument(nw)), kModeSecret);
        !written) {
      LogERROR("Network " + name + " not written: " + written.error().message);
      result_.complete = false;
      return;
    }
    LogINFO("Migrated network: " + name);
    if (nw.WireGuard->InterfaceName != olderLink) {
      LogINFO("Migrated network " + name + ": WireGuard interface " + olderLink + " named " +
              nw.WireGuard->InterfaceName + " after its port");
    }
    ++networks_;
    WriteClients(nw.Name, peers);
  }

  void WriteClients(const NetworkName& network, const std::vector<std::string>& peers) {
    for (const auto& peerName : peers) {
      const Client client = ClientFromLegacy(peers_.at(peerName), network);
      if (auto written = WriteRecordFile(ClientFile(client.Name), client, kModeSecret); !written) {
        LogERROR("Client " + peerName + " not written: " + written.error().message);
        result_.complete = false;
        continue;
      }
      LogINFO("Migrated client: " + peerName + " → network: " + network.Text());
      const std::string statistics = Data(PeerFolder(peerName) + "statistics/");
      if (FileExists(statistics) && !copyDir(statistics, ClientDirectory(client.Name) + "statistics/")) {
        LogERROR("Statistics of client " + peerName + " not copied");
        result_.complete = false;
      }
      ++clients_;
    }
  }

  std::map<std::string, legacyWireguardPeer> peers_;  // the readable ones
  LegacyConversion result_;
  int networks_ = 0;
  int clients_ = 0;
};

// Removes the older records of `dir` but those set aside; the folder itself
// when none is.
void RemoveConverted(const std::string& dir, const std::set<std::string>& setAside) {
  if (!FileExists(Data(dir))) return;
  auto entries = ListDirectory(Data(dir));
  if (!entries) return;
  const bool keepsSome = std::any_of(entries->begin(), entries->end(),
                                     [&](const std::string& name) { return setAside.contains(dir + name + "/"); });
  if (!keepsSome) {
    LogINFO("Removing legacy directory: " + dir);
    RemoveTree(Data(dir));
    return;
  }
  for (const auto& name : *entries) {
    if (!setAside.contains(dir + name + "/")) RemoveTree(Data(dir + name));
  }
}

}  // namespace

const RecordFields<WireguardPortForwarding>& WireguardPortForwarding::Fields() {
  static const RecordFields<WireguardPortForwarding> fields = {
      Field("protocol", &WireguardPortForwarding::Protocol),
      Field("dst_port", &WireguardPortForwarding::DstPort),
      Field("to_peer", &WireguardPortForwarding::ToPeer),
      Field("to_port", &WireguardPortForwarding::ToPort),
  };
  return fields;
}

const RecordFields<legacyWireguard>& legacyWireguard::Fields() {
  static const RecordFields<legacyWireguard> fields = {
      Field("name", &legacyWireguard::Name),
      Field("private_key", &legacyWireguard::PrivateKey),
      Field("public_key", &legacyWireguard::PublicKey),
      Field("interface_name", &legacyWireguard::InterfaceName),
      Field("listen_port", &legacyWireguard::ListenPort),
      Field("allowed_ips", &legacyWireguard::AllowedIPs),
      Field("endpoint", &legacyWireguard::Endpoint),
      Field("address", &legacyWireguard::Address),
      Field("internal_traffic", &legacyWireguard::InternalTraffic),
      Field("disable_nat", &legacyWireguard::DisableNat),
      Field("external_ip", &legacyWireguard::ExternalIp),
      Field("dns_1", &legacyWireguard::DNS1),
      Field("dns_2", &legacyWireguard::DNS2),
      Field("ipv6", &legacyWireguard::IPv6),
      Field("address_ipv6", &legacyWireguard::AddressIPv6),
      Field("dns_1_ipv6", &legacyWireguard::DNS1IPv6),
      Field("dns_2_ipv6", &legacyWireguard::DNS2IPv6),
      Field("b_download", &legacyWireguard::BDownload),
      Field("b_upload", &legacyWireguard::BUpload),
      Field("ikev2", &legacyWireguard::Ikev2),
      Field("port_forwarding", &legacyWireguard::PortForwarding),
  };
  return fields;
}

void legacyWireguard::Decode(std::string_view text) {
  (void)DecodeRecordOver(text, *this);
  FillEmptyBandwidths(*this);
}

RecordFileRead legacyWireguard::read() {
  RecordFileRead read = ReadRecordFileChecked(Data(ServerFolder(Name) + Name), *this);
  if (read.Read()) FillEmptyBandwidths(*this);
  return read;
}

const RecordFields<legacyWireguardPeer>& legacyWireguardPeer::Fields() {
  static const RecordFields<legacyWireguardPeer> fields = {
      Field("name", &legacyWireguardPeer::Name),
      Field("mangle", &legacyWireguardPeer::Mangle),
      Field("status", &legacyWireguardPeer::Status),
      Field("username", &legacyWireguardPeer::Username),
      Field("password", &legacyWireguardPeer::Password),
      Field("allowed_IPs", &legacyWireguardPeer::AllowedIPs),
      Field("allowed_IPs_ipv6", &legacyWireguardPeer::AllowedIPsIPv6),
      Field("private_key", &legacyWireguardPeer::PrivateKey),
      Field("public_key", &legacyWireguardPeer::PublicKey),
      Field("b_download", &legacyWireguardPeer::BDownload),
      Field("b_upload", &legacyWireguardPeer::BUpload),
      Field("wg_name", &legacyWireguardPeer::WgName),
  };
  return fields;
}

RecordFileRead legacyWireguardPeer::read() { return ReadRecordFileChecked(Data(PeerFolder(Name) + Name), *this); }

Network NetworkFromLegacy(const legacyWireguard& server) {
  Network nw;
  nw.Name = NetworkName::FromText(server.Name);
  nw.Address = Cidr::FromText(server.Address);
  // The egress of a network may be a public address of the host, named by
  // that address.
  nw.Upstream = server.ExternalIp;
  nw.VPNDomain = server.Endpoint;
  nw.DNS1 = HostAddress::FromText(server.DNS1);
  nw.DNS2 = HostAddress::FromText(server.DNS2);
  nw.IPv6 = server.IPv6;
  nw.AddressIPv6 = Cidr::FromText(server.AddressIPv6);
  nw.DNS1IPv6 = HostAddress::FromText(server.DNS1IPv6);
  nw.DNS2IPv6 = HostAddress::FromText(server.DNS2IPv6);
  nw.DisableNat = server.DisableNat;
  nw.BDownload = Bandwidth::FromText(server.BDownload);
  nw.BUpload = Bandwidth::FromText(server.BUpload);
  nw.WireGuard = NetworkWireGuard{.Enabled = true,
                                  .InterfaceName = server.InterfaceName,
                                  .ListenPort = server.ListenPort,
                                  .PrivateKey = server.PrivateKey,
                                  .PublicKey = server.PublicKey,
                                  .AllowedIPs = server.AllowedIPs};
  if (server.Ikev2) nw.IKEv2 = NetworkIKEv2{.Enabled = true};
  for (const auto& [key, forward] : server.PortForwarding) {
    nw.PortForwards[key] = PortForwarding{forward.Protocol, forward.DstPort, forward.ToPeer, forward.ToPort};
  }
  return nw;
}

Client ClientFromLegacy(const legacyWireguardPeer& peer, const NetworkName& networkName) {
  Client client;
  client.Name = ClientName::FromText(peer.Name);
  client.Mangle = TrafficMark::FromText(peer.Mangle);
  client.Status = ClientStatus::FromText(peer.Status);
  client.Username = peer.Username;
  client.Password = peer.Password;
  client.IPv4 = HostAddress::FromText(peer.AllowedIPs);
  client.IPv6 = HostAddress::FromText(peer.AllowedIPsIPv6);
  client.BDownload = Bandwidth::FromText(peer.BDownload);
  client.BUpload = Bandwidth::FromText(peer.BUpload);
  client.NetworkName = networkName;
  client.WireGuard = ClientWireGuard{peer.PrivateKey, peer.PublicKey};
  return client;
}

Json NetworkDocument(const Network& nw) {
  Json document = JsonCodec<Network>::Encode(nw);
  document.erase("protocols");
  return document;
}

void migrateDataPaths() {
  MoveDataPath("servers/IKEv2/", "ikev2/");
  MoveDataPath("servers/OpenVPN/", "openvpn/");
}

bool NeedsMigration() { return FileExists(Data("servers/wireguard/")); }

LegacyConversion MigrateWireguardToNetworks() {
  LogINFO("Starting migration from Wireguard to Network format...");
  if (!FileExists(Data("servers/wireguard/"))) {
    LogINFO("No old Wireguard data found, skipping migration");
    return {};
  }
  auto listing = ListDirectory(Data("servers/wireguard/"));
  if (!listing) {
    LogERROR("Failed to read old servers dir: " + listing.error().message);
    return {.complete = false, .setAside = {}};
  }
  (void)MakeDirectories(Data("networks/"));
  (void)MakeDirectories(Data("clients/"));
  // The networks and clients already there, those of a run cut short among
  // them: every converted record is checked against them.
  SNetworks.Read();
  return Conversion().Run(SubDirectories(Data("servers/wireguard/")));
}

void MigrateLegacyWireguard() {
  LegacyConversion conversion;
  if (NeedsMigration()) conversion = MigrateWireguardToNetworks();
  if (!conversion.complete) {
    LogERROR("Legacy WireGuard data kept: its conversion did not complete");
    return;
  }
  RemoveConverted("servers/wireguard/", conversion.setAside);
  RemoveConverted("peers/", conversion.setAside);
  if (auto rest = ListDirectory(Data("servers/")); rest && rest->empty()) {
    LogINFO("Removing empty directory: servers/");
    RemoveTree(Data("servers/"));
  }
}

bool copyDir(const std::string& src, const std::string& dst) {
  if (!MakeDirectories(dst)) return false;
  auto entries = ListDirectory(src);
  if (!entries) return false;
  bool complete = true;
  for (const auto& name : *entries) {
    if (IsDirectory(src + name)) {
      complete = copyDir(src + name + "/", dst + name + "/") && complete;
      continue;
    }
    auto content = ReadWholeFile(src + name);
    if (!content || !WriteFileAtomically(dst + name, *content, kModeSecret)) complete = false;
  }
  return complete;
}

}  // namespace corvatel
