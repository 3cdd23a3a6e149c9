#include "corvatel/startup/legacy_layout.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"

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
// ("wan0"), which the start would delete to build the server's. A server
// without a port a socket can have, or on the port of one converted before
// it (`links`), has no link of its own and is not converted.
bool DeriveLinkName(Network& nw, std::set<std::string>& links) {
  NetworkWireGuard& section = *nw.WireGuard;
  if (!section.ListenPort.InRange()) {
    LogERROR("Failed to migrate server " + nw.Name.Text() + ": Wrong Port format");
    return false;
  }
  const std::string link = WireGuardInterfaceName(section.ListenPort);
  if (!links.insert(link).second) {
    LogERROR("Failed to migrate server " + nw.Name.Text() + ": WireGuard port " + section.ListenPort.Text() +
             " already in use by another server");
    return false;
  }
  if (section.InterfaceName != link) {
    LogINFO("Migrated network " + nw.Name.Text() + ": WireGuard interface " + section.InterfaceName + " named " +
            link + " after its port");
    section.InterfaceName = link;
  }
  return true;
}

// Converts one server with its peers; false when any of them fell short.
bool MigrateServer(const std::string& name, const std::vector<std::string>& peers, std::set<std::string>& links,
                   int& networks, int& clients) {
  legacyWireguard server;
  server.Name = name;
  // The name becomes a folder, an interface's chain names and rule comments:
  // it must be a name the API would accept.
  if (!NetworkName::FromText(name).IsValid() || !server.read()) {
    LogERROR("Failed to read old server: " + name);
    return false;
  }
  bool complete = true;
  Network nw = NetworkFromLegacy(server);
  if (!DeriveLinkName(nw, links)) return false;
  if (auto written = WriteFileAtomically(NetworkFile(nw.Name), DumpJson(NetworkDocument(nw)), kModeSecret);
      !written) {
    LogERROR("Network " + nw.Name.Text() + " not written: " + written.error().message);
    return false;
  }
  LogINFO("Migrated network: " + nw.Name.Text());
  ++networks;
  for (const auto& peerName : peers) {
    legacyWireguardPeer peer;
    peer.Name = peerName;
    if (!peer.read() || peer.WgName != name) continue;
    if (!ClientName::FromText(peerName).IsValid()) {
      LogERROR("Failed to migrate client: the name is no valid client name");
      complete = false;
      continue;
    }
    Client client = ClientFromLegacy(peer, nw.Name);
    if (auto written = WriteRecordFile(ClientFile(client.Name), client, kModeSecret); !written) {
      LogERROR("Client " + client.Name.Text() + " not written: " + written.error().message);
      complete = false;
      continue;
    }
    nw.Clients[client.Name.Text()] = client;
    LogINFO("Migrated client: " + peerName + " → network: " + name);
    const std::string statistics = Data("peers/" + peerName + "/statistics/");
    if (FileExists(statistics) && !copyDir(statistics, ClientDirectory(client.Name) + "statistics/")) {
      complete = false;
    }
    ++clients;
  }
  SNetworks.SetNetwork(nw);
  return complete;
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
  if (BDownload.empty()) BDownload = "0";
  if (BUpload.empty()) BUpload = "0";
}

bool legacyWireguard::read() {
  auto text = ReadWholeFile(Data("servers/wireguard/" + Name + "/" + Name));
  if (!text) return false;
  Decode(*text);
  return true;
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

bool legacyWireguardPeer::read() {
  return ReadRecordFile(Data("peers/" + Name + "/" + Name), *this);
}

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

bool NeedsMigration() {
  if (!FileExists(Data("servers/wireguard/"))) return false;
  auto networks = ListDirectory(Data("networks/"));
  return !networks || networks->empty();
}

bool MigrateWireguardToNetworks() {
  LogINFO("Starting migration from Wireguard to Network format...");
  if (!FileExists(Data("servers/wireguard/"))) {
    LogINFO("No old Wireguard data found, skipping migration");
    return true;
  }
  auto listing = ListDirectory(Data("servers/wireguard/"));
  if (!listing) {
    LogERROR("Failed to read old servers dir: " + listing.error().message);
    return false;
  }
  (void)MakeDirectories(Data("networks/"));
  (void)MakeDirectories(Data("clients/"));
  const std::vector<std::string> servers = SubDirectories(Data("servers/wireguard/"));
  const std::vector<std::string> peers = SubDirectories(Data("peers/"));
  bool complete = true;
  int networks = 0;
  int clients = 0;
  std::set<std::string> links;
  for (const auto& name : servers) {
    complete = MigrateServer(name, peers, links, networks, clients) && complete;
  }
  for (const auto& [_, nw] : SNetworks.GetNetworks()) {
    if (auto written = WriteFileAtomically(NetworkFile(nw.Name), DumpJson(NetworkDocument(nw)), kModeSecret);
        !written) {
      complete = false;
    }
  }
  LogINFO("Migration complete. Migrated " + std::to_string(networks) + " networks, " + std::to_string(clients) +
          " clients");
  return complete;
}

void MigrateLegacyWireguard() {
  if (NeedsMigration() && !MigrateWireguardToNetworks()) {
    LogERROR("Legacy WireGuard data kept: its conversion did not complete");
    return;
  }
  if (FileExists(Data("servers/wireguard/"))) {
    LogINFO("Removing legacy directory: servers/wireguard/");
    RemoveTree(Data("servers/wireguard/"));
  }
  if (FileExists(Data("peers/"))) {
    LogINFO("Removing legacy directory: peers/");
    RemoveTree(Data("peers/"));
  }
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
