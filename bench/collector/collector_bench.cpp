// What one traffic collection pass costs: 20 networks with 25 clients each
// (500 clients), then with 250 each (5,000), every client with its download
// and upload mark rules in iptables and ip6tables, all four holding counts,
// so each client's day file is read and rewritten. Prints the pass time and
// the cost per client of both sizes, and their ratio.
// Targets: the 5,000-client pass under 1 second; the cost per client flat
// (ratio near 1) from 500 to 5,000 clients.
//
// Changes netfilter state: runs only inside the test sandbox, which the
// build target does for it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.h"
#include "config/config.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/host/host.h"
#include "corvatel/networks/networks.h"
#include "corvatel/traffic/traffic_collector.h"

namespace corvatel {
namespace {

constexpr int kNetworks = 20;

std::string ClientName(int network, int index) {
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
      const std::string name = ClientName(n, c);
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
    nw.Name = "net" + std::to_string(n);
    for (int c = 0; c < clientsPerNetwork; ++c) {
      Client client;
      client.Name = ClientName(n, c);
      client.NetworkName = nw.Name;
      nw.Clients[client.Name] = client;
      std::filesystem::create_directories(std::filesystem::path(Config.DataDir) / "clients" / client.Name);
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

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!bench::InsideSandbox()) {
    std::fprintf(stderr, "collector_bench changes netfilter state: run it through tests/sandbox/run-in-sandbox.sh\n");
    return 1;
  }
  char dir[] = "/tmp/corvatel-collector-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  Config.DataDir = std::string(dir) + "/";
  Config.LogDir = std::string(dir) + "/";

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int sizes[] = {25, 250};
  double perClient[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int clients = kNetworks * sizes[i];
    const double seconds = PassSeconds(sizes[i]);
    perClient[i] = seconds / clients;
    std::printf("pass over %d networks x %d clients (%d): %.3f s, %.1f us per client\n", kNetworks, sizes[i],
                clients, seconds, perClient[i] * 1e6);
  }
  std::printf("cost per client at 5,000 / at 500: %.2f (target: near 1); 5,000-client pass target: under 1 s\n",
              perClient[1] / perClient[0]);
  return 0;
}
