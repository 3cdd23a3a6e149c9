// One-time links: a key that hands one client its profiles once, on a
// public page, without a login.
//
// Owns the page settings `OtlConf` (DataDir + "otl/config", mode 0644) with
// the live record `Otl`, and the open links `OltList` (DataDir +
// "otl/list", mode 0600: each key opens a client's profiles) with the
// process-wide list `OLTs`. Each has its own read-write lock: the settings
// are replaced whole under theirs and copied out under the read lock; every
// change of the link map, and the write of its file, happens under the
// list's write lock, so the file never lags behind the map.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/record_codec.h"

namespace corvatel {

struct Client;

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
  // reads as "1"); false, logged and unchanged when it cannot be opened.
  // With the file missing, takes the defaults and writes them.
  bool Read();
  // Failures are logged, not returned.
  void Write() const;
};

class LiveOtlConf {
 public:
  LiveOtlConf() = default;
  LiveOtlConf(const LiveOtlConf&) = delete;
  LiveOtlConf& operator=(const LiveOtlConf&) = delete;

  OtlConf Get() const;
  // OtlConf::Read on a copy, which then replaces the live record whole.
  void Read();

 private:
  mutable std::shared_mutex mu_;
  OtlConf record_;  // guarded by mu_
};

extern LiveOtlConf Otl;

// One open link.
struct Olt {
  std::string Key;          // 80 lower-case hexadecimal digits
  std::string Account;      // the client's name
  std::string CreatedData;  // local date of creation, "YYYY-MM-DD"
  std::string Lifetime;     // local date the link ends on, "YYYY-MM-DD"

  static const RecordFields<Olt>& Fields();
};

class OltList {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  OltList() = default;
  OltList(const OltList&) = delete;
  OltList& operator=(const OltList&) = delete;

  // The file's document: {"olts": {key: link}}.
  static const RecordFields<OltList>& Fields();

  // Replaces the map with the list file's links. A missing file is written
  // empty; one that cannot be opened is logged and leaves the map empty.
  void Read();
  // Writes the whole map. Failures are logged, not returned.
  void Write();

  // Stores a new link to `clientName`'s profiles, ending Otl's lifetime in
  // days from now (2 days when that is no decimal number), writes the list
  // and answers its key. The client is not looked up: the caller has.
  std::string createOtl(const std::string& clientName);
  std::string CreateForClient(const Client& client);

  // Deletes every link whose end date is today or earlier (compared as
  // text, so a malformed date that sorts before today ends too); writes the
  // list only when one was deleted.
  void CleanupExpired();
  // CleanupExpired once an hour until `stop` is requested.
  void Cleanup(std::stop_token stop);

  // The source of "now" (the system clock unless replaced, e.g. by a test).
  void SetClock(Clock clock);

 private:
  std::chrono::system_clock::time_point Now() const;  // needs mu
  void WriteLocked() const;                           // needs mu

  mutable std::shared_mutex mu;
  std::map<std::string, Olt> Olts;  // by key; guarded by mu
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

}  // namespace corvatel
