// The global status record `PanelStatus`: the program's version, the status
// text through which everything else knows whether the panel is ready
// ("OK"), and the counters the status route reports.
//
// The status text is replaced and read under a lock of its own, so request
// handlers never see a text half written while the loader moves it on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/record_codec.h"

namespace corvatel {

inline constexpr const char* kCorvatelVersion = "2.1.2";
inline constexpr const char* kStatusOK = "OK";

// How far a load has got while its status text names a step: the step's
// place among the load's steps and, for a step that counts its work (peers,
// say), how much of it is done.
struct LoadProgress {
  int64_t Step = 0;   // 1 for the first step
  int64_t Steps = 0;
  // Left out of the answer while 0: a step that does not count has
  // neither, one that has counted nothing yet only "total".
  int64_t Done = 0;
  int64_t Total = 0;

  static const RecordFields<LoadProgress>& Fields();
};

// A copy of the record, as the API serves it.
struct CorvatelRecord {
  std::string Version;
  std::string Status;
  int64_t CountAccounts = 0;
  int64_t CountWireGuard = 0;
  int64_t CountNetworks = 0;
  // Only while a load runs: the status texts themselves stay the steps'
  // names, which clients compare word for word, so the count travels
  // beside them and the answer at "OK" is the five fields alone.
  std::optional<LoadProgress> Progress;

  static const RecordFields<CorvatelRecord>& Fields();
};

// The number of VPN networks and of their clients, as the network store
// counts them.
struct NetworkCounts {
  int64_t networks = 0;
  int64_t clients = 0;
};

class Corvatel {
 public:
  Corvatel();
  Corvatel(const Corvatel&) = delete;
  Corvatel& operator=(const Corvatel&) = delete;

  std::string Status() const;
  // Any text; "OK" also ends the load's progress.
  void SetStatus(std::string status);
  // Replaces the status with `next` only while it reads exactly `expected`;
  // false (and nothing changed) otherwise. The test and the change are one
  // step, so of two callers that both saw "OK" only one moves it on.
  bool TrySetStatusFrom(const std::string& expected, std::string next);
  bool IsOK() const { return Status() == kStatusOK; }

  // Sets the status to "Loading (" + step + ")".
  void SetLoading(const std::string& step);
  // The same for step `step` of `steps` of a load (1 for the first), with
  // the progress to match and no count yet.
  void SetLoadStep(const std::string& name, int64_t step, int64_t steps);
  // `done` of `total` items of the running load step; nothing outside a load.
  void SetLoadCount(int64_t done, int64_t total);

  // Refreshes all three counters from the network store.
  void GetStatus();
  // Refreshes CountAccounts alone.
  void GetAccountsCount();

  CorvatelRecord Get() const;

  // Where the counters come from: installed by the network store when it
  // starts; until then there are no networks to count.
  void SetNetworkCounter(std::function<NetworkCounts()> counter);

 private:
  NetworkCounts Count() const;

  mutable std::mutex mu_;
  CorvatelRecord record_;                  // guarded by mu_
  std::function<NetworkCounts()> counter_;  // guarded by mu_
};

extern Corvatel PanelStatus;

}  // namespace corvatel
