#include "corvatel/traffic/traffic_statistics.h"

#include <fcntl.h>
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

fs::path JournalPath() { return fs::path(Config.DataDir) / kDayFileJournal; }

// Makes every write to the file system holding `dir` durable.
void FlushFileSystemOf(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// Overwrites `file` from its first byte on, creating it (mode 0644) when
// missing; the blocks it has stay its own.
bool RewriteInPlace(const fs::path& file, std::string_view content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kModePublic);
  if (fd < 0) return false;
  struct stat before {};
  bool written = ::fstat(fd, &before) == 0;
  // A file made under a umask that takes the read bits away gets them back.
  if (written && (before.st_mode & 07777) != kModePublic) written = ::fchmod(fd, kModePublic) == 0;
  off_t at = 0;
  while (written && static_cast<size_t>(at) < content.size()) {
    const ssize_t n = ::pwrite(fd, content.data() + at, content.size() - at, at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += n;
  }
  // Counts only grow, so the new document is never the shorter one but
  // over a broken file.
  if (written && before.st_size > at) written = ::ftruncate(fd, at) == 0;
  return ::close(fd) == 0 && written;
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
  staged_.push_back({std::move(*file), EncodeRecord(day)});
  return true;
}

size_t DayFileBatch::Commit() {
  if (staged_.empty()) return 0;
  FlushFileSystemOf(Config.DataDir);
  std::string journal;
  for (const Staged& file : staged_) journal.append(file.content).push_back('\n');
  // Without a journal on the disk the files are still written: a crash
  // then may lose this pass, as a record file written in place would.
  (void)WriteFileAtomically(JournalPath(), journal, kModePublic);
  size_t written = 0;
  for (const Staged& file : staged_) written += RewriteInPlace(file.target, file.content) ? 1 : 0;
  staged_.clear();
  return written;
}

void ReplayDayFileJournal() {
  Result<std::string> journal = ReadWholeFile(JournalPath());
  if (!journal) return;
  DayFileBatch batch;
  for (const std::string& line : SplitString(*journal, '\n')) {
    TrafficStatistics day;
    // A line cut short by the crash, or not a record at all, names no file.
    if (line.empty() || !DecodeRecordOver(line, day)) continue;
    day.Dir = "clients";
    (void)batch.Add(day);
  }
  batch.Commit();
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
