// A network's traffic as the sum of its clients': the per-day totals of one
// month and the months that have traffic at all.
//
// Reads the clients' traffic files named by the network copy it is given;
// takes no lock and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record_codec.h"
#include "corvatel/networks/networks.h"
#include "corvatel/traffic/traffic_statistics.h"

namespace corvatel {

// A network's traffic of one day, summed over its clients.
struct DayTraffic {
  std::string Date;  // "YYYY-MM-DD"
  int64_t TrafficDownload = 0;
  int64_t TrafficUpload = 0;

  static const RecordFields<DayTraffic>& Fields();
};

// The days of `month` of `year` on which the network's clients had
// traffic, summed by date (SumTrafficByDate).
std::vector<DayTraffic> NetworkTrafficByDate(const Network& nw, int64_t year, int64_t month);

// The months with traffic of any of the network's clients
// (MergeAvailablePeriods).
std::vector<TrafficAvailablePeriod> NetworkAvailablePeriods(const Network& nw);

// The clients' days added up by date, in ascending date order. A day on
// which a client had neither download nor upload adds nothing, so a date no
// client had traffic on has no entry.
std::vector<DayTraffic> SumTrafficByDate(const std::vector<TrafficStatistics>& days);

// The clients' periods merged: per year the months of all of them, years
// newest first, months ascending and each once.
std::vector<TrafficAvailablePeriod> MergeAvailablePeriods(const std::vector<TrafficAvailablePeriod>& periods);

}  // namespace corvatel
