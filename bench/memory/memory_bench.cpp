// The panel's resident memory where it used to grow: across rounds of
// PUT /firewall/reload (the global filter rebuilt from the stored networks)
// each followed by its integrity audit, and after the audit that follows
// the start with the whole mark pool in use.
//
// "reloads": one network of 10,000 clients; the start, its audit, then 20
// rounds; the resident set after each round (one second after the audit
// ended). Target: round 20 at most 1.1 times round 1.
// "pool": one network of 16,383 clients; the resident set one second after
// the start's audit. Target: under 100 MB.
//
// CORVATEL_BENCH_MALLOC_STATS=1 prints after each round what the
// allocator itself counts (glibc's malloc_stats, called through gdb): bytes
// in use by live allocations and bytes it holds from the system. Growth of
// the first is a leak or a growing cache; growth of the second alone is
// fragmentation.
// CORVATEL_BENCH_PART names one part (both run by default);
// CORVATEL_BENCH_CLIENTS and CORVATEL_BENCH_ROUNDS change the reload
// part's size and rounds; CORVATEL_BENCH_BINARY names another binary (an
// older build, or a script that starts this one under a memory profiler).
//
// Changes netfilter, link and tc state: runs only inside the test sandbox,
// which the build target does for it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/clients/panel_api.h"

namespace corvatel {
namespace {

using bench::Call;
using bench::Clock;

int FromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

std::string PanelPid() {
  const std::string pids = bench::Output("pidof", {"-s", "corvatel"});
  return pids.substr(0, pids.find('\n'));
}

// One line of the panel's /proc status ("VmRSS", "VmHWM") in MB.
double PanelStatusMB(const std::string& key) {
  std::ifstream status("/proc/" + PanelPid() + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024;
  }
  return -1;
}

// "in use X MB of Y MB held": the totals of glibc's malloc_stats, which the
// panel writes to its standard error when gdb calls it.
std::string AllocatorCounts() {
  (void)bench::Output("gdb", {"-p", PanelPid(), "-batch", "-ex", "call (void)malloc_stats()"});
  std::ifstream stderrFile(testing::kPanelStderr);
  std::string line, held, inUse;
  bool total = false;
  while (std::getline(stderrFile, line)) {
    if (line.starts_with("Total (incl. mmap)")) total = true;
    if (!total) continue;
    if (line.starts_with("system bytes")) held = line.substr(line.find('=') + 1);
    if (line.starts_with("in use bytes")) inUse = line.substr(line.find('=') + 1);
  }
  char text[96];
  std::snprintf(text, sizeof text, "in use %.1f MB of %.1f MB held", std::atof(inUse.c_str()) / 1048576,
                std::atof(held.c_str()) / 1048576);
  return text;
}

// Polls `target` (at most ten minutes) until its answer holds `idle`.
bool WaitUntilAnswerHolds(const std::string& token, const std::string& target,
                          const std::string& idle) {
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::minutes(10)) {
    if (Contains(Call("GET", target, bench::Bearer(token)).body, idle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The entry log read past its end answers with the running flag alone (the
// status route would encode the whole last result at every poll, and the
// memory measured would be the bench's own answers).
bool WaitForAuditEnd(const std::string& token) {
  return WaitUntilAnswerHolds(token, "/api/v1/integrity/log?from=1000000000", "\"running\":false");
}

// The panel started on one network of `clients` clients, its start audit
// over; nullopt when it did not get there.
std::optional<std::string> StartedPanel(std::optional<testing::RunningPanel>& panel, int clients) {
  const std::string token = bench::WriteApiPanelData(clients);
  const double start = bench::StartToStatusOK(panel, token);
  if (start < 0 || !WaitForAuditEnd(token)) {
    std::printf("  %d clients: the start or its audit did not end\n", clients);
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("  %d clients: status OK after %.1f s; after the audit rss %.1f MB (peak %.1f MB)\n",
              clients, start, PanelStatusMB("VmRSS"), PanelStatusMB("VmHWM"));
  return token;
}

// The re-apply job starts the audit before it reports its own end.
bool ReloadAndAudit(const std::string& token) {
  const testing::HttpAnswer put = Call("PUT", "/api/v1/firewall/reload", bench::Bearer(token), "");
  if (put.status != 200 && put.status != 202) {
    std::printf("    reload: %d %s\n", put.status, put.body.c_str());
    return false;
  }
  return WaitUntilAnswerHolds(token, "/api/v1/firewall/reload/status", "\"data\":\"idle\"") &&
         WaitForAuditEnd(token);
}

void PartReloads() {
  const int clients = FromEnvironment("CORVATEL_BENCH_CLIENTS", 10000);
  const int rounds = FromEnvironment("CORVATEL_BENCH_ROUNDS", 20);
  const bool mallocStats = FromEnvironment("CORVATEL_BENCH_MALLOC_STATS", 0) == 1;
  std::printf("\n%d rounds of PUT /firewall/reload and its audit at %d clients\n", rounds, clients);
  std::optional<testing::RunningPanel> panel;
  const std::optional<std::string> token = StartedPanel(panel, clients);
  if (!token) return;
  double first = 0, last = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto start = Clock::now();
    if (!ReloadAndAudit(*token)) {
      std::printf("  round %d did not end; no ratio\n", round);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = PanelStatusMB("VmRSS");
    if (round == 1) first = last;
    std::printf("  round %2d: %6.2f s, rss %6.1f MB", round, bench::Seconds(Clock::now() - start), last);
    if (mallocStats) std::printf(", allocator: %s", AllocatorCounts().c_str());
    std::printf("\n");
  }
  const double ratio = first > 0 ? last / first : 0;
  std::printf("  rss after round %d vs round 1: %.1f MB vs %.1f MB, %.2fx (target <= 1.1)  %s\n", rounds,
              last, first, ratio, ratio > 0 && ratio <= 1.1 ? "met" : "MISSED");
  std::printf("  peak rss of the process: %.1f MB\n", PanelStatusMB("VmHWM"));
}

void PartPool() {
  constexpr int kPool = 16383;
  std::printf("\nThe audit after the start with the whole mark pool in use\n");
  std::optional<testing::RunningPanel> panel;
  if (!StartedPanel(panel, kPool)) return;
  const double rss = PanelStatusMB("VmRSS");
  std::printf("  rss after the audit at %d clients: %.1f MB (target < 100)  %s\n", kPool, rss,
              rss > 0 && rss < 100 ? "met" : "MISSED");
}

// The network's upstream: the host's public address on the link of the
// default route.
void AddUpstreamLink() {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "cvb0", "type", "veth", "peer", "name", "cvb1"},
      {"address", "add", "203.0.113.7/24", "dev", "cvb0"},
      {"link", "set", "cvb0", "up"},
      {"link", "set", "cvb1", "up"},
      {"route", "add", "default", "via", "203.0.113.1", "dev", "cvb0"},
  };
  for (const auto& step : steps) (void)bench::Output("ip", step);
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!bench::InsideSandbox()) {
    std::fputs("memory_bench starts the panel on a throwaway host only:\n"
               "  tests/sandbox/run-in-sandbox.sh build/bench/memory/memory_bench\n",
               stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  AddUpstreamLink();
  const char* part = std::getenv("CORVATEL_BENCH_PART");
  const std::string only = part == nullptr ? "" : part;
  if (only != "pool") PartReloads();
  if (only != "reloads") PartPool();
  return 0;
}
