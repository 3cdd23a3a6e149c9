// What many networks cost: networks of one client each are added one by
// one up to 50; at 1, 10 and 50 networks the bench times the add that
// brought the count there, then the global apply (the firewall settings
// saved unchanged: the full rebuild of the filter with every network's
// chains and routing; the median of three) and a full load-and-commit, and
// prints them and their ratios to the figures with one network.
// Targets: the add with 50 networks at most 1.5 times the add with 1; the
// global apply with 50 networks at most 5 times the apply with 1.
//
// Changes netfilter, link and tc state: runs only inside the test sandbox,
// which the build target does for it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "config/config.h"
#include "corvatel/firewall/firewall.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"

namespace corvatel {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Adds network number `n` (from 1) with one client; its seconds.
double AddNetwork(int n) {
  Network nw;
  nw.Name = "net" + std::to_string(n);
  nw.Address = "10." + std::to_string(100 + n) + ".0.0/24";
  nw.Upstream = "203.0.113.7";
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  const auto start = Clock::now();
  const std::string added = NetworkAdd(nw);
  const double seconds = Seconds(Clock::now() - start);
  WaitForNetworkTasks();
  if (added != "success") {
    std::fprintf(stderr, "network add %s: %s\n", nw.Name.c_str(), added.c_str());
    std::exit(1);
  }
  Client client;
  client.Name = "c" + std::to_string(n);
  client.Username = client.Name;
  client.NetworkName = nw.Name;
  client.IPv4 = "10." + std::to_string(100 + n) + ".0.2";
  client.BDownload = Bandwidth::FromText("20");
  client.BUpload = Bandwidth::FromText("10");
  if (const std::string result = ClientAdd(client); result != "success") {
    std::fprintf(stderr, "client add %s: %s\n", client.Name.c_str(), result.c_str());
    std::exit(1);
  }
  return seconds;
}

double TimedApply() {
  const auto start = Clock::now();
  (void)FConfig.Edit(FConfig.Get());
  return Seconds(Clock::now() - start);
}

double TimedLoad() {
  const auto start = Clock::now();
  loadAndCommit();
  return Seconds(Clock::now() - start);
}

struct Figures {
  double add = 0, apply = 0, load = 0;
};

Figures Measure(int networks, double add) {
  std::vector<double> applies;
  for (int i = 0; i < 3; ++i) applies.push_back(TimedApply());
  Figures f{add, Median(applies), TimedLoad()};
  std::printf("  %2d networks: add %7.3f s, global apply %7.3f s, load-and-commit %7.3f s\n",
              networks, f.add, f.apply, f.load);
  return f;
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!bench::InsideSandbox()) {
    std::fprintf(stderr, "networks_bench changes netfilter state: run it through tests/sandbox/run-in-sandbox.sh\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char dir[] = "/tmp/corvatel-networks-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  Config.DataDir = Config.LogDir = std::string(dir) + "/";
  Config.LogLevel = "ERROR";
  Config.WebPort = "8098";
  (void)bench::Output("bash", {"-c", "ip link add cvb0 type veth peer name cvb1 &&"
                                     " ip address add 203.0.113.7/24 dev cvb0 && ip link set cvb0 up &&"
                                     " ip link set cvb1 up && ip route add default via 203.0.113.1 dev cvb0"});
  loadAndCommit();
  std::printf("Networks of one client each\n");
  std::vector<Figures> figures;
  for (int n = 1; n <= 50; ++n) {
    const double add = AddNetwork(n);
    if (n == 1 || n == 10 || n == 50) figures.push_back(Measure(n, add));
  }
  const Figures& one = figures.front();
  const Figures& many = figures.back();
  std::printf("  add with 50 vs with 1 network: %.2fx (target <= 1.5)  %s\n", many.add / one.add,
              many.add / one.add <= 1.5 ? "met" : "MISSED");
  std::printf("  global apply with 50 vs with 1: %.2fx (target <= 5)  %s\n", many.apply / one.apply,
              many.apply / one.apply <= 5 ? "met" : "MISSED");
  std::printf("  load-and-commit with 50 vs with 1: %.2fx\n", many.load / one.load);
  return 0;
}
