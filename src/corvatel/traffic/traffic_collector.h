// The collector of per-client daily traffic.
//
// Every client has two mark rules per address family in its network's
// mangle chain (their comments: client_mark_comments.h). A pass lists each chain and zeroes its counters in the same
// command, so no byte falls between the listing and the zeroing, and adds
// each client's bytes to its day file of the pass's date. Pruning then
// removes the months that fell out of the kept history.
//
// One collector task per process: it is the only writer of day files, so a
// read-add-write needs no lock. It copies the client names out of the
// network store under the store's read lock and holds HostStateMutex for
// each list-and-zero only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_set>
#include <vector>

#include "corvatel/host/host_commands.h"
#include "corvatel/host/netfilter_batch.h"

namespace corvatel {

// Bytes counted for one client in one pass.
struct ClientTraffic {
  int64_t Download = 0;
  int64_t Upload = 0;

  bool operator==(const ClientTraffic&) const = default;
};

// The mark-rule comments of one network's clients, in both families, each
// naming its client and direction (ParseClientMarkComment).
class ClientMarkComments {
 public:
  explicit ClientMarkComments(const std::vector<std::string>& clientNames);

  struct Owner {
    const std::string* Client;
    bool Download;
  };
  // The owner of a rule comment listed by `family`'s tool; nullopt for
  // comments of other rules and of clients not in the network.
  std::optional<Owner> Find(std::string_view comment, IpFamily family) const;

 private:
  std::unordered_set<std::string> names_;
};

using TrafficByClient = std::map<std::string, ClientTraffic>;

// Adds the bytes of every client mark rule in `listing` (iptables or
// ip6tables "-nxvL" of a mangle chain, as `family` says) to the rule's
// client in `traffic`. Rules of other comments and counts of 0 or no
// decimal number add nothing.
void parseMangleVerboseOutput(std::string_view listing, IpFamily family, const ClientMarkComments& comments,
                              TrafficByClient& traffic);

// The months pruning keeps, from the first to the current one; empty when
// the history is 0 or less.
class KeptMonths {
 public:
  bool Keeps(int64_t year, int64_t month) const;
  // Whether some kept month lies in `year`.
  bool KeepsYear(int64_t year) const;

 private:
  friend KeptMonths SaveDateDtatistics(std::string_view today, int64_t history);
  // Months counted from year 0 (year * 12 + month - 1); first > last when
  // nothing is kept.
  int64_t first_ = 1;
  int64_t last_ = 0;
};

// The current calendar month of `today` ("YYYY-MM-DD") and the history − 1
// months before it. Computed by comparison, so any history costs the same.
KeptMonths SaveDateDtatistics(std::string_view today, int64_t history);

// Removes from a client's statistics folder every year and month folder
// (and any other entry) that is not a kept month, and year folders left
// empty. Day files of a kept month stay. An unreadable folder is left alone.
void cleanStatsDir(const std::filesystem::path& statisticsDir, const KeptMonths& kept);

class TrafficCollector {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  TrafficCollector(HostCommands& host, Clock clock) : host_(host), clock_(std::move(clock)) {}

  // One pass over every network of the store. The date is taken once, at
  // the start: bytes counted by a pass that crosses midnight belong to the
  // day it started. Logs "Package not found: …" and counts nothing (zeroing
  // nothing) when iptables or ip6tables is missing.
  void CollectStatistics();

  // Prunes every client's statistics to the kept months of `history`.
  void Cleaning(int64_t history);

 private:
  // The chain's listing, its counters zeroed by the same command; "" when
  // the chain does not exist.
  std::string ListAndZero(const std::string& program, const std::string& chain);

  HostCommands& host_;
  Clock clock_;
};

// The collector task: every traffic_statistics_frequency minutes (5 when
// below 1) a pass and a pruning, while traffic_statistics_history is above
// 0; otherwise it looks at the settings again every 300 seconds. The first
// pass comes one period after the start. Returns once `stop` is requested.
void CollectStatistics(std::stop_token stop);

}  // namespace corvatel
