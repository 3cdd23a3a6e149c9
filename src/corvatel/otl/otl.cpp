#include "corvatel/otl/otl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "base/address.h"
#include "base/calendar.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/record_io.h"
#include "base/record_reading.h"
#include "base/task_group.h"
#include "base/validators.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"

namespace corvatel {

LiveOtlConf Otl;
OltList OLTs;

namespace {

const std::string kDefaultDesign = "1";
const std::string kDefaultTitle = "VPN Configuration";
const std::string kEditLifetime = "7";
constexpr size_t kKeyBytes = 40;
// What a reader without the right to change links sees of a key.
constexpr size_t kShownKeyDigits = 16;
// Links made while the lifetime setting holds no number.
constexpr int64_t kFallbackLifetimeDays = 2;
// A lifetime no calendar reaches is cut to this many days rather than
// overflow the date arithmetic.
constexpr int64_t kMaxLifetimeDays = 1000000000;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr std::chrono::hours kSweepPeriod{1};

// The title stands in the page's <title> and heading; the fragments are
// whole style sheets and HTML blocks, but each travels inside every view.
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxFragment = 64 * 1024;

// Line breaks and tabs belong in a style sheet or an HTML block; other
// control characters belong in neither.
bool HasControlOutsideLayout(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return (byte < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') || byte == 0x7f;
  });
}

// The settings file over `conf` when it is a record of its kind, the
// defaults when it is missing (written when `writeMissing`). Any other file
// leaves `conf` as it was, is named by `state` and logged.
SettingsFileRead ReadSettings(OtlConf& conf, SettingsFileState& state, bool writeMissing) {
  const SettingsFileRead read = ReadSettingsFile(OtlConfFile(), conf, state, [&conf, writeMissing] {
    conf.SetDefault();
    if (writeMissing) (void)conf.Write();
  });
  if (read.Unreadable()) {
    LogERROR("Error reading OTL settings configuration file");
    LogERROR(*state.unreadable + ": the one-time link settings are not changed");
  } else if (conf.Design.empty()) {
    conf.Design = kDefaultDesign;
  }
  return read;
}

// The list file as a whole; links are looked at one by one by Read.
std::optional<std::string> OltListShapeProblem(const std::string& file, const Json& document) {
  for (const auto& [member, links] : document.items()) {
    if (!EqualFoldAscii(member, "olts")) continue;
    if (links.is_object() || links.is_null()) return std::nullopt;
    return file + ": holds a value of the wrong type in \"" + member + "\"";
  }
  return file + ": holds none of the record's keys";
}

}  // namespace

std::string OtlConfFile() { return Config.DataDir + "otl/config"; }

std::string OltListFile() { return Config.DataDir + "otl/list"; }

// --- The page settings ---

const RecordFields<OtlConf>& OtlConf::Fields() {
  static const RecordFields<OtlConf> fields = {
      Field("lifetime", &OtlConf::Lifetime),
      Field("title", &OtlConf::Title),
      Field("design", &OtlConf::Design),
      Field("css", &OtlConf::Css),
      Field("before_body", &OtlConf::BeforeBody),
      Field("after_body", &OtlConf::AfterBody),
      Field("not_relevant", &OtlConf::NotRelevant),
  };
  return fields;
}

void OtlConf::SetDefault() {
  *this = OtlConf{"10", kDefaultTitle, kDefaultDesign, "", "", "", ""};
}

bool OtlConf::Read() {
  SettingsFileState state;
  return !ReadSettings(*this, state, true).Unreadable();
}

bool OtlConf::Load() {
  SettingsFileState state;
  return !ReadSettings(*this, state, false).Unreadable();
}

Result<void> OtlConf::Write() const {
  auto written = WriteRecordFileOverReadable(OtlConfFile(), *this, kModePublic);
  if (!written) LogERROR("OTL settings not written: " + written.error().message);
  return written;
}

