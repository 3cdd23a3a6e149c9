// The DNS server the panel runs for the VPN clients: bind9 as a caching
// resolver that answers the loopback address and the VPN networks, forwards
// to one or two upstream resolvers and overrides names through two
// response-policy zones, "rpz.corvatel" (static records) and "rpz.adblock"
// (ad-block lists, adblock.h).
//
// Owns the record `DnsConf` with its file DataDir + "dns/config" (mode
// 0644) and the one live instance `DNS`, guarded by the DNS mutex
// (DnsMutex()). Every read, change and commit of `DNS` runs under that
// mutex, and a caller that strings several together holds it across the
// whole sequence. The ACL, `bind9` and `pid` are derived afresh at every
// read; the bind9 files (bind9_files.h) at every commit.
//
// Lock order: the ad-block updater's lock, then the DNS mutex, then the
// network store's lock. The network operations call DnsRefreshACL only
// after releasing the store's write lock. A restore holds the DNS mutex
// across its swap, after the change lock and before the account lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "base/settings_file.h"
#include "base/validators.h"

namespace corvatel {

inline constexpr const char* kDnsWhat = "the DNS settings";
// After "Saved, but could not apply " and before ": " and the file named
// could not take: the settings are stored, named keeps the files it had.
inline constexpr const char* kDnsNotApplied = "the DNS settings";

// One static record: `name` answers `value` to VPN clients.
struct DnsRecord {
  std::string Name;   // lower case
  std::string Type;   // "A" or "AAAA"
  std::string Value;  // an address of the type's family, no prefix length

  static const RecordFields<DnsRecord>& Fields();
};

// One ad-block source list.
struct AdBlockList {
  std::string Name;  // unique ignoring case; names its cache file
  std::string URL;   // http:// or https://; unique
  bool Enabled = false;
  bool Builtin = false;  // derived from the URL at every read
  int64_t Count = 0;     // domains in the cache file

  static const RecordFields<AdBlockList>& Fields();
};

struct DnsConf {
  std::string Bind9;  // installed bind9 version; "" when not installed
  std::string Pid;    // pid of named; "" when not running
  std::vector<std::string> Acl;
  bool Enabled = false;
  std::string Forwarders1;
  std::string Forwarders2;
  std::string MaxCacheTtl;  // seconds, decimal text
  std::vector<DnsRecord> StaticRecords;
  bool AdBlockEnabled = false;
  std::vector<AdBlockList> AdBlockLists;
  std::vector<std::string> AdBlockWhitelist;  // trimmed, lower case
  std::string AdBlockLastUpdate;              // local "YYYY-MM-DD HH:MM:SS"
  // Distinct domains the ad-block zone held after the last update, the
  // whitelist applied; 0 while ad-blocking is off.
  int64_t AdBlockTotalCount = 0;
  // What is known of the file, never stored. While File.unreadable names
  // it, nothing is written over the file and named keeps the files it has.
  SettingsFileState File;

  static const RecordFields<DnsConf>& Fields();

  // Loads the file over this record (a missing file is first written from
  // the record as the first start has it) and completes it: bind9 facts, ACL, defaults in
  // memory, the ad-block lists and counts. False only when the file exists
  // but cannot be read (not JSON, not the record's shape, a folder, a
  // dangling link): the record is then left as it was and File.unreadable
  // says why.
  bool Read();
  // Decodes a settings file's content over this record and fills the
  // defaults of empty settings, as Read does (nothing of the host).
  void Decode(const std::string& content);
  // The defaults of the settings a file leaves empty.
  void FillDefaults();
  // Writes the record to its file: done, a conflict naming the file when
  // the file there cannot be read, or could not save (kDnsWhat); a
  // failure is logged. Write says whether it was done.
  Outcome Save() const;
  bool Write() const;
  // Writes `next` and, only once it is stored, makes it this record and
  // commits it; could not save and no change when the write failed; failed
  // (kDnsNotApplied) when the commit failed.
  Outcome Store(DnsConf next);

  // Validates the settings of this bound copy, then writes and commits.
  Outcome Edit();

  Outcome AddRecord(DnsRecord record);
  // Type and value of the first record named exactly `name`.
  Outcome EditRecord(const std::string& name, DnsRecord record);
  // Every record named exactly `name`.
  Outcome DeleteRecord(const std::string& name);

  // Writes the bind9 files whatever the switch says, then reloads or starts
  // named when the switch is on and stops it when it is off. Ok, or the
  // first file that could not be written or the start or stop that failed.
  // While the record's file cannot be read, nothing is touched and the
  // error names the file: named keeps what it serves.
  Result<void> Commit() const;
};

// The settings a settings edit may change; a key the request does not
// carry keeps the value read from the file.
struct DnsSettingsChange {
  std::optional<bool> Enabled;
  std::optional<std::string> Forwarders1;
  std::optional<std::string> Forwarders2;
  std::optional<std::string> MaxCacheTtl;
  std::optional<bool> AdBlockEnabled;

  static const RecordFields<DnsSettingsChange>& Fields();
};

// The live record of the process; touch it only under DnsMutex().
extern DnsConf DNS;
std::mutex& DnsMutex();

// DataDir + "dns/config".
std::string DnsConfFile();

// When `DNS` is enabled: Read and Commit under the DNS mutex, so that the
// access list follows the networks; otherwise nothing. Ok, or the first of
// named's files that could not be written (named keeps the list it had,
// and refuses the queries of a network missing from it).
Result<void> DnsRefreshACL();

// --- What the API calls: each runs under the DNS mutex from its re-read
// of `DNS` to the copy it returns. ---

struct DnsChangeAnswer {
  Outcome outcome;
  DnsConf record;  // `DNS` after the change (re-read); as read when refused
};

// `DNS` re-read.
DnsConf DnsReadLive();
// `DNS` committed as it stands (the load's step after its read).
Result<void> DnsCommitLive();
// Done, or failed: "Saved, but could not apply the DNS settings: why".
Outcome DnsApplied(const Result<void>& committed);
// A fresh record read from the file, `change` applied, Edit; on success the
// live record re-read.
DnsChangeAnswer DnsEditSettings(const DnsSettingsChange& change);
Outcome DnsAddRecord(const DnsRecord& record);
Outcome DnsEditRecord(const std::string& name, const DnsRecord& record);
Outcome DnsDeleteRecord(const std::string& name);

// --- Checks, also used by the tests ---

// The normalised record or the refusal of AddRecord's checks (but for the
// duplicate test); `checkName` false for an edit, whose name is not taken
// from the request.
Outcome NormaliseRecord(DnsRecord& record, bool checkName);

// Validates and normalises the forwarders and the cache limit of `conf`.
Outcome NormaliseSettings(DnsConf& conf);

// The whole of `conf` as the API would have built it: its settings pass an
// edit's checks, and its static records, ad-block lists (the built-in ones
// included) and whitelist pass, one after the other, the checks of their
// adds. Done, or the first refusal, its message led by the list and the
// index of the entry refused ("static_records[3]: ...").
Outcome CheckDnsConf(DnsConf conf);

}  // namespace corvatel
