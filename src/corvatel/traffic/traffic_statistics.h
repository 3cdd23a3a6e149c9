// Per-client daily traffic counters as they lie on disk, and their readers.
//
// A client's day file is DataDir + "<dir>/<account>/statistics/YYYY/MM/DD.traffic"
// (dir "clients" unless a record says otherwise), one compact JSON document
// per day with traffic; a day without a file had none. The readers keep no
// state and take no lock: each call reads the files anew. A file that is
// half written or broken reads as a day without traffic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/record_codec.h"

namespace corvatel {

// One client's traffic of one day, in bytes.
struct TrafficStatistics {
  std::string Account;  // the client's name
  std::string Date;     // "YYYY-MM-DD"
  int64_t TrafficDownload = 0;
  int64_t TrafficUpload = 0;
  std::string Dir;  // not written; "clients" when empty

  static const RecordFields<TrafficStatistics>& Fields();

  // Loads the day file of Account and Date over the record: false (record
  // unchanged) when the account is no plain name, the date has fewer than
  // three "-" parts, or the file is missing or unreadable.
  bool Read();
  // Rewrites the day file of Account and Date with the record (atomically:
  // a reader never meets half a file). Nothing is written when the client's
  // folder is gone (the client was deleted meanwhile) or the account or
  // date cannot name a file; false then and when the write fails.
  bool Write() const;
};

// Day files written as one durable commit. Each staged file goes to a
// temporary file beside it; at the commit one flush of the file system makes
// all of them durable at once, and only then are they renamed over the day
// files. The renames reach the disk with the next flush (the next commit's,
// or the file system's own within seconds), so a crash leaves every day file
// either as the previous pass left it or as this pass wrote it, never half
// written, and loses at most the pass in flight. One flush per pass instead
// of one per file is what keeps a pass over ten thousand clients within
// seconds on a real disk: each flush waits for a journal commit.
class DayFileBatch {
 public:
  // Stages the record's day file; false when TrafficStatistics::Write
  // would write nothing (no client folder, a name or date that cannot name
  // a file) or its temporary file cannot be written.
  bool Add(const TrafficStatistics& day);
  // Flushes and renames what was staged; the number of day files replaced.
  size_t Commit();
  ~DayFileBatch();

 private:
  struct Staged {
    std::filesystem::path temporary;
    std::filesystem::path target;
  };
  std::vector<Staged> staged_;
};

// The query for one month of one client.
struct TrafficStatisticsPeriod {
  std::string Account;
  int64_t Year = 0;
  int64_t Month = 0;
  std::vector<TrafficStatistics> Statistics;
  std::string Dir;

  // Statistics becomes one record per day of the month, in day order, a day
  // without a file with zero counters; empty for a year before 2022 or a
  // month outside 1 to 12.
  void GetStatistics();
};

struct TrafficAvailablePeriod {
  int64_t Year = 0;
  std::vector<int64_t> Months;  // ascending

  static const RecordFields<TrafficAvailablePeriod>& Fields();
};

// The years (newest first) with their months (ascending) for which the
// client has day folders; years without months are left out. Empty when the
// name is no plain name or the client has no statistics folder.
std::vector<TrafficAvailablePeriod> GetAvailablePeriods(const std::string& clientName);

}  // namespace corvatel
