#include "corvatel/otl/otl.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/address.h"
#include "base/calendar.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/networks/clients.h"

namespace corvatel {

LiveOtlConf Otl;
OltList OLTs;

namespace {

const std::string kDefaultDesign = "1";
constexpr size_t kKeyBytes = 40;
// Links made while the lifetime setting holds no number.
constexpr int64_t kFallbackLifetimeDays = 2;
// A lifetime no calendar reaches is cut to this many days rather than
// overflow the date arithmetic.
constexpr int64_t kMaxLifetimeDays = 1000000000;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr std::chrono::hours kSweepPeriod{1};

}  // namespace

std::string OtlConfFile() { return Config.DataDir + "otl/config"; }

std::string OltListFile() { return Config.DataDir + "otl/list"; }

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
  *this = OtlConf{"10", "VPN Configuration", kDefaultDesign, "", "", "", ""};
}

bool OtlConf::Read() {
  const std::string file = OtlConfFile();
  if (!FileExists(file)) {
    SetDefault();
    Write();
    return true;
  }
  if (!ReadRecordFile(file, *this)) {
    LogERROR("Error reading OTL settings configuration file");
    return false;
  }
  if (Design.empty()) Design = kDefaultDesign;
  return true;
}

void OtlConf::Write() const {
  if (auto written = WriteRecordFile(OtlConfFile(), *this, kModePublic); !written) {
    LogERROR("OTL settings not written: " + written.error().message);
  }
}

OtlConf LiveOtlConf::Get() const {
  std::shared_lock lock(mu_);
  return record_;
}

// The file is read on a copy, outside the lock: readers keep the old
// record meanwhile and never see a half-decoded one.
void LiveOtlConf::Read() {
  OtlConf copy = Get();
  copy.Read();
  std::unique_lock lock(mu_);
  record_ = std::move(copy);
}

const RecordFields<Olt>& Olt::Fields() {
  static const RecordFields<Olt> fields = {
      Field("corvatel/src/key", &Olt::Key),
      Field("account", &Olt::Account),
      Field("created_data", &Olt::CreatedData),
      Field("lifetime", &Olt::Lifetime),
  };
  return fields;
}

const RecordFields<OltList>& OltList::Fields() {
  static const RecordFields<OltList> fields = {Field("olts", &OltList::Olts)};
  return fields;
}

// Link by link: one damaged entry must not cost the others, which the next
// write of the list would otherwise drop from the file for good.
void OltList::Read() {
  std::unique_lock lock(mu);
  Olts.clear();
  const std::string file = OltListFile();
  if (!FileExists(file)) {
    WriteLocked();
    return;
  }
  auto text = ReadWholeFile(file);
  if (!text) {
    LogERROR("Error reading OTLs file");
    return;
  }
  const Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return;
  for (const auto& [member, links] : document.items()) {
    if (!EqualFoldAscii(member, "olts") || !links.is_object()) continue;
    for (const auto& [key, entry] : links.items()) {
      if (!entry.is_object()) continue;
      Olt link;
      (void)JsonCodec<Olt>::Decode(entry, link);
      Olts[key] = std::move(link);
    }
  }
}

void OltList::Write() {
  std::unique_lock lock(mu);
  WriteLocked();
}

void OltList::WriteLocked() const {
  if (auto written = WriteRecordFile(OltListFile(), *this, kModeSecret); !written) {
    LogERROR("OTL list not written: " + written.error().message);
  }
}

std::string OltList::createOtl(const std::string& clientName) {
  const int64_t days = ParseDecimal(Otl.Get().Lifetime).value_or(kFallbackLifetimeDays);
  Olt link;
  link.Key = KeyGenerator();
  link.Account = clientName;
  std::unique_lock lock(mu);
  const std::time_t now = std::chrono::system_clock::to_time_t(Now());
  link.CreatedData = LocalDate(now);
  link.Lifetime =
      LocalDate(now + std::clamp(days, -kMaxLifetimeDays, kMaxLifetimeDays) * kSecondsPerDay);
  Olts[link.Key] = link;
  WriteLocked();
  return link.Key;
}

std::string OltList::CreateForClient(const Client& client) { return createOtl(client.Name); }

void OltList::CleanupExpired() {
  std::unique_lock lock(mu);
  const std::string today = LocalDate(std::chrono::system_clock::to_time_t(Now()));
  const size_t deleted =
      std::erase_if(Olts, [&](const auto& entry) { return entry.second.Lifetime <= today; });
  if (deleted > 0) WriteLocked();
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

std::chrono::system_clock::time_point OltList::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string KeyGenerator() {
  return RandomLowerHex(kKeyBytes);
}

}  // namespace corvatel
