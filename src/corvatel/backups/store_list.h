// The panel's stores as backups see them, described once: the folder under
// the data directory, which files of it the store's reader takes, the
// checks its record files pass (those of the API's add and edit), and the
// right a restore needs to change it. The archive writer carries the
// folders it lists as archived, a restore takes only the files the store
// owns, checks them with these checks, asks for these rights and swaps in
// exactly these folders: a store renamed or added here is renamed or added
// for all four.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace corvatel {

// What a restore does with one file of an archive.
enum class FileFate {
  kTaken,    // the store reads it: staged, checked, swapped in
  kLeftOut,  // the store ignores it or makes it anew: left out with a WARN
  kRefused,  // the store keeps no such file: the archive is refused
};

struct StoreFileFate {
  FileFate fate = FileFate::kRefused;
  std::string_view why;  // the WARN's reason for a file left out
  // For a file left out: the live one of its name stays through a restore
  // (the panel's own, which no archive brings).
  bool liveStays = false;
};

// A record file of a store holding one record, with its check.
struct SingleRecord {
  using Check = std::function<Outcome(const std::string& content)>;
  std::string_view file;  // below the store's folder
  Check check;
};

struct StoreDescription {
  using Fate = std::function<StoreFileFate(const std::string& relative, const std::string* content)>;

  std::string_view folder;
  std::string_view permission;  // needed to change the store by a restore
  std::string_view area;        // the store's name in a refusal
  bool archived = true;         // the archive writer carries it
  // The fate of the file `relative` (its path below the folder); `content`
  // is null while only the name is known.
  Fate fate;
  std::vector<SingleRecord> records;  // the stores of one record per file check theirs elsewhere
  // Reads the store's files into the process's live records and applies
  // nothing (the reload after a restore does): what LoadRestoredStores
  // (backup_archives.h) runs once a restore has swapped the store in, before
  // any edit copies the live records again (settings_edits.h). Null for the
  // stores whose changes read their files anew (DNS), those read under a
  // lock of their own (the accounts), those no change reaches until the
  // reload has read them (networks and clients, behind the change lock and
  // the status) and the certificates (never restored).
  std::function<void()> readLive;
};

// Every store, in the order of their folders' names.
const std::vector<StoreDescription>& Stores();

// The store of `folder`; null for a folder that holds none (the backups).
const StoreDescription* FindStore(std::string_view folder);

// The fate of the archive entry `path` (a relative path under the data
// directory) by the store of its first part; refused when no store owns it.
StoreFileFate FateOf(const std::string& path, const std::string* content = nullptr);

}  // namespace corvatel
