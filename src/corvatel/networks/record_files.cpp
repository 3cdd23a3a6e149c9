#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/record_reading.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"

// The network and client record files: one file per record under the data
// directory, read over the live value. Older layouts are converted on read
// and written back in the current one; a text that could reach a command or
// a daemon's file and fails its check keeps its previous value.

namespace corvatel {

namespace {

// Keys of older network files, read once and never written.
struct OlderWireGuardKeys {
  std::string Endpoint;
  static const RecordFields<OlderWireGuardKeys>& Fields() {
    static const RecordFields<OlderWireGuardKeys> fields = {
        Field("endpoint", &OlderWireGuardKeys::Endpoint),
    };
    return fields;
  }
};

struct OlderNetworkKeys {
  std::string Endpoint;
  std::optional<OlderWireGuardKeys> WireGuard;
  std::string ExternalIP;
  static const RecordFields<OlderNetworkKeys>& Fields() {
    static const RecordFields<OlderNetworkKeys> fields = {
        Field("endpoint", &OlderNetworkKeys::Endpoint),
        Field("wireguard", &OlderNetworkKeys::WireGuard),
        Field("external_ip", &OlderNetworkKeys::ExternalIP),
    };
    return fields;
  }
};

void ApplyOlderKeys(const Json& document, Network& nw) {
  OlderNetworkKeys older;
  (void)DecodeDocumentOver(document, older);
  if (nw.VPNDomain.empty()) {
    std::string wireguardEndpoint = older.WireGuard ? older.WireGuard->Endpoint : "";
    nw.VPNDomain = !wireguardEndpoint.empty() ? wireguardEndpoint : older.Endpoint;
  }
  if (nw.Upstream.empty()) nw.Upstream = older.ExternalIP;
}

// Older files kept the WireGuard gateway inside the address (10.8.0.1/24).
// Puts the address into network form and fills empty gateways; true when
// the record changed.
bool NormaliseAddresses(Network& nw) {
  if (nw.Address.empty()) return false;
  bool changed = false;
  const std::string written = nw.Address.Text();
  const std::string network = nw.Address.Network();
  if (nw.AddressWireGuard.empty() && !network.empty() &&
      std::count(written.begin(), written.end(), '/') == 1) {
    nw.AddressWireGuard = HostAddress::FromText(written.substr(0, written.find('/')));
    nw.Address = Cidr::FromText(network);
    changed = true;
  }
  if (!network.empty()) {
    if (network != nw.Address.Text()) {
      nw.Address = Cidr::FromText(network);
      changed = true;
    }
  }
  auto fill = [&](HostAddress& gateway, std::string value) {
    if (!gateway.empty()) return;
    gateway = HostAddress::FromText(std::move(value));
    changed = true;
  };
  fill(nw.AddressWireGuard, SubnetFirstUsableIP(nw.Address));
  fill(nw.AddressOpenVPN, SubnetLastUsableIP(nw.Address));
  fill(nw.AddressIKEv2, SubnetSecondLastUsableIP(nw.Address));
  return changed;
}

// The folder names the record. A file that names another record (copied by
// hand, or brought by an archive) would otherwise be listed under its folder
// but write, rename and delete the other record's files.
template <class Name>
void KeepFolderName(Name& name, const Name& folder) {
  if (name != folder) {
    LogWARN("The file of " + folder.Text() + " names another record; it keeps the name " + folder.Text());
  }
  name = folder;
}

void FillEmptyValues(Network& nw) {
  if (nw.BDownload.empty()) nw.BDownload = Bandwidth::Unlimited();
  if (nw.BUpload.empty()) nw.BUpload = Bandwidth::Unlimited();
}

// The top-level keys of the earliest client files, before the WireGuard part
// and the address fields had their own keys.
struct OlderClientKeys {
  std::string PrivateKey;
  std::string PublicKey;
  std::string AllowedIPs;
  std::string AllowedIPsIPv6;

