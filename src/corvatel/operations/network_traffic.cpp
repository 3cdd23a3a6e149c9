/*
 * Each network-wide answer is made in two stages: the records of every client in the given network
 * are gathered into one flat list, then a merge step folds that list by date or by year. The merge
 * steps work on their arguments alone and need no files. Their ordering comes from the keys of a
 * std::map, so nothing is sorted separately.
 */
#include "corvatel/operations/network_traffic.h"

#include <functional>
#include <map>
#include <set>

namespace corvatel {

const RecordFields<DayTraffic>& DayTraffic::Fields() {
  static const RecordFields<DayTraffic> fields = {
      Field("date", &DayTraffic::Date),
      Field("traffic_download", &DayTraffic::TrafficDownload),
      Field("traffic_upload", &DayTraffic::TrafficUpload),
  };
  return fields;
}

std::vector<DayTraffic> NetworkTrafficByDate(const Network& nw, int64_t year, int64_t month) {
  std::vector<TrafficStatistics> days;
  for (const auto& [name, client] : nw.Clients) {
    // A fresh period for each client starts with empty Statistics, so one client's days cannot be
    // counted again under the next.
    TrafficStatisticsPeriod period{.Account = name, .Year = year, .Month = month, .Statistics = {}, .Dir = "clients"};
    period.GetStatistics();
    days.insert(days.end(), period.Statistics.begin(), period.Statistics.end());
  }
  return SumTrafficByDate(days);
}

std::vector<TrafficAvailablePeriod> NetworkAvailablePeriods(const Network& nw) {
  std::vector<TrafficAvailablePeriod> periods;
  for (const auto& [name, client] : nw.Clients) {
    std::vector<TrafficAvailablePeriod> ofClient = GetAvailablePeriods(name);
    periods.insert(periods.end(), ofClient.begin(), ofClient.end());
  }
  return MergeAvailablePeriods(periods);
}

std::vector<DayTraffic> SumTrafficByDate(const std::vector<TrafficStatistics>& days) {
  // Text order of the keys is calendar order because the dates are zero-padded, year first.
  std::map<std::string, DayTraffic> sums;
  for (const TrafficStatistics& day : days) {
    // Tested before the lookup below, since operator[] would create an entry for the date.
    // Downloads of 10 and 5 on one date give 15, while a lone 0/0 day leaves no entry.
    if (day.TrafficDownload == 0 && day.TrafficUpload == 0) continue;
    DayTraffic& sum = sums[day.Date];
    sum.Date = day.Date;
    sum.TrafficDownload += day.TrafficDownload;
    sum.TrafficUpload += day.TrafficUpload;
  }
  std::vector<DayTraffic> ordered;
  ordered.reserve(sums.size());
  for (auto& [date, sum] : sums) ordered.push_back(std::move(sum));
  return ordered;
}

std::vector<TrafficAvailablePeriod> MergeAvailablePeriods(const std::vector<TrafficAvailablePeriod>& periods) {
  // Months {3, 1} and {3, 5} of one year become {1, 3, 5}.
  std::map<int64_t, std::set<int64_t>, std::greater<>> months;
  for (const TrafficAvailablePeriod& period : periods) {
    months[period.Year].insert(period.Months.begin(), period.Months.end());
  }
  std::vector<TrafficAvailablePeriod> merged;
  for (const auto& [year, ofYear] : months) {
    // A period without months still created its year above; such a year is dropped here.
    if (ofYear.empty()) continue;
    merged.push_back({.Year = year, .Months = {ofYear.begin(), ofYear.end()}});
  }
  return merged;
}

}  // namespace corvatel
