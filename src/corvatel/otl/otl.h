// One-time links: a key that hands one client its profiles once, on a
// public page, without a login.
//
// Owns the page settings `OtlConf` (DataDir + "otl/config", mode 0644) with
// the live record `Otl`, and the open links `OltList` (DataDir +
// "otl/list", mode 0600: each key opens a client's profiles) with the
// process-wide list `OLTs`. Each has its own read-write lock: the settings
// are replaced whole under theirs and copied out under the read lock; every
// change of the link map, and the write of its file, happens under the
// list's write lock. A change is written first and made live only once its
// file is on disk, so the file never lags behind the map and a failed write
// changes nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "base/result.h"
#include "base/settings_file.h"

namespace corvatel {

struct Client;

inline constexpr const char* kOtlSettingsNotSaved = "Could not save the one-time link settings";
inline constexpr const char* kOtlListNotSaved = "Could not save the one-time link list";
inline constexpr const char* kOtlNotFound = "One-time link not found";
inline constexpr const char* kOtlClientDisabled = "The client is disabled: enable it before making a one-time link";

// The settings of the public page. Every field is text.
struct OtlConf {
  std::string Lifetime;  // days a new link lives, decimal
  std::string Title;
  std::string Design;  // "1" to "4"
  std::string Css;
  std::string BeforeBody;
  std::string AfterBody;
  std::string NotRelevant;  // shown for a key that opens nothing

  static const RecordFields<OtlConf>& Fields();

  // Lifetime "10", title "VPN Configuration", design "1", no fragments.
  void SetDefault();
  // With the file present, decodes it over this record (an empty design
  // reads as "1"); false, logged and unchanged when it cannot be read (not
  // JSON, empty, not the record's shape, a folder, a link to nothing).
  // With the file missing, takes the defaults and writes them.
  bool Read();
  // Read without the write: a missing file reads as the defaults and stays
  // missing. What a request that only reads uses.
  bool Load();
  // Failures are logged and returned; a file there that cannot be read is
  // not written over.
  Result<void> Write() const;
};

// The page settings an edit would store: a lifetime that is no whole number
// from 1 to 364 becomes "7", an empty title "VPN Configuration", a design
// other than "1" to "4" becomes "1". Texts that do not fit the page (too
// long, or holding control characters other than line breaks and tabs in
// the fragments) are refused with the key they are about.
Outcome NormaliseOtlConf(OtlConf& candidate);

class LiveOtlConf {
 public:
  LiveOtlConf() = default;
  LiveOtlConf(const LiveOtlConf&) = delete;
  LiveOtlConf& operator=(const LiveOtlConf&) = delete;

  OtlConf Get() const;
  // OtlConf::Read on a copy, which then replaces the live record whole.
  void Read();
  // The same with OtlConf::Load: nothing is written.
  void Refresh();
  // NormaliseOtlConf, then the candidate is written and becomes the live
  // record. Refused, not written (kOtlSettingsNotSaved), or a conflict
  // naming the file when it could not be read at the last read: the live
  // record stays as it was.
  Outcome Edit(OtlConf candidate);
  // The defaults are written and become the live record; refused as Edit
  // is (nothing changed).
  Outcome CommitSetDefault();

 private:
  // The file read over a copy, which replaces the record; a missing file
  // written with the defaults when `writeMissing`.
  void ReadWith(bool writeMissing);
  // Writes `record` and makes it live. Needs update_mu_.
  Outcome StoreLocked(OtlConf record);

  // Serialises the writers, so that the file and the live record change in
  // the same order. Lock order: update_mu_, then mu_.
  std::mutex update_mu_;
  mutable std::shared_mutex mu_;
  OtlConf record_;  // guarded by mu_
  // What is known of the file; while file_.unreadable names it, nothing
  // writes it. Guarded by mu_.
  SettingsFileState file_;
};

extern LiveOtlConf Otl;

// One open link, as the API lists it.
struct Olt {
  std::string Key;          // 80 lower-case hexadecimal digits
  std::string Account;      // the client's name
  std::string CreatedData;  // local date of creation, "YYYY-MM-DD"
  std::string Lifetime;     // local date the link ends on, "YYYY-MM-DD"

  static const RecordFields<Olt>& Fields();
};

// One open link as the list file holds it.
struct OltRecord : Olt {
  // OtlClientIdentity of the client the link was made for; the API's list
  // leaves it out. A link without one (made before links were bound to
  // their client) opens nothing.
  std::string ClientIdentity;

  static const RecordFields<OltRecord>& Fields();
};

// What makes a client the one a link was made for, rather than a later
// client that took the same name: a digest over its name, network, user
// name, password and WireGuard public key. A client deleted and made again
// under its name gets a new password and new keys, so it never matches; a
// changed password or new keys end the client's links too, since the link
// would no longer hand out what it was made to hand out.
std::string OtlClientIdentity(const Client& client);

class OltList;

// How making a link ended, with the link's key.
struct NewOtl {
  Outcome outcome;
  std::string key;  // empty unless done
};

// A link held back for one viewer of the public page while its page is
// being delivered: no other viewer gets it meanwhile. Spend() ends the
// link for good; a claim dropped unspent (the page did not reach its
// viewer whole) gives the link back. Not copyable; may be destroyed on any
// thread.
class OltClaim {
 public:
  OltClaim(OltList& list, OltRecord link) : list_(list), link_(std::move(link)) {}
  ~OltClaim();
  OltClaim(const OltClaim&) = delete;
  OltClaim& operator=(const OltClaim&) = delete;