  static const RecordFields<OlderClientKeys>& Fields() {
    static const RecordFields<OlderClientKeys> fields = {
        Field("private_key", &OlderClientKeys::PrivateKey),
        Field("public_key", &OlderClientKeys::PublicKey),
        Field("allowed_IPs", &OlderClientKeys::AllowedIPs),
        Field("allowed_IPs_ipv6", &OlderClientKeys::AllowedIPsIPv6),
    };
    return fields;
  }
};

// Fills what the current layout lacks from the older keys; true when
// anything changed.
bool ApplyOlderKeys(const Json& document, Client& client) {
  OlderClientKeys older;
  (void)DecodeDocumentOver(document, older);
  bool changed = false;
  if (!client.WireGuard && !older.PrivateKey.empty()) {
    client.WireGuard = ClientWireGuard{older.PrivateKey, older.PublicKey};
    changed = true;
  }
  if (client.IPv4.empty() && !older.AllowedIPs.empty()) {
    client.IPv4 = HostAddress::FromText(older.AllowedIPs);
    changed = true;
  }
  if (client.IPv6.empty() && !older.AllowedIPsIPv6.empty()) {
    client.IPv6 = HostAddress::FromText(older.AllowedIPsIPv6);
    changed = true;
  }
  return changed;
}

// Whether `document` holds any key of R, matched as the decoder matches.
template <Record R>
bool HoldsAnyKeyOf(const Json& document) {
  for (const auto& [key, value] : document.items()) {
    if (FindField(R::Fields(), key) != nullptr) return true;
  }
  return false;
}

// A record file of R as a store reads it: absent, read, or unreadable (see
// record_reading.h). A file of an older layout that holds none of R's keys
// but only `Older`'s is a record too: it is converted on read.
template <Record R, Record Older>
RecordDocumentRead ReadRecordOf(const std::string& path) {
  RecordDocumentRead read = ReadRecordDocument(path);
  if (!read.file.Read()) return read;
  std::optional<std::string> problem = RecordShapeProblem<R>(read.document);
  if (problem && !HoldsAnyKeyOf<R>(read.document) && HoldsAnyKeyOf<Older>(read.document) &&
      !RecordShapeProblem<Older>(read.document)) {
    problem.reset();
  }
  if (problem) {
    read.file.state = RecordFileState::kUnreadable;
    read.file.problem = path + ": " + *problem;
    read.file.content.clear();
    read.document = Json();
  }
  return read;
}

RecordDocumentRead ReadNetworkRecord(const NetworkName& name) {
  return ReadRecordOf<Network, OlderNetworkKeys>(NetworkFile(name));
}

RecordDocumentRead ReadClientRecord(const ClientName& name) {
  return ReadRecordOf<Client, OlderClientKeys>(ClientFile(name));
}

void LogUnreadable(std::string_view kind, const std::string& name, const std::string& problem) {
  LogERROR("The record of " + std::string(kind) + " " + name + " cannot be read: " + problem +
           "; what the host holds for it is kept until the file is mended or restored");
}

// A client file that was read, or the name of one that could not be.
struct ReadClient {
  std::optional<Client> client;
  std::optional<std::string> unreadable;  // why, naming the file
};

// The client files of the folders named by `entries`, in their order.
// At the full mark pool the start spends most of its network read decoding
// the files, one after the other on one core: they are shared out among a
// few threads. Each client's read touches its own file only.
std::vector<ReadClient> ReadClients(const std::vector<std::string>& entries) {
  std::vector<ReadClient> clients(entries.size());
  auto readRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Client client;
      client.Name = ClientName::FromText(entries[i]);
      // The name becomes a path: only a valid client name is looked up.
      if (!client.Name.IsValid()) continue;
      RecordDocumentRead read = ReadClientRecord(client.Name);
      if (read.file.Unreadable()) clients[i].unreadable = read.file.problem;
      if (!read.file.Read()) continue;
      const Client before = client;
      if (client.DecodeDocument(&read.document, &before)) (void)client.Write();
      clients[i].client = std::move(client);
    }
  };
  constexpr size_t kClientsPerThread = 1024;
  const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                           entries.size() / kClientsPerThread + 1});
  const size_t share = entries.size() / threads + 1;
  {
    std::vector<std::jthread> workers;
    for (size_t from = share; from < entries.size(); from += share) {
      workers.emplace_back(readRange, from, std::min(entries.size(), from + share));
    }
    readRange(0, std::min(entries.size(), share));
  }  // every worker has joined: nobody writes `clients` any more
  return clients;
}

}  // namespace

std::string NetworkDirectory(const NetworkName& name) {
  return Config.DataDir + "networks/" + name.Text() + "/";
}

