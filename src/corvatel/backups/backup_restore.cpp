// The restore of an archive: the current layout (entries named by their path
// under the data directory, with "files_list.txt") and the older one
// (networks and clients under "servers/" and "peers/"), converted on the way
// in. Everything is checked and built in the staging folder first; the data
// directory changes only in the final swap, and a reload follows.
//
// What an archive may bring: only the panel's stores (never the archives
// themselves). Panel users and the web server's certificates, and for an
// archive this panel did not make also the permission groups and API tokens,
// only for a caller who holds "*": otherwise a holder of backups:write could
// upload an archive that makes them an administrator.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_codec.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/backups/archive_reader.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/backups/restore_staging.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/startup/legacy_layout.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"

namespace corvatel {

namespace {

constexpr size_t kMaxListLine = 64 * 1024;
constexpr size_t kMaxComponent = 255;
// What one restored file may hold; a ZIP bomb stops here.
constexpr uint64_t kMaxEntryBytes = 256ull << 20;

std::string TopLevel(const std::string& path) { return path.substr(0, path.find('/')); }

// A relative path of plain components: no absolute path, no "." or "..",
// no empty part, no control character, no backslash.
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > 4096 || HasControlCharacter(path) ||
      path.find('\\') != std::string::npos) {
    return false;
  }
  for (const auto& part : SplitString(path, '/')) {
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponent) return false;
  }
  return true;
}

// A path of the current layout: safe, under a store of the panel, and the
// network and client folders named as the API names them.
bool IsStorePath(const std::string& path) {
  if (!IsSafeRelativePath(path) || path.find('/') == std::string::npos) return false;
  const std::string top = TopLevel(path);
  bool store = top == "ssl" || std::find_if(kDataDirectories.begin(), kDataDirectories.end(),
                                            [&](const char* d) { return top == d; }) != kDataDirectories.end();
  if (!store || top == "backups") return false;
  if (top == "networks" || top == "clients") {
    std::vector<std::string> parts = SplitString(path, '/');
    return top == "networks" ? NetworkName::FromText(parts[1]).IsValid() : ClientName::FromText(parts[1]).IsValid();
  }
  return true;
}

bool NeedsEverything(const std::string& top, bool madeHere) {
  if (top == "users" || top == "ssl") return true;
  return !madeHere && (top == "groups" || top == "api_tokens");
}

Outcome Refuse(const std::string& logged, const std::string& message) {
  LogERROR(logged);
  return Outcome::Refused(message);
}

// The restored files take effect at the next reload or start when this one
// is refused (another one running).
void AskForReload(const std::function<Outcome()>& reload) {
  if (const Outcome answer = reload(); !answer.IsDone()) LogWARN("Restore: reload not started: " + answer.message());
}

// The networks of the store that the restored "networks" folder under
// `newRoot` does not hold.
std::vector<std::string> VanishingNetworks(const std::string& newRoot) {
  std::vector<std::string> vanishing;
  for (const auto& [name, nw] : SNetworks.GetNetworks()) {
    if (!FileExists(newRoot + "networks/" + name + "/" + name)) vanishing.push_back(name);
  }
  return vanishing;
}

// The reload rebuilds the chains and routing of the networks it reads; those
// of a network the restore took away are removed here, while the store still
// holds it, or they would stay in the kernel.
void RemoveVanishedNetworks(const std::vector<std::string>& names) {
  for (const auto& name : names) DeleteNetworkChains(name);
}

