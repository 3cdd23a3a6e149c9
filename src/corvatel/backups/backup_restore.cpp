// The restore of an archive: the current layout (entries named by their path
// under the data directory, with "files_list.txt") and the older one
// (networks and clients under "servers/" and "peers/"), converted on the way
// in. Everything is built and checked in the staging folder first, under the
// change lock; the data directory changes only in the final swap, which is
// journaled (restore_staging.h), and a reload follows before the lock goes.
//
// What an archive may bring: only the panel's stores (never the archives
// themselves), and of those only what the caller may change: each store the
// archive changes needs the write right of its area, and the accounts and
// the web server's certificates need "*" (else a holder of backups:write
// could upload an archive that makes it an administrator). Some files are
// never taken from an archive at all, and the live ones stay: the one-time
// links (short-lived capabilities of this panel, which an uploader could
// otherwise plant) and whatever easy-rsa or openssl would read as settings
// in the OpenVPN PKI (a "vars" file is a shell script run as root).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/backups/archive_reader.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/backups/restore_staging.h"
#include "corvatel/backups/restored_records.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/startup/legacy_layout.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxListLine = 64 * 1024;
constexpr size_t kMaxComponent = 255;
// What one restored file may hold; a ZIP bomb stops here.
constexpr uint64_t kMaxEntryBytes = 256ull << 20;

constexpr std::string_view kPkiFolder = "openvpn/pki/";
constexpr std::string_view kLinkList = "otl/list";

// The right a restore needs to change each store, and the area's name in
// the refusal. A store missing here needs "*".
struct StoreArea {
  std::string_view store;
  std::string_view permission;
  std::string_view area;
};
// clang-format off
constexpr StoreArea kStoreAreas[] = {
    {"system",          "system_config:write", "system settings"},
    {"networks",        "network:write",       "networks"},
    {"clients",         "client:write",        "clients"},
    {"wireguard",       "wireguard:write",     "WireGuard"},
    {"openvpn",         "openvpn:write",       "OpenVPN"},
    {"ikev2",           "ikev2:write",         "IKEv2"},
    {"firewall",        "firewall:write",      "firewall"},
    {"dns",             "dns:write",           "DNS"},
    {"otl",             "otl:write",           "one-time links"},
    {"peering",         "peering:write",       "peering"},
    {"upstreams",       "upstream:write",      "upstreams"},
    {"traffic_logging", "traffic:write",       "monitoring"},
    {"users",           "*",                   "users"},
    {"groups",          "*",                   "permission groups"},
    {"api_tokens",      "*",                   "API tokens"},
    {"ssl",             "*",                   "certificates"},
};
// clang-format on

StoreArea AreaOf(const std::string& store) {
  for (const StoreArea& area : kStoreAreas) {
    if (area.store == store) return area;
  }
  return {store, "*", store};
}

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

// Whether a restore takes this file from an archive. The others are never
// brought in; the live panel's own stay where they are.
bool IsRestorable(const std::string& path, std::string_view content) {
  if (path.starts_with(kPkiFolder)) return IsPkiDataFile(std::string_view(path).substr(kPkiFolder.size()), content);
  return path != kLinkList;
}

Outcome Refuse(const std::string& logged, const std::string& message) {
  LogERROR(logged);
  return Outcome::Refused(message);
}

// Relative path -> full path of every regular file below `root` (none when
// it is missing). Links are not followed.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) {
      files[fs::relative(it->path(), root, error).string()] = it->path().string();
    }
  }
  return files;
}

// A file of `store` as the rights check compares it: a token's last use is
// stamped by every call it makes and is no change of the token.
std::string Comparable(const std::string& store, const std::string& content) {
  if (store != "api_tokens") return content;
  ApiToken token;
  if (!DecodeRecordOver(content, token)) return content;
  token.LastUsed.clear();
  return EncodeRecord(token);
}