std::string NetworkFile(const NetworkName& name) { return NetworkDirectory(name) + name.Text(); }

std::optional<std::string> UnreadableNetworkFile(const NetworkName& name) {
  RecordDocumentRead read = ReadNetworkRecord(name);
  if (!read.file.Unreadable()) return std::nullopt;
  return std::move(read.file.problem);
}

// The name becomes a path: only a valid network name is looked up.
bool Network::Read() {
  if (!Name.IsValid()) return false;
  RecordDocumentRead read = ReadNetworkRecord(Name);
  if (!read.file.Read()) return false;
  const Network before = *this;
  if (Decode(read.file.content, &before)) (void)WriteOwnFile();
  return true;
}

bool Network::Decode(const std::string& content, const Network* unsafeFallback) {
  const NetworkName folder = Name;
  if (auto document = ParseJson(content)) {
    (void)DecodeDocumentOver(*document, *this);
    KeepFolderName(Name, folder);
    ApplyOlderKeys(*document, *this);
  }
  if (unsafeFallback) DropUnsafeTexts(*this, *unsafeFallback);
  Clients.clear();
  const bool normalised = NormaliseAddresses(*this);
  FillEmptyValues(*this);
  return normalised;
}

Result<void> Network::Write() const {
  Result<void> first = Ok();
  for (const auto& [_, client] : Clients) {
    if (auto written = client.Write(); !written && first) first = written;
  }
  if (auto written = WriteOwnFile(); !written && first) first = written;
  return first;
}

Result<void> Network::WriteOwnFile() const {
  if (!Name.IsValid()) return Error{"invalid network name"};
  if (auto problem = UnreadableNetworkFile(Name)) {
    LogERROR("Network " + Name.Text() + " not written: " + *problem);
    return Error{KeptUnreadable(*problem).message()};
  }
  Json document = JsonCodec<Network>::Encode(*this);
  document.erase("protocols");
  document.erase("upstream_ip");
  auto written = WriteFileAtomically(NetworkFile(Name), DumpJson(document), kModeSecret);
  if (!written) LogERROR("Network " + Name.Text() + " not written: " + written.error().message);
  return written;
}

void NetworkStore::Read() {
  PanelStatus.SetNetworkCounter([this] { return Count(); });
  std::map<std::string, Network> networks;
  UnreadableRecords unreadable;
  // A folder that is missing or cannot be listed holds nothing.
  if (auto entries = ListDirectory(Config.DataDir + "networks")) {
    for (const auto& entry : *entries) {
      Network nw;
      nw.Name = NetworkName::FromText(entry);
      if (!nw.Name.IsValid()) continue;
      RecordDocumentRead read = ReadNetworkRecord(nw.Name);
      if (read.file.Unreadable()) {
        unreadable.networks[entry] = NetworkFile(nw.Name);
        unreadable.networkPlaceholders[entry].Name = nw.Name;
        LogUnreadable("network", entry, read.file.problem);
      }
      if (!read.file.Read()) continue;
      const Network before = nw;
      if (nw.Decode(read.file.content, &before)) (void)nw.WriteOwnFile();
      networks[entry] = std::move(nw);
    }
  }
  if (auto entries = ListDirectory(Config.DataDir + "clients");
      entries && (!networks.empty() || !unreadable.networks.empty())) {
    std::vector<ReadClient> clients = ReadClients(*entries);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].unreadable) {
        const ClientName name = ClientName::FromText((*entries)[i]);
        unreadable.clients[name.Text()] = ClientFile(name);
        unreadable.clientPlaceholders[name.Text()].Name = name;
        LogUnreadable("client", name.Text(), *clients[i].unreadable);
      }
      std::optional<Client>& client = clients[i].client;
      if (!client) continue;
      // A client whose network is gone keeps its file and waits.
      auto it = networks.find(client->NetworkName.Text());
      if (it != networks.end()) {
        it->second.Clients[client->Name.Text()] = std::move(*client);
      } else if (unreadable.networks.contains(client->NetworkName.Text())) {
        unreadable.clientsOfUnreadableNetworks.insert(client->Name.Text());
        unreadable.clientPlaceholders[client->Name.Text()] = std::move(*client);
      }
    }
  }
  std::unique_lock lock(Mu);
  Networks = std::move(networks);
  Unread = std::move(unreadable);
  RebuildIndex();
}