std::vector<std::string> ListLines(const std::string& text) {
  std::vector<std::string> lines = SplitString(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

Outcome RestoreV2(const std::string& archiveName, const ArchiveReader& archive, bool callerHoldsEverything,
                  const std::function<Outcome()>& reload) {
  std::vector<std::string> list;
  std::vector<size_t> entries;
  for (size_t i = 0; i < archive.names().size(); ++i) {
    if (archive.names()[i] != kArchiveFilesList) {
      entries.push_back(i);
      continue;
    }
    auto text = archive.Read(i, kMaxEntryBytes);
    if (!text) {
      return Refuse("Failed to open archive " + archiveName + ", ERROR: " + text.error().message,
                    "Failed to open archive, ERROR: " + text.error().message);
    }
    list = ListLines(*text);
  }
  if (list.empty()) {
    return Refuse("Empty list of files in file with file list " + archiveName,
                  "Empty list of files in file with file list");
  }
  if (entries.empty()) return Refuse("Empty archive", "Empty archive");
  if (list.size() != entries.size()) {
    return Refuse("The number of files in the archive does not match the list of files in the file " + archiveName,
                  "The number of files in the archive does not match the list of files in the file");
  }
  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    if (!IsStorePath(name)) {
      return Refuse("Zip slip detected: " + name, "Invalid file path in archive: " + name);
    }
  }
  for (const auto& line : list) {
    if (line.size() > kMaxListLine || !IsStorePath(line)) {
      return Refuse("Zip slip detected: " + line, "Invalid file path in archive: " + line);
    }
  }
  // The list must name exactly the entries, in their order: an archive cut
  // short, padded or mixed from two is not restored.
  std::set<std::string> seen;
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string& name = archive.names()[entries[k]];
    if (name != list[k] || !seen.insert(name).second) {
      return Refuse("The list of files does not match the files in the archive " + archiveName,
                    "The list of files does not match the files in the archive");
    }
  }
  std::vector<std::string> stores;
  const bool madeHere = MadeHere(archiveName, archive.bytes());
  for (const auto& line : list) {
    const std::string top = TopLevel(line);
    if (std::find(stores.begin(), stores.end(), top) != stores.end()) continue;
    if (NeedsEverything(top, madeHere) && !callerHoldsEverything) {
      return Refuse("Restore refused: the archive " + archiveName + " holds " + top + "/",
                    "Restoring users, groups, api_tokens or ssl needs full permissions (\"*\")");
    }
    stores.push_back(top);
  }

  RestoreStaging staging;
  if (!staging.ok()) {
    return Refuse("Failed to create folder: " + staging.NewRoot(), "Failed to create folder: " + staging.NewRoot());
  }
  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    auto content = archive.Read(i, kMaxEntryBytes);
    if (!content) {
      return Refuse("Failed to unzip file: " + name + " ERROR: " + content.error().message,
                    "Failed to unzip file: " + name + " ERROR: " + content.error().message);
    }
    if (auto put = staging.Put(name, *content, archive.Mode(i)); !put) {
      return Refuse("Failed to create file: " + name + " ERROR: " + put.error().message,
                    "Failed to create file: " + name + " ERROR: " + put.error().message);
    }
  }
  const bool networksReplaced = std::find(stores.begin(), stores.end(), "networks") != stores.end();
  const std::vector<std::string> vanishing =
      networksReplaced ? VanishingNetworks(staging.NewRoot()) : std::vector<std::string>{};
  if (auto swapped = staging.SwapIn(stores); !swapped) return Refuse(swapped.error().message, swapped.error().message);
  RemoveVanishedNetworks(vanishing);
  AskForReload(reload);
  LogINFO("Backup restored successfully (v2): " + archiveName);
  return Outcome::Done();
}

// The older layout: servers and peers become networks and clients in the
// staging folder; their names pass the API's name rule before they become
// folders, and the reload's readers check every value as for any file.
class LegacyImport {
 public:
  LegacyImport(const ArchiveReader& archive, RestoreStaging& staging, const std::function<Outcome()>& reload)
      : archive_(archive), staging_(staging), reload_(reload) {}

  Outcome Run(const std::string& archiveName) {
    LogINFO("Detected legacy v1 backup, importing networks, clients and IKEv2...");
    for (size_t i = 0; i < archive_.names().size(); ++i) {
      const std::string& name = archive_.names()[i];
      if (name.ends_with("/") || name == kArchiveFilesList) continue;
      if (!name.starts_with("servers/") && !name.starts_with("peers/")) continue;
      if (!IsSafeRelativePath(name)) {
        return Refuse("Zip slip detected: " + name, "Invalid file path in archive: " + name);
      }
      if (auto content = archive_.Read(i, kMaxEntryBytes)) files_[name] = std::move(*content);
    }
    LogINFO("Legacy restore: deleting current networks and clients...");
    ConvertServers();
    ConvertPeers();
    for (const char* store : {"networks", "clients"}) {
      if (auto made = MakeDirectories(staging_.NewRoot() + store); !made) {
        return Refuse("Failed to create folder: " + staging_.NewRoot() + store + " ERROR: " + made.error().message,
                      "Failed to create folder: " + staging_.NewRoot() + store + " ERROR: " + made.error().message);
      }
    }
    const std::vector<std::string> vanishing = VanishingNetworks(staging_.NewRoot());
    if (auto swapped = staging_.SwapIn({"networks", "clients"}); !swapped) {
      return Refuse(swapped.error().message, swapped.error().message);
    }
    RemoveVanishedNetworks(vanishing);
    ImportIkev2();
    AskForReload(reload_);
    LogINFO("Legacy backup restored successfully: " + archiveName);
    return Outcome::Done();
  }

