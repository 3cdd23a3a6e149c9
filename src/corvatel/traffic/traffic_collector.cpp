#include "corvatel/traffic/traffic_collector.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/calendar.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/firewall/client_mark_comments.h"
#include "corvatel/firewall/mangle_listing.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_state_lock.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/system_settings.h"
#include "corvatel/traffic/traffic_statistics.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultFrequencyMinutes = 5;
constexpr std::chrono::seconds kIdleRecheck{300};

// A whole decimal number of the exact width, as the collector names its
// year (4) and month (2) folders; "2026" is a year folder, "02026" is not.
std::optional<int64_t> FixedWidthNumber(std::string_view text, size_t width) {
  if (text.size() != width || !IsDigits(text)) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The client names of one network, copied out of the store, with the block
// chains that hold their mark rules.
struct NetworkClients {
  std::string Name;
  std::vector<std::string> Clients;
  MarkBlockChains Blocks;
};

std::vector<NetworkClients> CopyClientNames() {
  return SNetworks.WithNetworks([](const std::map<std::string, Network>& networks) {
    std::vector<NetworkClients> copy;
    copy.reserve(networks.size());
    for (const auto& [name, nw] : networks) {
      if (nw.Clients.empty()) continue;
      NetworkClients& entry = copy.emplace_back(NetworkClients{name, {}, MarkBlockChainsOf(nw)});
      entry.Clients.reserve(nw.Clients.size());
      for (const auto& [clientName, client] : nw.Clients) entry.Clients.push_back(clientName);
    }
    return copy;
  });
}

// Adds the pass's bytes to the client's record of `date`: zero counters
// when the day has no file yet (or a broken one, which is rewritten whole).
void AddToDayFile(DayFileBatch& batch, const std::string& client, const std::string& date,
                  const ClientTraffic& bytes) {
  TrafficStatistics day{.Account = client, .Date = date, .TrafficDownload = 0, .TrafficUpload = 0, .Dir = "clients"};
  day.Read();
  day.TrafficDownload += bytes.Download;
  day.TrafficUpload += bytes.Upload;
  (void)batch.Add(day);
}

void RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

ClientMarkComments::ClientMarkComments(const std::vector<std::string>& clientNames)
    : names_(clientNames.begin(), clientNames.end()) {}

std::optional<ClientMarkComments::Owner> ClientMarkComments::Find(std::string_view comment, IpFamily family) const {
  const std::optional<ClientMarkOwner> parsed = ParseClientMarkComment(comment, family);
  if (!parsed) return std::nullopt;
  auto name = names_.find(parsed->Client);
  if (name == names_.end()) return std::nullopt;
  return Owner{&*name, parsed->Direction == MarkDirection::kDownload};
}

void parseMangleVerboseOutput(std::string_view listing, IpFamily family, const ClientMarkComments& comments,
                              TrafficByClient& traffic) {
  for (const std::string& line : SplitString(listing, '\n')) {
    std::optional<MangleMarkRule> rule = ParseMangleMarkRule(line);
    if (!rule) continue;
    const std::optional<ClientMarkComments::Owner> owner = comments.Find(rule->Comment, family);
    if (!owner) continue;
    int64_t bytes = 0;
    auto [end, ec] = std::from_chars(rule->Bytes.data(), rule->Bytes.data() + rule->Bytes.size(), bytes);
    if (ec != std::errc() || end != rule->Bytes.data() + rule->Bytes.size() || bytes <= 0) continue;
    ClientTraffic& sum = traffic[*owner->Client];
    int64_t& total = owner->Download ? sum.Download : sum.Upload;
    // The two families' rules add up per client; a sum past the 64-bit
    // range (a corrupt listing) stops at its top rather than wrapping.
    total = bytes > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + bytes;
  }
}

bool KeptMonths::Keeps(int64_t year, int64_t month) const {
  const int64_t index = year * 12 + month - 1;
  return month >= 1 && month <= 12 && index >= first_ && index <= last_;
}

bool KeptMonths::KeepsYear(int64_t year) const { return year * 12 + 11 >= first_ && year * 12 <= last_; }

KeptMonths SaveDateDtatistics(std::string_view today, int64_t history) {
  KeptMonths kept;
  std::vector<std::string> parts = SplitString(std::string(today), '-');
  if (history <= 0 || parts.size() < 2) return kept;
  std::optional<int64_t> year = FixedWidthNumber(parts[0], 4);
  std::optional<int64_t> month = FixedWidthNumber(parts[1], 2);
  if (!year || !month) return kept;
  kept.last_ = *year * 12 + *month - 1;
  // A history past the calendar's start keeps every month up to now.
  kept.first_ = history > kept.last_ ? 0 : kept.last_ - history + 1;
  return kept;
}

void cleanStatsDir(const fs::path& statisticsDir, const KeptMonths& kept) {
  Result<std::vector<std::string>> years = ListDirectory(statisticsDir);
  if (!years) return;
  for (const std::string& yearName : *years) {
    const fs::path yearDir = statisticsDir / yearName;
    std::optional<int64_t> year = FixedWidthNumber(yearName, 4);
    if (!year || !kept.KeepsYear(*year)) {
      RemoveAll(yearDir);
      continue;
    }
    Result<std::vector<std::string>> months = ListDirectory(yearDir);
    if (!months) continue;
    size_t left = months->size();
    for (const std::string& monthName : *months) {
      std::optional<int64_t> month = FixedWidthNumber(monthName, 2);
      if (month && kept.Keeps(*year, *month)) continue;
      RemoveAll(yearDir / monthName);
      --left;
    }
    if (left == 0) RemoveAll(yearDir);
  }
}

void TrafficCollector::CollectStatistics() {
  const std::string date = LocalDate(std::chrono::system_clock::to_time_t(clock_()));
  std::optional<std::string> iptables = host_.LookPathOrLog("iptables");
  std::optional<std::string> ip6tables = host_.LookPathOrLog("ip6tables");
  // Without both tools nothing is zeroed either, so the next working pass
  // counts what passed meanwhile.
  if (!iptables || !ip6tables || date.empty()) return;
  // The whole pass is one durable commit.
  DayFileBatch batch;
  for (const NetworkClients& nw : CopyClientNames()) {
    const std::string chain = ChainName(kMangleChainPrefix, nw.Name);
    const ClientMarkComments comments(nw.Clients);
    TrafficByClient traffic;
    // M itself holds the network's own mangle rules and the jumps, whose
    // counters are read and zeroed as before; the clients' rules stand in
    // the block chains.
    parseMangleVerboseOutput(ListAndZero(*iptables, chain), IpFamily::kIPv4, comments, traffic);
    for (const std::string& block : nw.Blocks.v4) {
      parseMangleVerboseOutput(ListAndZero(*iptables, block), IpFamily::kIPv4, comments, traffic);
    }
    parseMangleVerboseOutput(ListAndZero(*ip6tables, chain), IpFamily::kIPv6, comments, traffic);
    for (const std::string& block : nw.Blocks.v6) {
      parseMangleVerboseOutput(ListAndZero(*ip6tables, block), IpFamily::kIPv6, comments, traffic);
    }
    for (const auto& [client, bytes] : traffic) AddToDayFile(batch, client, date, bytes);
  }
  batch.Commit();
}

void TrafficCollector::Cleaning(int64_t history) {
  const std::string today = LocalDate(std::chrono::system_clock::to_time_t(clock_()));
  const KeptMonths kept = SaveDateDtatistics(today, history);
  const fs::path clients = fs::path(Config.DataDir) / "clients";
  for (const NetworkClients& nw : CopyClientNames()) {
    for (const std::string& client : nw.Clients) cleanStatsDir(clients / client / "statistics", kept);
  }
}

std::string TrafficCollector::ListAndZero(const std::string& program, const std::string& chain) {
  // -L with -Z lists and zeroes the chain in one table transaction: the
  // counters read are exactly the ones reset.
  std::lock_guard lock(HostStateMutex());
  return host_.OutputOf(program, {"-t", "mangle", "-nxvL", chain, "-Z", chain});
}

void CollectStatistics(std::stop_token stop) {
  TrafficCollector collector(Host(), [] { return std::chrono::system_clock::now(); });
  // Day files that a crash caught in the middle of their pass.
  ReplayDayFileJournal();
  while (!stop.stop_requested()) {
    SysConf.Read();
    const SystemConfig settings = SysConf.Get();
    if (settings.TrafficStatisticsHistory <= 0) {
      if (!SleepUnlessStopped(stop, kIdleRecheck)) return;
      continue;
    }
    const int64_t minutes =
        settings.TrafficStatisticsFrequency < 1 ? kDefaultFrequencyMinutes : settings.TrafficStatisticsFrequency;
    if (!SleepUnlessStopped(stop, std::chrono::minutes(minutes))) return;
    LogINFO("CollectStatistics: collecting traffic data");
    collector.CollectStatistics();
    collector.Cleaning(settings.TrafficStatisticsHistory);
  }
}

}  // namespace corvatel