Outcome NormaliseOtlConf(OtlConf& candidate) {
  if (!DecimalInRange(candidate.Lifetime, 1, 364)) candidate.Lifetime = kEditLifetime;
  if (candidate.Title.empty()) candidate.Title = kDefaultTitle;
  if (candidate.Design != "1" && candidate.Design != "2" && candidate.Design != "3" && candidate.Design != "4") {
    candidate.Design = kDefaultDesign;
  }
  if (candidate.Title.size() > kMaxTitle || HasControlCharacter(candidate.Title)) {
    return Outcome::Refused("Invalid title", "title");
  }
  const std::pair<const std::string*, const char*> fragments[] = {
      {&candidate.Css, "css"},
      {&candidate.BeforeBody, "before_body"},
      {&candidate.AfterBody, "after_body"},
      {&candidate.NotRelevant, "not_relevant"},
  };
  for (const auto& [text, key] : fragments) {
    if (text->size() > kMaxFragment || HasControlOutsideLayout(*text)) {
      return Outcome::Refused("Invalid " + std::string(key) + " (at most 64 KiB of text)", key);
    }
  }
  return Outcome::Done();
}

OtlConf LiveOtlConf::Get() const {
  std::shared_lock lock(mu_);
  return record_;
}

void LiveOtlConf::Read() { ReadWith(true); }

void LiveOtlConf::Refresh() { ReadWith(false); }

// The file is read on a copy, outside the lock: readers keep the old
// record meanwhile and never see a half-decoded one.
void LiveOtlConf::ReadWith(bool writeMissing) {
  std::lock_guard update(update_mu_);
  OtlConf copy = Get();
  SettingsFileState file;
  {
    std::shared_lock lock(mu_);
    file = file_;
  }
  (void)ReadSettings(copy, file, writeMissing);
  std::unique_lock lock(mu_);
  record_ = std::move(copy);
  file_ = std::move(file);
}

Outcome LiveOtlConf::Edit(OtlConf candidate) {
  if (Outcome checked = NormaliseOtlConf(candidate); !checked.IsDone()) return checked;
  std::lock_guard update(update_mu_);
  return StoreLocked(std::move(candidate));
}

Outcome LiveOtlConf::CommitSetDefault() {
  OtlConf defaults;
  defaults.SetDefault();
  std::lock_guard update(update_mu_);
  return StoreLocked(std::move(defaults));
}

// A file replaced since its last read (by a folder, say) is not written
// either; it is named once a read has found it.
Outcome LiveOtlConf::StoreLocked(OtlConf record) {
  {
    std::shared_lock lock(mu_);
    if (file_.unreadable) return KeptUnreadable(*file_.unreadable);
  }
  if (!record.Write()) return WriteFailed<OtlConf>(OtlConfFile(), kOtlSettingsNotSaved);
  std::unique_lock lock(mu_);
  record_ = std::move(record);
  return Outcome::Done();
}

// --- The links ---

const RecordFields<Olt>& Olt::Fields() {
  static const RecordFields<Olt> fields = {
      Field("corvatel/src/key", &Olt::Key),
      Field("account", &Olt::Account),
      Field("created_data", &Olt::CreatedData),
      Field("lifetime", &Olt::Lifetime),
  };
  return fields;
}

// The members of Olt are named through OltRecord (Field's explicit types),
// in the same order and under the same keys.
const RecordFields<OltRecord>& OltRecord::Fields() {
  using R = OltRecord;
  static const RecordFields<R> fields = {
      Field<R, std::string>("corvatel/src/key", &R::Key),
      Field<R, std::string>("account", &R::Account),
      Field<R, std::string>("created_data", &R::CreatedData),
      Field<R, std::string>("lifetime", &R::Lifetime),
      Field<R, std::string>("client_identity", &R::ClientIdentity, kOmitEmpty),
  };
  return fields;
}

