/*
 * Keeps the DNS server's settings and carries each change through to named. Entry points such as
 * DnsAddRecord take DnsMutex, read the settings file into the shared DNS and call a method, which
 * itself takes no lock. The method checks and normalises the input, and Store saves the new
 * settings before Commit writes the bind9 files and starts, reloads or stops the service. A
 * failure before the save is a refusal; one after it is reported as saved but not applied.
 */
#include "corvatel/dns/dns_conf.h"

#include <algorithm>

#include "base/address.h"
#include "base/files.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/dns/adblock.h"
#include "corvatel/dns/bind9_files.h"
#include "corvatel/dns/dns_acl.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/panel_services.h"

namespace corvatel {

// Shared by the entry points at the end, which touch it only while they hold DnsMutex.
DnsConf DNS;

namespace {

// The Debian service script of bind9 is "named"; a "bind9" script exists
// only as a systemd alias, so "service bind9 ..." fails on a host without
// systemd.
constexpr const char* kNamedService = "named";

constexpr const char* kInvalidForwarder = "Must be a valid IPv4 or IPv6 address";
constexpr const char* kInvalidDomain = "Must be a valid domain (e.g. example.com, host.example.com)";

// The part before the first "/".
std::string BeforeSlash(std::string_view text) { return std::string(text.substr(0, text.find('/'))); }

// IsCidr alone lets 999.1.1.1 through, which named refuses: the whole
// options file or zone would then fail to load. The address must parse.
bool IsIPv4Value(std::string_view text) { return IsCidr(text) && IsIPv4Address(BeforeSlash(text)); }

bool IsForwarder(std::string_view text) { return IsIPv4Value(text) || isIPv6Address(text); }

}  // namespace

namespace {

// The checks of an add of `record` to the records of `conf`, with the
// record normalised.
Outcome CheckNewRecord(const DnsConf& conf, DnsRecord& record) {
  // Normalising comes first so that "Host.Example.com" is found equal to a stored
  // "host.example.com". Name and type together make a duplicate: one name may hold an A and an
  // AAAA record.
  Outcome checked = NormaliseRecord(record, true);
  if (!checked.IsDone()) return checked;
  for (const auto& stored : conf.StaticRecords) {
    if (stored.Name == record.Name && stored.Type == record.Type) {
      return Outcome::Refused("A record with this domain and type already exists", "name");
    }
  }
  return Outcome::Done();
}

}  // namespace

// Not recursive: code that already holds it must not call an entry point such as DnsRefreshACL,
// which would lock it again.
std::mutex& DnsMutex() {
  static std::mutex mu;
  return mu;
}

// The folder's name must end with a slash, as the rest is appended directly.
std::string DnsConfFile() { return Config.DataDir + "dns/config"; }

const RecordFields<DnsRecord>& DnsRecord::Fields() {
  static const RecordFields<DnsRecord> fields = {
      Field("name", &DnsRecord::Name),
      Field("type", &DnsRecord::Type),
      Field("value", &DnsRecord::Value),
  };
  return fields;
}

const RecordFields<AdBlockList>& AdBlockList::Fields() {
  static const RecordFields<AdBlockList> fields = {
      Field("name", &AdBlockList::Name),   Field("url", &AdBlockList::URL),
      Field("enabled", &AdBlockList::Enabled), Field("builtin", &AdBlockList::Builtin),
      Field("count", &AdBlockList::Count),
  };
  return fields;
}

// Bind9, Pid and Acl are in the table although they describe the host: a successful Read replaces
// whatever was stored for them with the present state.
const RecordFields<DnsConf>& DnsConf::Fields() {
  static const RecordFields<DnsConf> fields = {
      Field("bind9", &DnsConf::Bind9),
      Field("pid", &DnsConf::Pid),
      Field("acl", &DnsConf::Acl),
      Field("enabled", &DnsConf::Enabled),
      Field("forwarders_1", &DnsConf::Forwarders1),
      Field("forwarders_2", &DnsConf::Forwarders2),
      Field("max_cache_ttl", &DnsConf::MaxCacheTtl),
      Field("static_records", &DnsConf::StaticRecords),
      Field("adblock_enabled", &DnsConf::AdBlockEnabled),
      Field("adblock_lists", &DnsConf::AdBlockLists),
      Field("adblock_whitelist", &DnsConf::AdBlockWhitelist),
      Field("adblock_last_update", &DnsConf::AdBlockLastUpdate),
      Field("adblock_total_count", &DnsConf::AdBlockTotalCount),
  };
  return fields;
}

// A member that is not set means "leave as it is"; DnsEditSettings copies over just those that
// hold a value.
const RecordFields<DnsSettingsChange>& DnsSettingsChange::Fields() {
  static const RecordFields<DnsSettingsChange> fields = {
      Field("enabled", &DnsSettingsChange::Enabled),
      Field("forwarders_1", &DnsSettingsChange::Forwarders1),
      Field("forwarders_2", &DnsSettingsChange::Forwarders2),
      Field("max_cache_ttl", &DnsSettingsChange::MaxCacheTtl),
      Field("adblock_enabled", &DnsSettingsChange::AdBlockEnabled),
  };
  return fields;
}

// True means the file was read and the host's part (package version, process id, access list) is
// fresh. A missing file is first created with the defaults. On false the host's part is not
// renewed.
bool DnsConf::Read() {
  const SettingsFileRead read = ReadSettingsFile(DnsConfFile(), *this, File, [this] {
    // The first start's record, not what memory holds (perhaps of a folder
    // a restore has just replaced).
    *this = DnsConf{};
    Write();
    LogINFO("Created a new dns configuration");
  });
  if (read.Unreadable()) {
    LogERROR("Error reading dns settings configuration file");
    LogERROR(*File.unreadable + ": the DNS settings are not changed, and named keeps its files");
    return false;
  }
  // Still missing: the defaults above could not be written, and stand.
  if (!read.Read()) {
    LogERROR("Error reading dns settings configuration file");
    return false;
  }
  FillDefaults();
  Bind9 = Host().CheckPackageVersion("bind9");
  Pid = Host().ServicePid(kNamedService);
  Acl = BuildDnsAcl(DnsAclSourcesOfNetworks());
  ensureBuiltinLists(*this);
  adblockCountFromCache(*this);
  return true;
}

void DnsConf::Decode(const std::string& content) {
  (void)DecodeRecordOver(content, *this);
  FillDefaults();
}

// Fills empty values only, so a value the file does set stands here even if NormaliseSettings
// would refuse it.
void DnsConf::FillDefaults() {
  if (Forwarders1.empty()) Forwarders1 = "8.8.8.8";
  if (Forwarders2.empty()) Forwarders2 = "1.1.1.1";
  if (MaxCacheTtl.empty()) MaxCacheTtl = "300";
}

Outcome DnsConf::Save() const {
  Outcome saved = SaveSettingsFile(DnsConfFile(), *this, File, kModePublic, kDnsWhat);
  if (!saved.IsDone()) LogERROR("DNS settings not written: " + saved.message());
  return saved;
}

bool DnsConf::Write() const { return Save().IsDone(); }

// Meant for after a successful save: the settings are on disk by then, so a failed commit must not
// look like a refusal that changed nothing.
Outcome DnsApplied(const Result<void>& committed) {
  if (committed) return Outcome::Done();
  return Outcome::SavedNotApplied(kDnsNotApplied, committed.error().message);
}

// `next` is saved before it replaces this object, so a failed save leaves memory as it was. Commit
// comes last because it works from the members just moved in. Taking `next` by value lets Edit
// pass the object itself.
Outcome DnsConf::Store(DnsConf next) {
  if (Outcome saved = next.Save(); !saved.IsDone()) return saved;
  *this = std::move(next);
  return DnsApplied(Commit());
}

// Checks a whole configuration without storing it. Entries are added one at a time to the empty
// `added`, each checked against those before it, so duplicates within the configuration are found
// as well. The index in a refusal counts from 0: a bad third record reads "static_records[2]: "
// and the message.
Outcome CheckDnsConf(DnsConf conf) {
  if (Outcome checked = NormaliseSettings(conf); !checked.IsDone()) return checked;
  auto refusal = [](const char* list, size_t i, const Outcome& checked) {
    return Outcome::Refused(std::string(list) + "[" + std::to_string(i) + "]: " + checked.message(), checked.field());
  };
  DnsConf added;
  for (size_t i = 0; i < conf.StaticRecords.size(); ++i) {
    // A copy, because the check normalises the record it is given.
    DnsRecord record = conf.StaticRecords[i];
    if (Outcome checked = CheckNewRecord(added, record); !checked.IsDone()) return refusal("static_records", i, checked);
    added.StaticRecords.push_back(std::move(record));
  }
  for (size_t i = 0; i < conf.AdBlockLists.size(); ++i) {
    AdBlockList list = conf.AdBlockLists[i];
    if (Outcome checked = CheckNewAdBlockList(added, list); !checked.IsDone()) return refusal("adblock_lists", i, checked);
    added.AdBlockLists.push_back(std::move(list));
  }
  for (size_t i = 0; i < conf.AdBlockWhitelist.size(); ++i) {
    std::string domain = conf.AdBlockWhitelist[i];
    if (Outcome checked = CheckNewWhitelistDomain(added, domain); !checked.IsDone()) {
      return refusal("adblock_whitelist", i, checked);
    }
    added.AdBlockWhitelist.push_back(std::move(domain));
  }
  return Outcome::Done();
}

// Works in place and stops at the first refusal, by when the first forwarder may already be
// shortened. An empty second forwarder is accepted and left out of named's options.
Outcome NormaliseSettings(DnsConf& conf) {
  if (!IsForwarder(conf.Forwarders1)) return Outcome::Refused(kInvalidForwarder, "forwarders_1");
  conf.Forwarders1 = BeforeSlash(conf.Forwarders1);
  if (!conf.Forwarders2.empty()) {
    if (!IsForwarder(conf.Forwarders2)) return Outcome::Refused(kInvalidForwarder, "forwarders_2");
    conf.Forwarders2 = BeforeSlash(conf.Forwarders2);
  }
  // The value is kept as text and written as it stands into named's options, so nothing but digits
  // may pass.
  if (!IsDigits(conf.MaxCacheTtl) || !DigitsInRange(conf.MaxCacheTtl, 30, 3600)) {
    return Outcome::Refused("Value must be between 30 and 3600", "max_cache_ttl");
  }
  return Outcome::Done();
}

// Normalises this object itself before the save, so the caller should work on a copy it can
// discard, as DnsEditSettings does with `fresh`.
Outcome DnsConf::Edit() {
  Outcome checked = NormaliseSettings(*this);
  if (!checked.IsDone()) return checked;
  return Store(*this);
}

// `checkName` is off for an edit, which finds its record by the stored name and does not change
// it; a record whose name would no longer be accepted can thus still get a new value.
Outcome NormaliseRecord(DnsRecord& record, bool checkName) {
  if (checkName) {
    record.Name = AsciiLower(TrimSpace(record.Name));
    if (record.Name.empty()) return Outcome::Refused("Domain is required", "name");
    if (!IsHostName(record.Name)) return Outcome::Refused(kInvalidDomain, "name");
    // The zone's name takes part of the 255 octets: for "rpz.corvatel", 12 characters long, 255 -
    // 2 - 12 - 1 leaves 240.
    if (const size_t longest = LongestNameIn(kStaticZoneName); record.Name.size() > longest) {
      return Outcome::Refused("Domain is too long: at most " + std::to_string(longest) + " characters", "name");
    }
  }
  record.Type = std::string(TrimSpace(record.Type));
  for (char& c : record.Type) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  record.Value = std::string(TrimSpace(record.Value));
  if (record.Type != "A" && record.Type != "AAAA") return Outcome::Refused("Type must be A or AAAA", "type");
  if (record.Value.empty()) return Outcome::Refused("Value is required", "value");
  if (record.Type == "A") {
    if (!IsIPv4Value(record.Value)) return Outcome::Refused("Must be a valid IPv4 address", "value");
    record.Value = BeforeSlash(record.Value);
  } else if (!isIPv6Address(record.Value)) {
    return Outcome::Refused("Must be a valid IPv6 address", "value");
  }
  return Outcome::Done();
}

Outcome DnsConf::AddRecord(DnsRecord record) {
  if (Outcome checked = CheckNewRecord(*this, record); !checked.IsDone()) return checked;
  // The change is made on a copy, so that this object still matches the file if the save fails.
  DnsConf next = *this;
  next.StaticRecords.push_back(std::move(record));
  return Store(std::move(next));
}

// `name` is compared exactly as stored, without trimming or lower-casing, and the name inside
// `record` is ignored.
Outcome DnsConf::EditRecord(const std::string& name, DnsRecord record) {
  Outcome checked = NormaliseRecord(record, false);
  if (!checked.IsDone()) return checked;
  DnsConf next = *this;
  auto stored = std::find_if(next.StaticRecords.begin(), next.StaticRecords.end(),
                             [&](const DnsRecord& r) { return r.Name == name; });
  if (stored == next.StaticRecords.end()) return Outcome::Refused("Record not found");
  stored->Type = record.Type;
  stored->Value = record.Value;
  return Store(std::move(next));
}

// Removes all records of the name, A and AAAA alike. When none matches, the refusal comes before
// anything is written.
Outcome DnsConf::DeleteRecord(const std::string& name) {
  DnsConf next = *this;
  if (std::erase_if(next.StaticRecords, [&](const DnsRecord& r) { return r.Name == name; }) == 0) {
    return Outcome::Refused("Record not found");
  }
  return Store(std::move(next));
}

// Whether named ran is noted before anything is written: a reload of a
// running server, a start of a stopped one.
Result<void> DnsConf::Commit() const {
  // With an unreadable settings file, memory may not hold the user's settings, and writing it out
  // would replace a configuration that named can still use.
  if (File.unreadable) return Error{*File.unreadable + ": named keeps its files"};
  const bool ran = !Host().ServicePid(kNamedService).empty();
  HostSteps steps;
  // A failed write is noted and the service step still follows. The files are written even when
  // the server is switched off; a disabled server that is not running then needs no further step.
  steps.Note(WriteBind9Config(*this));
  if (Enabled) {
    if (!ran) {
      steps.Note(Host().Service(kNamedService, "start"));
    } else if (auto rndc = Host().Find("rndc")) {
      // named keeps serving what it had when it refuses a file: the change
      // did not take.
      steps.Note(Host().RunStep(*rndc, {"reload"}));
    }
  } else if (ran) {
    // A named that has ended by itself meanwhile is stopped as asked: its
    // init script's complaint about it is no failure.
    Result<void> stopped = Host().Service(kNamedService, "stop");
    if (!Host().ServicePid(kNamedService).empty()) steps.Note(stopped);
  }
  return steps.Answer();
}

// For when the networks have changed: Read rebuilds the access list from them and Commit hands it
// to named. With the server off there is nothing to refresh, as later changes read the networks
// again anyway.
Result<void> DnsRefreshACL() {
  std::lock_guard lock(DnsMutex());
  if (!DNS.Enabled) return Ok();
  DNS.Read();
  return DNS.Commit();
}

// Returns a copy, which the caller can use after the mutex is let go.
DnsConf DnsReadLive() {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return DNS;
}

// Applies what memory holds, without reading the file first.
Result<void> DnsCommitLive() {
  std::lock_guard lock(DnsMutex());
  return DNS.Commit();
}

// The edit runs on `fresh`, so refused values never reach the shared DNS; the answer then carries
// them back as they were asked for. Once the edit is done, DNS is read again from the file just
// saved. The inner function exists to end the lock's scope before the announcement.
DnsChangeAnswer DnsEditSettings(const DnsSettingsChange& change) {
  DnsChangeAnswer answer = [&]() -> DnsChangeAnswer {
    std::lock_guard lock(DnsMutex());
    DnsConf fresh;
    fresh.Read();
    if (change.Enabled) fresh.Enabled = *change.Enabled;
    if (change.Forwarders1) fresh.Forwarders1 = *change.Forwarders1;
    if (change.Forwarders2) fresh.Forwarders2 = *change.Forwarders2;
    if (change.MaxCacheTtl) fresh.MaxCacheTtl = *change.MaxCacheTtl;
    if (change.AdBlockEnabled) fresh.AdBlockEnabled = *change.AdBlockEnabled;
    Outcome outcome = fresh.Edit();
    if (!outcome.IsDone()) return {outcome, fresh};
    DNS.Read();
    return {outcome, DNS};
  }();
  // The firewall reads the switch under the DNS mutex: announced once it
  // is let go.
  if (change.Enabled) PanelServicesChanged();
  return answer;
}

// Reading first matters: the whole record is saved, so a change built on old memory would
// overwrite what the file has gained since.
Outcome DnsAddRecord(const DnsRecord& record) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return DNS.AddRecord(record);
}

Outcome DnsEditRecord(const std::string& name, const DnsRecord& record) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return DNS.EditRecord(name, record);
}

// The read, the change and the commit share one hold of the mutex, so no other entry point can
// save in between and have its change lost.
Outcome DnsDeleteRecord(const std::string& name) {
  std::lock_guard lock(DnsMutex());
  DNS.Read();
  return DNS.DeleteRecord(name);
}

}  // namespace corvatel
