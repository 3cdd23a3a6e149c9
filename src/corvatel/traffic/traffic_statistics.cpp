#include "corvatel/traffic/traffic_statistics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdio>

#include "base/files.h"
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
  std::optional<fs::path> file = DayFile(Dir, Account, Date);
  if (!file) return false;
  std::error_code ec;
  if (!fs::is_directory(ClientFolder(Dir, Account), ec)) return false;
  return MakeDirectories(file->parent_path()) && WriteRecordFile(*file, *this, 0644);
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