// Each part is written with its length, so no two different clients give
// the same text to digest.
std::string OtlClientIdentity(const Client& client) {
  const std::string parts[] = {
      client.Name.Text(),
      client.NetworkName.Text(),
      client.Username,
      client.Password,
      client.WireGuard ? client.WireGuard->PublicKey : "",
  };
  std::string text;
  for (const std::string& part : parts) text += std::to_string(part.size()) + ":" + part + ";";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return LowerHex(digest, size);
}

OltClaim::~OltClaim() {
  if (!spent_) list_.Release(link_.Key);
}

void OltClaim::Spend() {
  if (spent_) return;
  spent_ = true;
  list_.Spend(link_.Key);
}

std::optional<std::string> OltListFileProblem() {
  const std::string file = OltListFile();
  const RecordDocumentRead read = ReadRecordDocument(file);
  if (read.file.Unreadable()) return read.file.problem;
  if (read.file.Absent()) return std::nullopt;
  return OltListShapeProblem(file, read.document);
}

// Link by link: one damaged entry must not cost the others, which the next
// write of the list would otherwise drop from the file for good. A list
// that cannot be read as a whole opens no link, since none could be marked
// used, and is never written over: its links come back once it is mended.
void OltList::Read() {
  std::unique_lock lock(mu);
  Olts.clear();
  claimed_.clear();
  unreadable_.reset();
  const std::string file = OltListFile();
  const RecordDocumentRead read = ReadRecordDocument(file);
  if (read.file.Absent()) {
    (void)WriteLocked(Olts);
    return;
  }
  unreadable_ = read.file.Unreadable() ? read.file.problem : OltListShapeProblem(file, read.document);
  if (unreadable_) {
    LogERROR("Error reading OTLs file");
    LogERROR(*unreadable_ + ": no one-time link opens or is made until it is mended");
    return;
  }
  for (const auto& [member, links] : read.document.items()) {
    if (!EqualFoldAscii(member, "olts") || !links.is_object()) continue;
    for (const auto& [key, entry] : links.items()) {
      if (!entry.is_object()) continue;
      OltRecord link;
      (void)JsonCodec<OltRecord>::Decode(entry, link);
      Olts[key] = std::move(link);
    }
  }
}

Result<void> OltList::Write() {
  std::unique_lock lock(mu);
  return WriteLocked(Olts);
}

Result<void> OltList::WriteLocked(const std::map<std::string, OltRecord>& olts) const {
  if (unreadable_) return Error{KeptUnreadable(*unreadable_).message()};
  // Replaced since the last read: not written over either.
  if (auto problem = OltListFileProblem()) {
    LogERROR("OTL list not written: " + *problem);
    return Error{*problem};
  }
  Json document = Json::object();
  document["olts"] = JsonCodec<std::map<std::string, OltRecord>>::Encode(olts);
  auto written = WriteFileAtomically(OltListFile(), DumpJson(document), kModeSecret);
  if (!written) LogERROR("OTL list not written: " + written.error().message);
  return written;
}

Result<void> OltList::WhileFilesReplaced(const std::function<Result<void>()>& replace) {
  std::unique_lock lock(mu);
  return replace();
}

Outcome OltList::CommitLocked(std::map<std::string, OltRecord> changed) {
  if (unreadable_) return KeptUnreadable(*unreadable_);
  if (!WriteLocked(changed)) {
    // Damaged since the last read: named as a read names it.
    if (auto problem = OltListFileProblem()) return KeptUnreadable(*problem);
    return Outcome::CouldNotSave(kOtlListNotSaved);
  }
  Olts = std::move(changed);
  return Outcome::Done();
}

Result<std::string> OltList::createOtl(const std::string& clientName, const std::string& clientIdentity) {
  NewOtl made = MakeLink(clientName, clientIdentity);
  if (!made.outcome.IsDone()) return Error{made.outcome.message()};
  return std::move(made.key);
}

