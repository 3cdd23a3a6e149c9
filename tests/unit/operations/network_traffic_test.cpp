// A network's traffic as the sum of its clients': per-day sums and merged
// traffic periods.
#include "corvatel/operations/network_traffic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel {
namespace {

// Builds one client's record for one day; the account tells clients apart, while the sums go by
// date alone.
TrafficStatistics Day(const std::string& account, const std::string& date, int64_t download, int64_t upload) {
  TrafficStatistics day;
  day.Account = account;
  day.Date = date;
  day.TrafficDownload = download;
  day.TrafficUpload = upload;
  return day;
}

TEST(NetworkTrafficTest, DaysAreSummedOverClientsAndDaysWithoutTrafficLeftOut) {
  // On 05-01 both clients add up to 100 + 1 = 101 down and 10 + 2 = 12 up. 05-02 is zero for both
  // and drops out, while 05-04 stays because 7 up is enough, even with nothing down.
  const std::vector<TrafficStatistics> days = {
      Day("alice", "2024-05-01", 100, 10), Day("alice", "2024-05-02", 0, 0), Day("alice", "2024-05-03", 5, 0),
      Day("bob", "2024-05-01", 1, 2),      Day("bob", "2024-05-02", 0, 0),   Day("bob", "2024-05-04", 0, 7),
  };
  EXPECT_EQ(JsonCodec<std::vector<DayTraffic>>::Encode(SumTrafficByDate(days)),
            Json::parse(R"([{"date":"2024-05-01","traffic_download":101,"traffic_upload":12},)"
                        R"({"date":"2024-05-03","traffic_download":5,"traffic_upload":0},)"
                        R"({"date":"2024-05-04","traffic_download":0,"traffic_upload":7}])"));
  // Days without traffic alone give an empty list, not a day of zeros.
  EXPECT_TRUE(SumTrafficByDate({Day("alice", "2024-05-01", 0, 0)}).empty());
}

TEST(NetworkTrafficTest, PeriodsAreMergedPerYearNewestFirst) {
  // 2024 appears twice, and month 5 is in both entries; the merged year must list it once: 3, 5,
  // 6.
  const std::vector<TrafficAvailablePeriod> periods = {
      {.Year = 2025, .Months = {1}},
      {.Year = 2024, .Months = {3, 5}},
      {.Year = 2024, .Months = {5, 6}},
  };
  EXPECT_EQ(JsonCodec<std::vector<TrafficAvailablePeriod>>::Encode(MergeAvailablePeriods(periods)),
            Json::parse(R"([{"year":2025,"months":[1]},{"year":2024,"months":[3,5,6]}])"));
  EXPECT_TRUE(MergeAvailablePeriods({}).empty());
}

}  // namespace
}  // namespace corvatel