// Whether the staged form of `store` holds what the live one holds.
bool StoreUnchanged(const std::string& newRoot, const std::string& store) {
  const auto staged = FilesBelow(newRoot + store);
  const auto live = FilesBelow(Config.DataDir + store);
  if (staged.size() != live.size()) return false;
  for (auto s = staged.begin(), l = live.begin(); s != staged.end(); ++s, ++l) {
    if (s->first != l->first) return false;
    auto x = ReadWholeFile(s->second);
    auto y = ReadWholeFile(l->second);
    if (!x || !y || Comparable(store, *x) != Comparable(store, *y)) return false;
  }
  return true;
}

// Copies the live files of `store` that `keep` takes (by their path under
// the data directory and content) into the staged tree, with their own mode
// or, when `mode` is set, that one.
Result<void> StageLiveFiles(RestoreStaging& staging, const std::string& store,
                            const std::function<bool(const std::string&, const std::string&)>& keep, mode_t mode = 0) {
  for (const auto& [relative, path] : FilesBelow(Config.DataDir + store)) {
    const std::string name = store + "/" + relative;
    auto content = ReadWholeFile(path);
    if (!content) return Error{"Failed to read " + path + ": " + content.error().message};
    if (!keep(name, *content)) continue;
    std::error_code error;
    const auto own = static_cast<mode_t>(fs::status(path, error).permissions());
    if (auto kept = staging.Put(name, *content, mode != 0 ? mode : error ? 0 : own); !kept) return kept;
  }
  return Ok();
}

// The live files of `store` that no archive may replace go into the staged
// tree as they are, so the swap keeps them.
Result<void> KeepLiveFiles(RestoreStaging& staging, const std::string& store) {
  return StageLiveFiles(
      staging, store, [](const std::string& name, const std::string& content) { return !IsRestorable(name, content); });
}

