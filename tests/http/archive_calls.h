// Archives as the backup endpoints make, take and restore them, for tests
// that restore an archive of the running panel with some entries replaced.
#pragma once

#include <string>

#include "base/record_file.h"
#include "corvatel/backups/archive_reader.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "support/zip_archive.h"

namespace corvatel::testing {

// A new archive of the panel's stores, statistics left out: its name.
inline std::string CreateArchive(const std::string& token) {
  ApiAnswer made = Post("/backups", token, {{"statistics", false}});
  return made.status == 200 ? made.data()["backup_name"].get<std::string>() : "";
}

inline ApiAnswer UploadArchive(const std::string& token, const std::string& filename, const std::string& bytes) {
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                           "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
  return CallApi("POST", "/backups/upload", token, body, "multipart/form-data; boundary=b0undary");
}

// The entries of an archive of the backups folder, its file list left out.
inline ZipEntries ArchiveEntries(const std::string& name) {
  ArchiveReader archive(*ReadWholeFile(std::string(kPanelDataDir) + "backups/" + name));
  ZipEntries entries;
  for (size_t i = 0; i < archive.names().size(); ++i) {
    if (archive.names()[i] != kArchiveFilesList) entries.emplace_back(archive.names()[i], *archive.Read(i, 1 << 26));
  }
  return entries;
}

// A current-layout archive of `entries` with `replaced` put over them, with
// its file list.
inline std::string PackArchive(const ZipEntries& entries, const ZipEntries& replaced = {}) {
  ZipEntries packed;
  for (const auto& entry : entries) {
    bool kept = true;
    for (const auto& other : replaced) kept = kept && other.first != entry.first;
    if (kept) packed.push_back(entry);
  }
  packed.insert(packed.end(), replaced.begin(), replaced.end());
  std::string list;
  for (const auto& [name, content] : packed) list += name + "\n";
  packed.emplace_back(kArchiveFilesList, list);
  return MakeZip(packed);
}

}  // namespace corvatel::testing
