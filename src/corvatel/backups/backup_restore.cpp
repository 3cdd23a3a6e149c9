// The restore of an archive: the current layout (entries named by their path
// under the data directory, with "files_list.txt") and the older one
// (networks and clients under "servers/" and "peers/"), converted on the way
// in. Everything is built and checked in the staging folder first, under the
// change lock; the data directory changes only in the final swap, which is
// journaled (restore_staging.h), and a reload follows before the lock goes.
// No edit of a settings store runs meanwhile, and those stores are read from
// their new files before one may run again (settings_edits.h).
//
// What an archive may bring: only plain files that the panel's stores read
// (store_list.h; never the archives themselves, never a link), each no
// larger than the API takes in one request, and of those only what the
// caller may change: each store the archive changes needs the write right
// of its area, and the accounts and the web server's certificates need "*"
// (else a holder of backups:write could upload an archive that makes it an
// administrator). The rights are decided from the archive's directory
// before anything is unpacked, then its size, so that an archive refused
// costs nothing. Some files are never taken from an archive at all, and
// the live ones stay: the one-time links (short-lived capabilities of this
// panel, which an uploader could otherwise plant), whatever easy-rsa or
// openssl would read as settings in the OpenVPN PKI (a "vars" file is a
// shell script run as root) and the ad-block lists (downloaded again).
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
#include "base/folder_swap.h"
#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/permissions.h"
#include "corvatel/backups/archive_reader.h"
#include "corvatel/backups/backup_archives.h"
#include "corvatel/backups/restore_staging.h"
#include "corvatel/backups/restored_records.h"
#include "corvatel/backups/settings_edits.h"
#include "corvatel/backups/store_list.h"
#include "corvatel/dns/dns_conf.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"
#include "corvatel/networks/networks_validation.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/otl/otl.h"
#include "corvatel/startup/legacy_layout.h"
#include "corvatel/system/status.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxListLine = 64 * 1024;
constexpr size_t kMaxComponent = 255;
// What one restored file may hold: what the API takes in one request body,
// so that no record comes in larger than the API would let it be.
constexpr uint64_t kMaxRecordBytes = 256 << 10;
// The file list names every entry; even a panel of many clients with a
// year of statistics lists far fewer bytes.
constexpr uint64_t kMaxListBytes = 32ull << 20;
// What a whole archive may unpack to, and how tightly it may be packed (the
// panel's records pack some 5 to 20 to 1; a ZIP bomb 1000 to 1), both read
// from the central directory before any entry is unpacked. The ratio is
// not asked of an archive too small to matter.
constexpr uint64_t kMaxUnpackedBytes = 256ull << 20;
constexpr uint64_t kMaxPackingRatio = 100;
constexpr uint64_t kRatioFreeBytes = 1ull << 20;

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

// A path of the current layout: safe, under a folder of the panel's
// stores, and the network and client folders named as the API names them.
bool IsStorePath(const std::string& path) {
  if (!IsSafeRelativePath(path) || path.find('/') == std::string::npos) return false;
  const std::string top = TopLevel(path);
  if (FindStore(top) == nullptr) return false;
  if (top == "networks" || top == "clients") {
    std::vector<std::string> parts = SplitString(path, '/');
    return top == "networks" ? NetworkName::FromText(parts[1]).IsValid() : ClientName::FromText(parts[1]).IsValid();
  }
  return true;
}

Outcome Refuse(const std::string& logged, const std::string& message) {
  LogERROR(logged);
  return Outcome::Refused(message);
}

// A failure of the host (no space, no inodes, I/O) while the restored tree
// is built or swapped in: the data directory is as it was.
Outcome CouldNotRestore(const std::string& why) {
  LogERROR("Restore failed: " + why);
  return Outcome::CouldNotSave("Could not save the restored configuration: " + why);
}

void WarnLeftOut(const std::string& name, std::string_view why) {
  LogWARN("Restore: " + name + " left out: " + std::string(why));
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

// Whether the archive changes `store`: the files of it that a restore takes
// differ from the live ones the store reads. Decided from the names and
// recorded sizes where they differ, so that an archive the caller may not
// restore is refused before anything large is unpacked; an entry is only
// unpacked to compare it with a live file of its size.
bool ArchiveChanges(const ArchiveReader& archive, const std::vector<size_t>& entries, const std::string& store) {
  std::map<std::string, size_t> taken;
  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    if (TopLevel(name) == store && FateOf(name).fate == FileFate::kTaken) taken[name] = i;
  }
  std::map<std::string, std::string> live;
  for (const auto& [relative, path] : FilesBelow(Config.DataDir + store)) {
    const std::string name = store + "/" + relative;
    if (FateOf(name).fate == FileFate::kTaken) live[name] = path;
  }
  if (taken.size() != live.size()) return true;
  auto l = live.begin();
  for (auto t = taken.begin(); t != taken.end(); ++t, ++l) {
    if (t->first != l->first) return true;
    auto mine = ReadWholeFile(l->second);
    if (!mine) return true;
    const uint64_t size = archive.Size(t->second);
    if (size > kMaxRecordBytes || (store != "api_tokens" && size != mine->size())) return true;
    auto theirs = archive.Read(t->second, kMaxRecordBytes);
    if (!theirs || Comparable(store, *theirs) != Comparable(store, *mine)) return true;
  }
  return false;
}