// Every store the archive changes needs the caller's right of its area.
Outcome CheckRights(const RestoreStaging& staging, const std::vector<std::string>& stores, const CallerRights& holds) {
  std::vector<std::string> missing;
  for (const auto& store : stores) {
    const StoreArea area = AreaOf(store);
    if (holds(std::string(area.permission))) continue;
    if (StoreUnchanged(staging.NewRoot(), store)) continue;
    missing.push_back(std::string(area.area) + " (" + std::string(area.permission) + ")");
  }
  if (missing.empty()) return Outcome::Done();
  std::string list;
  for (const auto& item : missing) list += (list.empty() ? "" : ", ") + item;
  LogERROR("Restore refused: the caller may not change " + list);
  return Outcome::Forbidden("Restoring this archive needs rights you do not hold: " + list);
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

// The staged stores replace the live ones once the caller's rights allow it
// and every record passes the checks of the API's add and edit: the chains
// of networks the restore takes away go first (the reload rebuilds only
// those it reads, and a start after a crash removes the chains no network
// owns), then the journaled swap, then the reload.
Outcome SwapInStaged(RestoreStaging& staging, const std::vector<std::string>& stores, const CallerRights& holds,
                     const std::function<Outcome()>& reload) {
  for (const auto& store : stores) {
    if (auto kept = KeepLiveFiles(staging, store); !kept) {
      return Refuse(kept.error().message, "Failed to create file: " + kept.error().message);
    }
  }
  if (Outcome allowed = CheckRights(staging, stores, holds); !allowed.IsDone()) return allowed;
  if (Outcome checked = CheckRestoredRecords(staging.NewRoot(), stores); !checked.IsDone()) {
    LogERROR("Restore refused: " + checked.message());
    return checked;
  }
  const bool networksReplaced = std::find(stores.begin(), stores.end(), "networks") != stores.end();
  const std::vector<std::string> vanishing =
      networksReplaced ? VanishingNetworks(staging.NewRoot()) : std::vector<std::string>{};
  if (auto swapped = staging.SwapIn(stores); !swapped) {
    return Refuse("Unable to replace the configuration: " + swapped.error().message,
                  "Unable to replace the configuration: " + swapped.error().message);
  }
  for (const auto& name : vanishing) DeleteNetworkChains(name);
  AskForReload(reload);
  return Outcome::Done();
}

std::vector<std::string> ListLines(const std::string& text) {
  std::vector<std::string> lines = SplitString(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

Outcome RestoreV2(const std::string& archiveName, const ArchiveReader& archive, RestoreStaging& staging,
                  const CallerRights& holds, const std::function<Outcome()>& reload) {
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
  for (const auto& line : list) {
    const std::string top = TopLevel(line);
    if (std::find(stores.begin(), stores.end(), top) == stores.end()) stores.push_back(top);
  }

  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    auto content = archive.Read(i, kMaxEntryBytes);
    if (!content) {
      return Refuse("Failed to unzip file: " + name + " ERROR: " + content.error().message,
                    "Failed to unzip file: " + name + " ERROR: " + content.error().message);
    }
    if (!IsRestorable(name, *content)) {
      LogWARN("Restore: " + name + " left out: " +
              (name == kLinkList ? "one-time links are never restored, the current ones stay"
                                 : "easy-rsa's settings are never restored"));
      continue;
    }
    if (auto put = staging.Put(name, *content, archive.Mode(i)); !put) {
      return Refuse("Failed to create file: " + name + " ERROR: " + put.error().message,
                    "Failed to create file: " + name + " ERROR: " + put.error().message);
    }
  }
  if (Outcome swapped = SwapInStaged(staging, stores, holds, reload); !swapped.IsDone()) return swapped;
  LogINFO("Backup restored successfully (v2): " + archiveName);
  return Outcome::Done();
}

// The older layout: servers and peers become networks and clients in the
// staging folder, and its IKEv2 files replace those of the live "ikev2"
// folder there; their names pass the API's name rule before they become
// folders.
class LegacyImport {
 public:
  LegacyImport(const ArchiveReader& archive, RestoreStaging& staging) : archive_(archive), staging_(staging) {}

  Outcome Run(const std::string& archiveName, const CallerRights& holds, const std::function<Outcome()>& reload) {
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
    std::vector<std::string> stores = {"networks", "clients"};
    if (auto staged = StageIkev2(); !staged) {
      return Refuse("Legacy restore: " + staged.error().message, "Failed to create file: " + staged.error().message);
    } else if (*staged) {
      stores.push_back("ikev2");
    }
    if (Outcome swapped = SwapInStaged(staging_, stores, holds, reload); !swapped.IsDone()) return swapped;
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

  // The live "ikev2" folder with the archive's IKEv2 files over it; false
  // when the archive holds neither.
  Result<bool> StageIkev2() {
    bool staged = false;
    for (const auto& [file, line] : {std::pair{"IKEv2.conf", "Legacy restore: imported IKEv2 config"},
                                     std::pair{"IKEv2AdvancedSettings.conf",
                                               "Legacy restore: imported IKEv2 advanced settings"}}) {
      auto it = files_.find(std::string("servers/IKEv2/") + file);
      if (it == files_.end()) continue;
      if (!staged) {
        const auto all = [](const std::string&, const std::string&) { return true; };
        if (auto kept = StageLiveFiles(staging_, "ikev2", all, kModeSecret); !kept) return kept.error();
        staged = true;
      }
      // It holds private keys.
      if (auto put = staging_.Put(std::string("ikev2/") + file, it->second, kModeSecret); !put) return put.error();
      LogINFO(line);
    }
    return staged;
  }

  const ArchiveReader& archive_;
  RestoreStaging& staging_;
  std::map<std::string, std::string> files_;  // the servers/ and peers/ entries
};

}  // namespace

Outcome Backup::Restore(const CallerRights& holds, const std::function<Outcome()>& reload) {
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
  // No network or client change lands between the staging and the reload:
  // it would be checked against the old stores and written into the new.
  auto changes = LockVpnChangesIfOK();
  if (!changes) return Outcome::Refused("CORVATEL status not OK");
  RestoreStaging staging;
  if (!staging.ok()) return Refuse(staging.error(), staging.error());
  if (IsLegacyLayout(archive.names())) return LegacyImport(archive, staging).Run(BackupName, holds, reload);
  return RestoreV2(BackupName, archive, staging, holds, reload);
}

}  // namespace corvatel
