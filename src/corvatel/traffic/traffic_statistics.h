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
  // Rewrites the day file of Account and Date with the record, as a commit
  // of one record (see DayFileBatch). Nothing is written when the client's
  // folder is gone (the client was deleted meanwhile) or the account or
  // date cannot name a file; false then and when the write fails.
  bool Write() const;
};

// Day files written as one durable commit. The commit first flushes the
// file system, so the day files of the previous commit are on the disk;
// then it replaces the pass journal (one file in the data folder holding
// every staged record, flushed before its rename) and only then rewrites
// the day files in place, without a flush of their own. A crash therefore
// leaves each day file as the previous commit left it or, when the journal
// had reached the disk, as this one wrote it or torn; `ReplayDayFileJournal`
// at the next start writes the journal's records again, so a crash loses at
// most the commit in flight.
//
// Why not a temporary file and a rename per day file: every rename over an
// existing file frees the old file's block, and on an ext4 disk mounted
// with discard each such rename took about 2 ms: over 20 s a pass at 10,000
// clients. An in-place rewrite keeps the file's block, and a pass costs one
// journal flush whatever the number of clients.
class DayFileBatch {
 public:
  // Stages the record's day file; false when TrafficStatistics::Write
  // would write nothing (no client folder, a name or date that cannot name
  // a file) or its month folder cannot be made.
  bool Add(const TrafficStatistics& day);
  // Journals and writes what was staged; the number of day files written.
  size_t Commit();

 private:
  struct Staged {
    std::filesystem::path target;
    std::string content;
  };
  std::vector<Staged> staged_;
};

// The journal that a commit leaves behind it: DataDir + this name.
inline constexpr char kDayFileJournal[] = "traffic_statistics.journal";

// Writes the records of the pass journal again (those whose client folder
// still exists); for the start of the collector, after a crash. Nothing
// when there is no journal.
void ReplayDayFileJournal();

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