// Copies the live files of `store` that `keep` takes (by their path under
// the data directory and content) into the staged tree, with their own mode
// or, when `mode` is set, that one.
Result<void> StageLiveFiles(RestoreStaging& staging, const std::string& store,
                            const std::function<bool(const std::string&, const std::string&)>& keep, mode_t mode = 0) {
  for (const auto& [relative, path] : FilesBelow(Config.DataDir + store)) {
    const std::string name = store + "/" + relative;
    auto content = ReadWholeFile(path);
    // Gone since the listing (a token deleted meanwhile): the store no
    // longer holds it, and the staged tree holds what the store holds.
    if (!content && !FileExists(path)) continue;
    if (!content) return Error{"Failed to read " + path + ": " + content.error().message};
    if (!keep(name, *content)) continue;
    std::error_code error;
    const auto own = static_cast<mode_t>(fs::status(path, error).permissions());
    if (auto kept = staging.Put(name, *content, mode != 0 ? mode : error ? 0 : own); !kept) return kept;
  }
  return Ok();
}

// The live files of `store` that are the panel's own and never come from
// an archive go into the staged tree as they are, so the swap keeps them.
Result<void> KeepLiveFiles(RestoreStaging& staging, const std::string& store) {
  return StageLiveFiles(staging, store, [](const std::string& name, const std::string& content) {
    const StoreFileFate fate = FateOf(name, &content);
    return fate.fate == FileFate::kLeftOut && fate.liveStays;
  });
}

// Every store the archive changes needs the caller's right of its area.
Outcome CheckRights(const std::vector<std::string>& stores, const CallerRights& holds,
                    const std::function<bool(const std::string& store)>& changes) {
  std::vector<std::string> missing;
  for (const auto& store : stores) {
    const StoreDescription* description = FindStore(store);
    if (description == nullptr) continue;
    if (holds(std::string(description->permission))) continue;
    if (!changes(store)) continue;
    missing.push_back(std::string(description->area) + " (" + std::string(description->permission) + ")");
  }
  if (missing.empty()) return Outcome::Done();
  std::string list;
  for (const auto& item : missing) list += (list.empty() ? "" : ", ") + item;
  LogERROR("Restore refused: the caller may not change " + list);
  return Outcome::Forbidden("Restoring this archive needs rights you do not hold: " + list);
}

// What the archive would unpack to, from its central directory, before any
// entry is unpacked.
Outcome CheckArchiveSize(const ArchiveReader& archive) {
  uint64_t unpacked = 0;
  uint64_t packed = 0;
  for (size_t i = 0; i < archive.names().size(); ++i) {
    const uint64_t size = archive.Size(i);
    if (size > kMaxUnpackedBytes || unpacked + size > kMaxUnpackedBytes) {
      return Refuse("Restore refused: the archive unpacks to more than 256 MiB",
                    "The archive unpacks to more than 256 MiB, the most a restore takes");
    }
    unpacked += size;
    packed += archive.CompressedSize(i);
  }
  if (unpacked > kRatioFreeBytes && unpacked > packed * kMaxPackingRatio) {
    return Refuse("Restore refused: the archive is packed more tightly than 100 to 1",
                  "The archive is packed more tightly than 100 to 1, the most a restore takes");
  }
  return Outcome::Done();
}

