#include "corvatel/traffic/traffic_statistics.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdio>

#include "base/files.h"
#include "base/record_file.h"
#include "base/record_io.h"
#include "base/strings.h"
#include "config/config.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

// The first year the counters were kept in this layout; earlier years have
// no files and are not walked.
constexpr int64_t kFirstStatisticsYear = 2022;

// One path component: the account names a folder of its own and must not
// step out of the data directory.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

fs::path ClientFolder(const std::string& dir, const std::string& account) {
  return fs::path(Config.DataDir) / (dir.empty() ? "clients" : dir) / account;
}

fs::path StatisticsDirectory(const std::string& dir, const std::string& account) {
  return ClientFolder(dir, account) / "statistics";
}

// DataDir/<dir>/<account>/statistics/YYYY/MM/DD.traffic, or nullopt when the
// account or a part of the date would not stay one path component.
std::optional<fs::path> DayFile(const std::string& dir, const std::string& account, const std::string& date) {
  if (!IsPlainName(account)) return std::nullopt;
  std::vector<std::string> parts = SplitString(date, '-');
  if (parts.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (!IsPlainName(parts[i])) return std::nullopt;
  }
  return StatisticsDirectory(dir, account) / parts[0] / parts[1] / (parts[2] + ".traffic");
}

// A folder name made of decimal digits only, as the collector writes years
// and months.
std::optional<int64_t> DecimalFolderName(const std::string& name) {
  if (!IsDigits(name)) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

std::vector<std::string> SubdirectoryNames(const fs::path& dir) {
  std::vector<std::string> names;
  Result<std::vector<std::string>> entries = ListDirectory(dir);
  if (!entries) return names;
  for (const std::string& name : *entries) {
    std::error_code ec;
    if (fs::is_directory(dir / name, ec)) names.push_back(name);
  }
  return names;
}

}  // namespace

const RecordFields<TrafficStatistics>& TrafficStatistics::Fields() {
  static const RecordFields<TrafficStatistics> fields = {
      Field("account", &TrafficStatistics::Account),
      Field("date", &TrafficStatistics::Date),
      Field("traffic_download", &TrafficStatistics::TrafficDownload),
      Field("traffic_upload", &TrafficStatistics::TrafficUpload),
  };
  return fields;
}

bool TrafficStatistics::Read() {
  std::optional<fs::path> file = DayFile(Dir, Account, Date);
  // A document that is not JSON changes nothing, so a broken file reads as
  // a day without traffic.
  return file && ReadRecordFile(*file, *this);
}

bool TrafficStatistics::Write() const {
  DayFileBatch batch;
  return batch.Add(*this) && batch.Commit() == 1;
}

bool DayFileBatch::Add(const TrafficStatistics& day) {
  std::optional<fs::path> file = DayFile(day.Dir, day.Account, day.Date);
  if (!file) return false;
  std::error_code ec;
  if (!fs::is_directory(ClientFolder(day.Dir, day.Account), ec)) return false;
  // The month's folder exists but on the first pass of a month: one look
  // instead of a mkdir of every folder from the root down.
  if (!fs::is_directory(file->parent_path(), ec) && !MakeDirectories(file->parent_path())) return false;
  std::string temporary = (file->parent_path() / ("." + file->filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string content = EncodeRecord(day);
  std::string_view left = content;
  bool written = ::fchmod(fd, kModePublic) == 0;
  while (written && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) left.remove_prefix(static_cast<size_t>(n));
  }
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(temporary.c_str());
    return false;
  }
  staged_.push_back({temporary, *file});
  return true;
}

size_t DayFileBatch::Commit() {
  if (staged_.empty()) return 0;
  // One flush of the whole file system holding the data folder: every
  // temporary file's bytes are on the disk before any name points at them.
  const int fd = ::open(staged_.front().target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0) ::close(fd);
  size_t replaced = 0;
  for (const Staged& file : staged_) {
    if (flushed && ::rename(file.temporary.c_str(), file.target.c_str()) == 0) {
      ++replaced;
    } else {
      ::unlink(file.temporary.c_str());
    }
  }
  staged_.clear();
  return replaced;
}

DayFileBatch::~DayFileBatch() {
  for (const Staged& file : staged_) ::unlink(file.temporary.c_str());
}

void TrafficStatisticsPeriod::GetStatistics() {
  Statistics.clear();
  if (Year < kFirstStatisticsYear || Month < 1 || Month > 12 || Year > 9999) return;
  using namespace std::chrono;
  const year_month_day_last last{year{static_cast<int>(Year)},
                                 month_day_last{month{static_cast<unsigned>(Month)}}};
  const unsigned days = static_cast<unsigned>(last.day());
  Statistics.reserve(days);
  for (unsigned day = 1; day <= days; ++day) {
    TrafficStatistics stats;
    stats.Account = Account;
    stats.Dir = Dir;
    char date[32];
    std::snprintf(date, sizeof date, "%04lld-%02lld-%02u", static_cast<long long>(Year),
                  static_cast<long long>(Month), day);
    stats.Date = date;
    stats.Read();
    Statistics.push_back(std::move(stats));
  }
}

const RecordFields<TrafficAvailablePeriod>& TrafficAvailablePeriod::Fields() {
  static const RecordFields<TrafficAvailablePeriod> fields = {
      Field("year", &TrafficAvailablePeriod::Year),
      Field("months", &TrafficAvailablePeriod::Months),
  };
  return fields;
}

std::vector<TrafficAvailablePeriod> GetAvailablePeriods(const std::string& clientName) {
  std::vector<TrafficAvailablePeriod> periods;
  if (!IsPlainName(clientName)) return periods;
  const fs::path statistics = StatisticsDirectory("clients", clientName);
  std::vector<std::string> years = SubdirectoryNames(statistics);
  std::sort(years.rbegin(), years.rend());
  for (const std::string& yearName : years) {
    std::optional<int64_t> year = DecimalFolderName(yearName);
    if (!year) continue;
    TrafficAvailablePeriod period{.Year = *year, .Months = {}};
    for (const std::string& monthName : SubdirectoryNames(statistics / yearName)) {
      std::optional<int64_t> month = DecimalFolderName(monthName);
      if (month && *month >= 1 && *month <= 12) period.Months.push_back(*month);
    }
    std::sort(period.Months.begin(), period.Months.end());
    if (!period.Months.empty()) periods.push_back(std::move(period));
  }
  return periods;
}

}  // namespace corvatel