NetworkStore::UnreadableRecords NetworkStore::Unreadable() const {
  std::shared_lock lock(Mu);
  return Unread;
}

void NetworkStore::HoldFromHost(const std::map<std::string, Client>& clients,
                                const std::map<std::string, NetworkSettings>& networks,
                                const std::set<std::string>& forwardsNotTold) {
  std::unique_lock lock(Mu);
  for (const auto& [name, shown] : clients) {
    auto held = Unread.clientPlaceholders.find(name);
    if (held == Unread.clientPlaceholders.end()) continue;
    Client& placeholder = held->second;
    if (placeholder.NetworkName.empty()) placeholder.NetworkName = shown.NetworkName;
    if (placeholder.IPv4.empty()) placeholder.IPv4 = shown.IPv4;
    if (placeholder.IPv6.empty()) placeholder.IPv6 = shown.IPv6;
    if (placeholder.Mangle.empty()) placeholder.Mangle = shown.Mangle;
    if (placeholder.Username.empty()) placeholder.Username = shown.Username;
    if (!placeholder.WireGuard) placeholder.WireGuard = shown.WireGuard;
  }
  for (const auto& [name, shown] : networks) {
    auto held = Unread.networkPlaceholders.find(name);
    if (held == Unread.networkPlaceholders.end()) continue;
    held->second = shown;
    held->second.Name = NetworkName::FromText(name);
  }
  for (const std::string& name : forwardsNotTold) {
    if (Unread.networkPlaceholders.contains(name)) Unread.forwardsNotTold.insert(name);
  }
  RebuildIndex();
}

std::set<std::string> NetworkStore::UnreadableRecords::NetworkNames() const {
  std::set<std::string> names;
  for (const auto& [name, file] : networks) names.insert(name);
  return names;
}

std::set<std::string> NetworkStore::UnreadableRecords::HeldClientNames() const {
  std::set<std::string> names = clientsOfUnreadableNetworks;
  for (const auto& [name, file] : clients) names.insert(name);
  return names;
}

void NetworkStore::Replace(std::map<std::string, Network> networks) {
  std::unique_lock lock(Mu);
  Networks = std::move(networks);
  RebuildIndex();
}

std::string ClientDirectory(const ClientName& name) {
  return Config.DataDir + "clients/" + name.Text() + "/";
}

std::string ClientFile(const ClientName& name) { return ClientDirectory(name) + name.Text(); }

std::optional<std::string> UnreadableClientFile(const ClientName& name) {
  RecordDocumentRead read = ReadClientRecord(name);
  if (!read.file.Unreadable()) return std::nullopt;
  return std::move(read.file.problem);
}

// The name becomes a path: only a valid client name is looked up, so no
// name can reach outside the clients folder.
bool Client::Read() {
  if (!Name.IsValid()) return false;
  RecordDocumentRead read = ReadClientRecord(Name);
  if (!read.file.Read()) return false;
  const Client before = *this;
  if (DecodeDocument(&read.document, &before)) (void)Write();
  return true;
}

bool Client::Decode(const std::string& content, const Client* unsafeFallback) {
  auto document = ParseJson(content);
  return DecodeDocument(document ? &*document : nullptr, unsafeFallback);
}

bool Client::DecodeDocument(const Json* document, const Client* unsafeFallback) {
  const ClientName folder = Name;
  bool converted = false;
  if (document) {
    (void)DecodeDocumentOver(*document, *this);
    KeepFolderName(Name, folder);
    converted = ApplyOlderKeys(*document, *this);
  }
  if (unsafeFallback) DropUnsafeTexts(*this, *unsafeFallback);
  return converted;
}

Result<void> Client::Write() const {
  if (!Name.IsValid()) return Error{"invalid client name"};
  if (auto problem = UnreadableClientFile(Name)) {
    LogERROR("Client " + Name.Text() + " not written: " + *problem);
    return Error{KeptUnreadable(*problem).message()};
  }
  auto written = WriteRecordFile(ClientFile(Name), *this, kModeSecret);
  if (!written) LogERROR("Client " + Name.Text() + " not written: " + written.error().message);
  return written;
}

}  // namespace corvatel
