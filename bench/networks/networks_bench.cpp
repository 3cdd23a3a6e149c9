// What many networks cost: networks of one client each are added one by
// one up to 50; at 1, 10 and 50 networks the bench times the add that
// brought the count there (the median of three: the network is deleted and
// added again twice before its client joins), then the global apply (the
// firewall settings saved unchanged: the full rebuild of the filter with
// every network's chains and routing; the median of three) and a full
// load-and-commit, and prints them and their ratios to the figures with one
// network. The sizes cannot take turns (each needs the networks of the one
// before), so on a loaded machine the medians carry the weight.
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

Network NumberedNetwork(int n) {
  Network nw;
  nw.Name = NetworkName::FromText("net" + std::to_string(n));
  nw.Address = Cidr::FromText("10." + std::to_string(100 + n) + ".0.0/24");
  nw.Upstream = "203.0.113.7";
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  return nw;
}

// Adds network number `n` (from 1); its seconds.
double AddNetwork(int n) {
  Network nw = NumberedNetwork(n);
  const auto start = Clock::now();
  const Outcome added = NetworkAdd(nw);
  const double seconds = Seconds(Clock::now() - start);
  WaitForNetworkTasks();
  if (!added.IsDone()) {
    std::fprintf(stderr, "network add %s: %s\n", nw.Name.Text().c_str(), added.message().c_str());
    std::exit(1);
  }
  return seconds;
}

// The median of three adds of network `n`, deleted in between.
double MedianAdd(int n) {
  std::vector<double> adds = {AddNetwork(n)};
  for (int i = 0; i < 2; ++i) {
    (void)NetworkDelete(NumberedNetwork(n).Name.Text());
    WaitForNetworkTasks();
    adds.push_back(AddNetwork(n));
  }
  return Median(adds);
}

void AddClientOf(int n) {
  Client client;
  client.Name = ClientName::FromText("c" + std::to_string(n));
  client.Username = client.Name.Text();
  client.NetworkName = NumberedNetwork(n).Name;
  client.IPv4 = HostAddress::FromText("10." + std::to_string(100 + n) + ".0.2");
  client.BDownload = Bandwidth::FromText("20");
  client.BUpload = Bandwidth::FromText("10");
  if (const Outcome result = ClientAdd(client); !result.IsDone()) {
    std::fprintf(stderr, "client add %s: %s\n", client.Name.Text().c_str(), result.message().c_str());
    std::exit(1);
  }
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
    const bool measured = n == 1 || n == 10 || n == 50;
    const double add = measured ? MedianAdd(n) : AddNetwork(n);
    AddClientOf(n);
    if (measured) figures.push_back(Measure(n, add));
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