 private:
  // The sub-folders of `prefix` that hold a file of their own name, in
  // lexical order, with that file's content.
  std::map<std::string, std::string> Records(const std::string& prefix) const {
    std::map<std::string, std::string> records;
    for (const auto& [path, content] : files_) {
      if (!path.starts_with(prefix)) continue;
      std::vector<std::string> parts = SplitString(path.substr(prefix.size()), '/');
      if (parts.size() == 2 && parts[0] == parts[1]) records[parts[0]] = content;
    }
    return records;
  }

  static bool IsObject(const std::string& text) {
    auto parsed = ParseJson(text);
    return parsed && parsed->is_object();
  }

  void ConvertServers() {
    for (const auto& [name, text] : Records("servers/wireguard/")) {
      if (!NetworkName::FromText(name).IsValid() || !IsObject(text)) {
        LogERROR("Legacy restore: network skipped: its name or file is not valid");
        continue;
      }
      legacyWireguard server;
      server.Decode(text);
      server.Name = name;
      Network nw = NetworkFromLegacy(server);
      nw.WireGuard->InterfaceName = "wg" + server.ListenPort.Text();
      Json old = *ParseJson(text);
      if (old.contains("client_to_client") && old["client_to_client"].is_boolean()) {
        nw.ClientToClient = old["client_to_client"].get<bool>();
      }
      if (staging_.Put("networks/" + name + "/" + name, DumpJson(NetworkDocument(nw)), 0600)) {
        LogINFO("Legacy restore: created network " + name);
      }
    }
  }

  void ConvertPeers() {
    for (const auto& [name, text] : Records("peers/")) {
      if (!ClientName::FromText(name).IsValid() || !IsObject(text)) {
        LogERROR("Legacy restore: client skipped: its name or file is not valid");
        continue;
      }
      legacyWireguardPeer peer;
      (void)DecodeRecordOver(text, peer);
      peer.Name = name;
      Client client = ClientFromLegacy(peer, NetworkName::FromText(peer.WgName));
      if (!staging_.Put("clients/" + name + "/" + name, EncodeRecord(client), 0600)) continue;
      const std::string statistics = "peers/" + name + "/statistics/";
      for (const auto& [path, content] : files_) {
        if (path.starts_with(statistics)) {
          (void)staging_.Put("clients/" + name + "/statistics/" + path.substr(statistics.size()), content, 0600);
        }
      }
      LogINFO("Legacy restore: created client " + name);
    }
  }

  void ImportIkev2() {
    for (const auto& [file, line] : {std::pair{"IKEv2.conf", "Legacy restore: imported IKEv2 config"},
                                     std::pair{"IKEv2AdvancedSettings.conf",
                                               "Legacy restore: imported IKEv2 advanced settings"}}) {
      auto it = files_.find(std::string("servers/IKEv2/") + file);
      if (it == files_.end()) continue;
      if (auto written = WriteFileAtomically(Config.DataDir + "ikev2/" + file, it->second, kModeSecret); !written) {
        LogERROR("Legacy restore: " + std::string(file) + " not written: " + written.error().message);
        continue;
      }
      LogINFO(line);
    }
  }

  const ArchiveReader& archive_;
  RestoreStaging& staging_;
  const std::function<Outcome()>& reload_;
  std::map<std::string, std::string> files_;  // the servers/ and peers/ entries
};

}  // namespace

Outcome Backup::Restore(bool callerHoldsEverything, const std::function<Outcome()>& reload) {
  if (!PanelStatus.IsOK()) return Outcome::Refused("CORVATEL status not OK");
  if (!IsPlainArchiveName(BackupName)) return Outcome::Refused("Invalid backup name");
  LogINFO("Start the process of restoring from a backup: " + BackupName);
  // One restore at a time, and none while an archive is being written.
  auto lock = ArchiveLock();
  const std::string path = BackupsDirectory() + BackupName;
  if (!FileExists(path)) {
    return Refuse("There is no backup with this name: " + BackupName, "There is no backup with this name");
  }
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    return Refuse("Error backup reader: " + BackupName + " ERROR: " + bytes.error().message,
                  "Error backup reader: " + BackupName + " ERROR: " + bytes.error().message);
  }
  ArchiveReader archive(std::move(*bytes));
  if (!archive.ok()) {
    return Refuse("Error backup reader: " + BackupName + " ERROR: " + archive.error(),
                  "Error backup reader: " + BackupName + " ERROR: " + archive.error());
  }
  if (IsLegacyLayout(archive.names())) {
    RestoreStaging staging;
    if (!staging.ok()) {
      return Refuse("Failed to create folder: " + staging.NewRoot(), "Failed to create folder: " + staging.NewRoot());
    }
    return LegacyImport(archive, staging, reload).Run(BackupName);
  }
  return RestoreV2(BackupName, archive, callerHoldsEverything, reload);
}

}  // namespace corvatel
