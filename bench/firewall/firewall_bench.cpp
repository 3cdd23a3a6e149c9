// What a refill of one network's chains costs as the network grows, and
// what the same rules cost when each goes to the kernel as its own iptables
// command.
//
// For 100 and 2,000 clients (each with a traffic mark, so two mark rules
// apiece): the refill through CommitNetworkChains (one batch per table), and
// then the rules that refill left in the kernel, read back with
// iptables-save and written again one `iptables` run per rule after one
// flush per chain. Both end in the same chain contents, which is checked.
//
// Targets: per client, the batched refill at 2,000 clients costs at most
// twice what it costs at 100; at 2,000 clients the batch is at least ten
// times faster than one command per rule.
//
// Changes the host's netfilter state: runs only inside the test sandbox
// (tests/sandbox/run-in-sandbox.sh), which the build target does for it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "config/config.h"
#include "bench/support/bench_support.h"
#include "bench/support/chain_rules.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"

namespace corvatel {
namespace {

using bench::Clock;
using bench::OneCommandPerRule;
using bench::RuleCount;
using bench::Seconds;
using bench::TableRules;

constexpr char kNetworkName[] = "bench";
constexpr int kRefillRounds = 5;

using bench::InsideSandbox;
using bench::Output;
using bench::Runner;

// Clients 10.64.x.y, marks 1..count.
Network BenchNetwork(int count) {
  Network nw;
  nw.Name = NetworkName::FromText(kNetworkName);
  nw.Address = Cidr::FromText("10.64.0.0/16");
  nw.BDownload = nw.BUpload = Bandwidth::FromText("0");
  for (int i = 0; i < count; ++i) {
    Client client;
    client.Name = ClientName::FromText("c" + std::to_string(i + 1));
    client.NetworkName = NetworkName::FromText(kNetworkName);
    client.IPv4 = HostAddress::FromText("10.64." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250));
    client.Mangle = TrafficMark::Of(i + 1);
    client.Status = ClientStatus::Enabled();
    nw.Clients[client.Name.Text()] = client;
  }
  return nw;
}

bool SameRules(const std::vector<TableRules>& a, const std::vector<TableRules>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].rules != b[i].rules) return false;
  }
  return true;
}

// The best of several refills: the first one after creating the chains is
// not counted, the others measure the steady state of a client change.
double BatchedRefill(const Network& nw) {
  bench::Applied(CommitNetworkChains(nw), "chain refill");
  double best = 1e9;
  for (int round = 0; round < kRefillRounds; ++round) {
    auto start = Clock::now();
    bench::Applied(CommitNetworkChains(nw), "chain refill");
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

struct Figures {
  int clients = 0;
  size_t rules = 0;
  double batched = 0;
  double single = 0;
  bool same = false;
};

Figures Measure(int clients) {
  Network nw = BenchNetwork(clients);
  deleteNetworkChainsOnly(kNetworkName);
  bench::Applied(CreateNetworkChains(kNetworkName), "chain creation");
  Figures f;
  f.clients = clients;
  f.batched = BatchedRefill(nw);
  auto batched_rules = bench::SavedRules(kNetworkName);
  f.rules = RuleCount(batched_rules);
  f.single = OneCommandPerRule(batched_rules);
  f.same = SameRules(batched_rules, bench::SavedRules(kNetworkName));
  deleteNetworkChainsOnly(kNetworkName);
  return f;
}

void Print(const Figures& f) {
  std::printf("%7d  %6zu  %10.1f  %12.1f  %12.1f  %14.1f  %7.1fx%s\n", f.clients, f.rules,
              f.batched * 1e3, f.batched * 1e6 / f.clients, f.single * 1e3,
              f.single * 1e6 / f.clients, f.single / f.batched,
              f.same ? "" : "  (contents differ!)");
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!InsideSandbox()) {
    std::fprintf(stderr,
                 "firewall_bench: changes netfilter state; run it inside the test sandbox:\n"
                 "  tests/sandbox/run-in-sandbox.sh build/bench/firewall/firewall_bench\n");
    return 2;
  }
  char dir[] = "/tmp/corvatel-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  Config.DataDir = std::string(dir) + "/";
  Config.LogDir = std::string(dir) + "/";
  Config.LogLevel = "ERROR";

  std::printf("Refill of one network's chains (CommitNetworkChains), best of %d\n", kRefillRounds);
  std::printf("clients   rules  batch [ms]  batch/client  one-by-one   one-by-one/    speed-up\n");
  std::printf("                             [us]          [ms]         client [us]\n");
  Figures small = Measure(100);
  Print(small);
  Figures large = Measure(2000);
  Print(large);

  double growth = (large.batched / large.clients) / (small.batched / small.clients);
  double speedup = large.single / large.batched;
  std::printf("\nper-client cost, 2000 vs 100 clients: %.2fx (target <= 2)  %s\n", growth,
              growth <= 2 ? "met" : "MISSED");
  std::printf("batch vs one command per rule at 2000 clients: %.1fx faster (target >= 10)  %s\n",
              speedup, speedup >= 10 ? "met" : "MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