  const OltRecord& link() const { return link_; }
  void Spend();

 private:
  OltList& list_;
  OltRecord link_;
  bool spent_ = false;
};

class OltList {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  OltList() = default;
  OltList(const OltList&) = delete;
  OltList& operator=(const OltList&) = delete;

  // Replaces the map with the list file's links. A missing file is written
  // empty. One that cannot be read (OltListFileProblem) is logged and kept
  // as it is, and leaves the map empty: none of its links opens (it could
  // not be marked used), and every change of the list answers a conflict
  // naming the file until it is mended and read again.
  void Read();
  // Writes the whole map. Failures are logged and returned.
  Result<void> Write();

  // Stores a new link to the profiles of the client `clientName` whose
  // OtlClientIdentity is `clientIdentity`, ending Otl's lifetime in days
  // from now (2 days when that is no decimal number), and answers its key;
  // an error (kOtlListNotSaved, or the unreadable file named; no link made)
  // when the list could not be written. The client is not looked up: the
  // caller has.
  Result<std::string> createOtl(const std::string& clientName, const std::string& clientIdentity);
  // createOtl for a client that exists; refused (kOtlClientDisabled) for a
  // disabled client, whose links open nothing; could not save
  // (kOtlListNotSaved) when the list could not be written; a conflict
  // naming the file while it cannot be read.
  NewOtl CreateForClient(const Client& client);
  // Deletes every link made for the client `clientName`, and writes the
  // list when one was deleted. The links leave the list even when the file
  // cannot be written (logged): the client is gone and they must not open
  // again; one that comes back from the file at the next start is bound to
  // the deleted client's identity and still opens nothing.
  void DeleteClientLinks(const std::string& clientName);

  // A copy of every link by key, ended ones the sweep has not reached yet
  // included, without their client identities. Without `full_keys` each
  // key (the map's and the record's) is cut to its first 16 digits and
  // "...": enough to tell links apart, not to open one.
  std::map<std::string, Olt> List(bool full_keys) const;
  // Deletes the link `key` and writes the list: done, not found
  // (kOtlNotFound), kOtlListNotSaved (the link stays), or a conflict naming
  // the file while it cannot be read.
  Outcome Delete(const std::string& key);

  // Holds the link `key` back for one viewer: nothing when there is no such
  // link, its end date has come (the sweep may not have run yet), or
  // another viewer holds it.
  std::unique_ptr<OltClaim> Claim(const std::string& key);

  // Deletes every link whose end date is today or earlier (compared as
  // text, so a malformed date that sorts before today ends too); writes the
  // list only when one was deleted.
  void CleanupExpired();
  // CleanupExpired once an hour until `stop` is requested.
  void Cleanup(std::stop_token stop);

  // Runs `replace`, which copies the live list file into a new folder and
  // swaps that folder in (a restore, which keeps the live list), with every
  // change of the list held off: no link made or spent meanwhile is lost,
  // and none fails for a folder moved under it. Answers `replace`'s result.
  Result<void> WhileFilesReplaced(const std::function<Result<void>()>& replace);

  // The source of "now" (the system clock unless replaced, e.g. by a test).
  void SetClock(Clock clock);

 private:
  friend class OltClaim;
  // The claim's link is deleted and the list written; a link already gone
  // (deleted meanwhile) is left so.
  void Spend(const std::string& key);
  void Release(const std::string& key);

  std::chrono::system_clock::time_point NowLocked() const;  // needs mu
  std::string TodayLocked() const;                          // needs mu
  // Nothing is written while the file cannot be read. Needs mu.
  Result<void> WriteLocked(const std::map<std::string, OltRecord>& olts) const;
  // Writes `changed` and only then makes it the list: done, or, with the
  // list as it was, a conflict naming the unreadable file or could not
  // save (kOtlListNotSaved). Needs mu.
  Outcome CommitLocked(std::map<std::string, OltRecord> changed);
  NewOtl MakeLink(const std::string& clientName, const std::string& clientIdentity);

  mutable std::shared_mutex mu;
  std::map<std::string, OltRecord> Olts;  // by key; guarded by mu
  std::set<std::string> claimed_;   // keys held by a viewer; guarded by mu
  // Why the file could not be read at the last Read, naming it; guarded by mu.
  std::optional<std::string> unreadable_;
  Clock clock_;                     // guarded by mu
};

extern OltList OLTs;

// 40 bytes of the secure random source as 80 lower-case hexadecimal digits.
// Throws std::runtime_error when the random source fails rather than hand
// out a guessable key.
std::string KeyGenerator();

// DataDir + "otl/config" and DataDir + "otl/list".
std::string OtlConfFile();
std::string OltListFile();

// Why the list file cannot be read, naming it: not a JSON object, or one
// without an object of links under "olts"; nullopt when it is absent or
// can be read. A link damaged on its own costs only itself (Read).
std::optional<std::string> OltListFileProblem();

}  // namespace corvatel
