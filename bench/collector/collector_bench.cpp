// What one traffic collection pass costs: 20 networks with 50 clients each
// (1,000 clients) and with 500 each (10,000), every client with its download
// and upload mark rules in iptables and ip6tables, all four holding counts,
// so each client's day file is read and rewritten. Each size runs on a
// tmpfs and on a real disk, where every flush waits for the disk; three
// rounds take turns over folders and sizes. Prints each pass and the
// medians' ratio per folder.
// Targets: the 10,000-client pass at most 10 times the 1,000-client pass
// and under 5 seconds, on the real disk too.
//
// Changes netfilter state: runs only inside the test sandbox, which the
// build target does for it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "config/config.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/traffic/traffic_collector.h"

namespace corvatel {
namespace {

constexpr int kNetworks = 20;

std::string NumberedClientName(int network, int index) {
  return "n" + std::to_string(network) + "c" + std::to_string(index);
}

// The mangle chains as the network refill writes them, with counters.
std::string ChainsWithCounts(int clientsPerNetwork, bool ipv6) {
  std::string rules = "*mangle\n";
  for (int n = 0; n < kNetworks; ++n) {
    rules += ":" + ChainName(kMangleChainPrefix, "net" + std::to_string(n)) + " - [0:0]\n";
  }
  for (int n = 0; n < kNetworks; ++n) {
    const std::string chain = ChainName(kMangleChainPrefix, "net" + std::to_string(n));
    for (int c = 0; c < clientsPerNetwork; ++c) {
      const std::string name = NumberedClientName(n, c);
      const std::string address = ipv6 ? "fd00:" + std::to_string(n) + "::" + std::to_string(c + 2)
                                       : "10." + std::to_string(n) + "." + std::to_string(c / 250) + "." +
                                             std::to_string(2 + c % 250);
      const std::string family = ipv6 ? "ipv6_" : "";
      const std::string mark = std::to_string(c + 1);
      rules += "[7:4000] -A " + chain + " -d " + address + " -m comment --comment auto_mangle_dst_" + family +
               name + " -j MARK --set-mark " + mark + "\n";
      rules += "[3:900] -A " + chain + " -s " + address + " -m comment --comment auto_mangle_src_" + family +
               name + " -j MARK --set-mark " + mark + "\n";
    }
  }
  return rules + "COMMIT\n";
}

void Restore(const std::string& program, const std::string& rules) {
  auto path = bench::Runner().LookPath(program);
  ProcessOptions options;
  options.stdin_data = rules;
  if (!path || !bench::Runner().Run(*path, {"-c"}, options)) {
    std::fprintf(stderr, "%s -c failed\n", program.c_str());
    std::exit(1);
  }
}

void FillStore(int clientsPerNetwork) {
  for (int n = 0; n < kNetworks; ++n) {
    Network nw;
    nw.Name = NetworkName::FromText("net" + std::to_string(n));
    for (int c = 0; c < clientsPerNetwork; ++c) {
      Client client;
      client.Name = ClientName::FromText(NumberedClientName(n, c));
      client.NetworkName = nw.Name;
      nw.Clients[client.Name.Text()] = client;
      std::filesystem::create_directories(std::filesystem::path(Config.DataDir) / "clients" / client.Name.Text());
    }
    SNetworks.SetNetwork(nw);
  }
}

double PassSeconds(int clientsPerNetwork) {
  FillStore(clientsPerNetwork);
  Restore("iptables-restore", ChainsWithCounts(clientsPerNetwork, false));
  Restore("ip6tables-restore", ChainsWithCounts(clientsPerNetwork, true));
  TrafficCollector collector(Host(), [] { return std::chrono::system_clock::now(); });
  const auto start = std::chrono::steady_clock::now();
  collector.CollectStatistics();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The data folder on `base`: a fresh folder below it.
std::string FreshFolder(const std::string& base) {
  std::string dir = base + "/corvatel-collector-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder below %s\n", base.c_str());
    std::exit(1);
  }
  return dir + "/";
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!bench::InsideSandbox()) {
    std::fprintf(stderr, "collector_bench changes netfilter state: run it through tests/sandbox/run-in-sandbox.sh\n");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The sandbox's /tmp is a tmpfs; the folder of this binary lies on the
  // disk that holds the build (or CORVATEL_BENCH_DISK_DIR names one).
  const char* diskDir = std::getenv("CORVATEL_BENCH_DISK_DIR");
  const std::string disk =
      diskDir ? diskDir : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  struct Side {
    const char* what;
    std::string dir;
  };
  const Side sides[] = {{"tmpfs", FreshFolder("/tmp")}, {"disk", FreshFolder(disk)}};
  const int sizes[] = {50, 500};
  constexpr int kRounds = 3;
  std::vector<double> seconds[2][2];
  for (int round = 0; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      for (int size = 0; size < 2; ++size) {
        Config.DataDir = Config.LogDir = sides[side].dir;
        seconds[side][size].push_back(PassSeconds(sizes[size]));
        std::printf("round %d, %-5s, %5d clients: %.3f s\n", round + 1, sides[side].what,
                    kNetworks * sizes[size], seconds[side][size].back());
      }
    }
  }
  for (int side = 0; side < 2; ++side) {
    const double few = Median(seconds[side][0]);
    const double many = Median(seconds[side][1]);
    std::printf("%-5s (%s): pass at %d clients %.3f s, at %d clients %.3f s: %.2fx (target <= 10);"
                " %s under 5 s\n",
                sides[side].what, sides[side].dir.c_str(), kNetworks * sizes[0], few,
                kNetworks * sizes[1], many, many / few, many < 5 ? "" : "NOT");
  }
  for (const Side& side : sides) std::filesystem::remove_all(side.dir);
  return 0;
}