NewOtl OltList::MakeLink(const std::string& clientName, const std::string& clientIdentity) {
  const int64_t days = ParseDecimal(Otl.Get().Lifetime).value_or(kFallbackLifetimeDays);
  OltRecord link;
  link.Key = KeyGenerator();
  link.Account = clientName;
  link.ClientIdentity = clientIdentity;
  std::unique_lock lock(mu);
  const std::time_t now = std::chrono::system_clock::to_time_t(NowLocked());
  link.CreatedData = LocalDate(now);
  link.Lifetime =
      LocalDate(now + std::clamp(days, -kMaxLifetimeDays, kMaxLifetimeDays) * kSecondsPerDay);
  std::map<std::string, OltRecord> changed = Olts;
  changed[link.Key] = link;
  if (Outcome committed = CommitLocked(std::move(changed)); !committed.IsDone()) return {committed, ""};
  return {Outcome::Done(), link.Key};
}

NewOtl OltList::CreateForClient(const Client& client) {
  if (client.Status.IsDisabled()) return {Outcome::Refused(kOtlClientDisabled, "status"), ""};
  return MakeLink(client.Name.Text(), OtlClientIdentity(client));
}

void OltList::DeleteClientLinks(const std::string& clientName) {
  std::unique_lock lock(mu);
  const size_t deleted = std::erase_if(Olts, [&](const auto& entry) { return entry.second.Account == clientName; });
  if (deleted > 0) (void)WriteLocked(Olts);
}

std::map<std::string, Olt> OltList::List(bool full_keys) const {
  std::shared_lock lock(mu);
  std::map<std::string, Olt> shown;
  for (const auto& entry : Olts) {
    Olt link = entry.second;
    if (!full_keys) link.Key = link.Key.substr(0, kShownKeyDigits) + "...";
    shown[link.Key] = std::move(link);
  }
  return shown;
}

// While the file cannot be read the key may well be in it: the answer is
// the conflict, not "not found".
Outcome OltList::Delete(const std::string& key) {
  std::unique_lock lock(mu);
  if (unreadable_) return KeptUnreadable(*unreadable_);
  if (!Olts.contains(key)) return Outcome::NotFound(kOtlNotFound);
  std::map<std::string, OltRecord> changed = Olts;
  changed.erase(key);
  return CommitLocked(std::move(changed));
}

std::unique_ptr<OltClaim> OltList::Claim(const std::string& key) {
  std::unique_lock lock(mu);
  auto found = Olts.find(key);
  if (found == Olts.end() || claimed_.contains(key) || found->second.Lifetime <= TodayLocked()) return nullptr;
  claimed_.insert(key);
  return std::make_unique<OltClaim>(*this, found->second);
}

// The page has reached its viewer: the link must never open again, so it
// leaves the map even when the list cannot be written (it would come back
// only from the file, at the next start).
void OltList::Spend(const std::string& key) {
  std::unique_lock lock(mu);
  claimed_.erase(key);
  if (Olts.erase(key) == 0) return;
  (void)WriteLocked(Olts);
}

void OltList::Release(const std::string& key) {
  std::unique_lock lock(mu);
  claimed_.erase(key);
}

void OltList::CleanupExpired() {
  std::unique_lock lock(mu);
  const std::string today = TodayLocked();
  std::map<std::string, OltRecord> changed = Olts;
  const size_t deleted = std::erase_if(changed, [&](const auto& entry) { return entry.second.Lifetime <= today; });
  if (deleted > 0) (void)CommitLocked(std::move(changed));
}

// The load-and-commit has swept already; the first sweep here comes an
// hour after start.
void OltList::Cleanup(std::stop_token stop) {
  while (SleepUnlessStopped(stop, kSweepPeriod)) CleanupExpired();
}

void OltList::SetClock(Clock clock) {
  std::unique_lock lock(mu);
  clock_ = std::move(clock);
}

std::chrono::system_clock::time_point OltList::NowLocked() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string OltList::TodayLocked() const { return LocalDate(std::chrono::system_clock::to_time_t(NowLocked())); }

std::string KeyGenerator() {
  return RandomLowerHex(kKeyBytes);
}

}  // namespace corvatel