// The restored files take effect at the next reload or start when this one
// is refused (another one running).
void AskForReload(const RestoredStoresLoad& reload, const std::vector<std::string>& stores) {
  if (const Outcome answer = reload(stores); !answer.IsDone()) {
    LogWARN("Restore: reload not started: " + answer.message());
  }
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

// The staged stores replace the live ones once every record passes the
// checks of the API's add and edit: the chains of networks the restore
// takes away go first (the reload rebuilds only those it reads, and a start
// after a crash removes the chains no network owns), then the journaled
// swap, then the reload. The swap runs with the token store and the
// account changes held, and those stores read their new folders before any
// request uses a token or changes an account again; the settings stores
// read theirs in `reload`, before the restore lets their edits run again.
Outcome SwapInStaged(RestoreStaging& staging, const std::vector<std::string>& stores,
                     const RestoredStoresLoad& reload) {
  for (const auto& store : stores) {
    if (auto kept = KeepLiveFiles(staging, store); !kept) return CouldNotRestore(kept.error().message);
  }
  // Every file decoded as its kind before the census lock: a network add
  // never waits behind what an archive makes the restore decode.
  if (Outcome decoded = CheckRestoredFiles(staging.NewRoot(), stores); !decoded.IsDone()) {
    LogERROR("Restore refused: " + decoded.message());
    return decoded;
  }
  // Checked against the census and swapped in under its lock (ports.h).
  auto census = LockPortCensus();
  if (Outcome checked = CheckRestoredRecords(staging.NewRoot(), stores); !checked.IsDone()) {
    LogERROR("Restore refused: " + checked.message());
    return checked;
  }
  const auto replaces = [&](std::string_view store) {
    return std::find(stores.begin(), stores.end(), store) != stores.end();
  };
  const bool networksReplaced = replaces("networks");
  const std::vector<std::string> vanishing =
      networksReplaced ? VanishingNetworks(staging.NewRoot()) : std::vector<std::string>{};
  {
    // Every DNS change reads the settings file afresh under the DNS mutex:
    // held across the swap, none reads the old file and writes the new one.
    std::unique_lock dns(DnsMutex(), std::defer_lock);
    if (replaces("dns")) dns.lock();
    // No account change straddles the swap: the users and groups are read
    // from the new folders before the lock goes, so none is written back
    // from what the process held before it.
    auto accounts = LockAccountChanges();
    const auto swap = [&]() -> Result<void> {
      // The live one-time link list is copied again with its changes held
      // off: a link made or spent since the first copy is swapped in too.
      if (replaces("otl")) {
        if (auto kept = KeepLiveFiles(staging, "otl"); !kept) return kept;
      }
      return staging.SwapIn(stores);
    };
    if (auto swapped = OLTs.WhileFilesReplaced([&] { return ApiTokens.WhileFilesReplaced(swap); }); !swapped) {
      LogERROR("Unable to replace the configuration: " + swapped.error().message);
      return Outcome::CouldNotSave("Could not replace the configuration: " + swapped.error().message);
    }
    Users.read();
    PermGroups.read();
  }
  census.unlock();
  for (const auto& name : vanishing) DeleteNetworkChains(name);
  AskForReload(reload, stores);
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
                  const CallerRights& holds, const RestoredStoresLoad& reload) {
  std::vector<std::string> list;
  std::vector<size_t> entries;
  for (size_t i = 0; i < archive.names().size(); ++i) {
    if (archive.names()[i] != kArchiveFilesList) {
      entries.push_back(i);
      continue;
    }
    auto text = archive.Read(i, kMaxListBytes);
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
  // Each entry is a plain file that its store reads, or one it ignores.
  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    if (!archive.IsRegularFile(i)) {
      return Refuse("Restore refused: " + name + " is not a regular file",
                    name + ": not a regular file (a link or another kind of entry)");
    }
    if (FateOf(name).fate == FileFate::kRefused) {
      return Refuse("Restore refused: " + name + " is no file of the panel", name + ": the panel keeps no such file");
    }
  }
  std::vector<std::string> stores;
  for (const auto& line : list) {
    const std::string top = TopLevel(line);
    if (std::find(stores.begin(), stores.end(), top) == stores.end()) stores.push_back(top);
  }
  const auto changes = [&](const std::string& store) { return ArchiveChanges(archive, entries, store); };
  if (Outcome allowed = CheckRights(stores, holds, changes); !allowed.IsDone()) return allowed;
  if (Outcome sized = CheckArchiveSize(archive); !sized.IsDone()) return sized;
  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    if (FateOf(name).fate == FileFate::kTaken && archive.Size(i) > kMaxRecordBytes) {
      return Refuse("Restore refused: " + name + " is larger than 256 KiB",
                    name + ": larger than 256 KiB, the most the API takes in one request");
    }
  }

  for (size_t i : entries) {
    const std::string& name = archive.names()[i];
    if (StoreFileFate byName = FateOf(name); byName.fate != FileFate::kTaken) {
      WarnLeftOut(name, byName.why);
      continue;
    }
    auto content = archive.Read(i, kMaxRecordBytes);
    if (!content) {
      return Refuse("Failed to unzip file: " + name + " ERROR: " + content.error().message,
                    "Failed to unzip file: " + name + " ERROR: " + content.error().message);
    }
    if (StoreFileFate byContent = FateOf(name, &*content); byContent.fate != FileFate::kTaken) {
      WarnLeftOut(name, byContent.why);
      continue;
    }
    if (auto put = staging.Put(name, *content, archive.Mode(i)); !put) return CouldNotRestore(put.error().message);
  }
  if (Outcome swapped = SwapInStaged(staging, stores, reload); !swapped.IsDone()) return swapped;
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

  Outcome Run(const std::string& archiveName, const CallerRights& holds, const RestoredStoresLoad& reload) {
    LogINFO("Detected legacy v1 backup, importing networks, clients and IKEv2...");
    std::vector<size_t> used;
    for (size_t i = 0; i < archive_.names().size(); ++i) {
      const std::string& name = archive_.names()[i];
      if (name.ends_with("/") || name == kArchiveFilesList) continue;
      if (!name.starts_with("servers/") && !name.starts_with("peers/")) continue;
      if (!IsSafeRelativePath(name)) {
        return Refuse("Zip slip detected: " + name, "Invalid file path in archive: " + name);
      }
      used.push_back(i);
    }
    // An import always writes the networks and clients anew, and the IKEv2
    // files when it brings them: the rights are those of all three.
    std::vector<std::string> stores = {"networks", "clients"};
    if (std::any_of(used.begin(), used.end(), [&](size_t i) { return archive_.names()[i].starts_with("servers/IKEv2/"); })) {
      stores.push_back("ikev2");
    }
    if (Outcome allowed = CheckRights(stores, holds, [](const std::string&) { return true; }); !allowed.IsDone()) {
      return allowed;
    }
    if (Outcome sized = CheckArchiveSize(archive_); !sized.IsDone()) return sized;
    for (size_t i : used) {
      if (auto content = archive_.Read(i, kMaxRecordBytes)) files_[archive_.names()[i]] = std::move(*content);
    }
    LogINFO("Legacy restore: deleting current networks and clients...");
    if (auto converted = ConvertServers(); !converted) return CouldNotRestore(converted.error().message);
    if (auto converted = ConvertPeers(); !converted) return CouldNotRestore(converted.error().message);
    auto staged = StageIkev2();
    if (!staged) return CouldNotRestore(staged.error().message);
    if (!*staged) std::erase(stores, "ikev2");
    if (Outcome swapped = SwapInStaged(staging_, stores, reload); !swapped.IsDone()) return swapped;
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

  Result<void> ConvertServers() {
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
      if (auto put = staging_.Put("networks/" + name + "/" + name, DumpJson(NetworkDocument(nw)), 0600); !put) return put;
      LogINFO("Legacy restore: created network " + name);
    }
    return Ok();
  }

  Result<void> ConvertPeers() {
    for (const auto& [name, text] : Records("peers/")) {
      if (!ClientName::FromText(name).IsValid() || IsReservedClientName(name) || IsClientFolderEntryName(name) ||
          !IsObject(text)) {
        LogERROR("Legacy restore: client skipped: its name or file is not valid");
        continue;
      }
      legacyWireguardPeer peer;
      (void)DecodeRecordOver(text, peer);
      peer.Name = name;
      Client client = ClientFromLegacy(peer, NetworkName::FromText(peer.WgName));
      if (auto put = staging_.Put("clients/" + name + "/" + name, EncodeRecord(client), 0600); !put) return put;
      const std::string statistics = "peers/" + name + "/statistics/";
      for (const auto& [path, content] : files_) {
        if (!path.starts_with(statistics)) continue;
        auto put = staging_.Put("clients/" + name + "/statistics/" + path.substr(statistics.size()), content, 0600);
        if (!put) return put;
      }
      LogINFO("Legacy restore: created client " + name);
    }
    return Ok();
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

// The system settings first, as the load reads them: the OpenVPN and IKEv2
// readers take the VPN domain from them.
Outcome LoadRestoredStores(const std::vector<std::string>& stores) {
  std::vector<std::string> order = stores;
  std::stable_partition(order.begin(), order.end(), [](const std::string& store) { return store == "system"; });
  for (const auto& store : order) {
    const StoreDescription* description = FindStore(store);
    if (description != nullptr && description->readLive) description->readLive();
  }
  return ReloadWhileChangesLocked();
}

Outcome Backup::Restore(const CallerRights& holds, const RestoredStoresLoad& reload) {
  if (!PanelStatus.IsOK()) return Outcome::Refused("CORVATEL status not OK");
  if (!IsPlainArchiveName(BackupName)) return Outcome::Refused("Invalid backup name");
  LogINFO("Start the process of restoring from a backup: " + BackupName);
  // One restore at a time, and none while an archive is being written.
  auto lock = ArchiveLock();
  // No settings edit straddles the swap: one that copied a live record
  // before it would write the old values back over the restored files.
  auto settings = LockSettingsEditsOut();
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
  if (!staging.ok()) {
    // A swap cut short is completed by the next start, not by a restore.
    if (FolderSwapPending(RestoreStagingRoot())) return Refuse(staging.error(), staging.error());
    return CouldNotRestore(staging.error());
  }
  if (IsLegacyLayout(archive.names())) return LegacyImport(archive, staging).Run(BackupName, holds, reload);
  return RestoreV2(BackupName, archive, staging, holds, reload);
}

}  // namespace corvatel
