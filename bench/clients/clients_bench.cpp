// What adding one client costs as its network grows, and what a full
// load-and-commit costs for a host of 20 networks with 250 clients each.
//
// Part one adds clients one by one to one WireGuard network (each client
// with bandwidth limits, so with a peer, two mark rules and four classes)
// up to 2,000, timing every add, and prints the 100th and the 2,000th. It
// then reads back the chains the 2,000th add refilled and writes the same
// rules again one `iptables` run per rule, in the same run.
// Targets: the 2,000th add costs at most 5 times the 100th, and at least 20
// times less than the one-command-per-rule refill.
//
// Part two writes the records of 20 networks with 250 clients each, empties
// the host and times the rows of loadAndCommit, printing the slowest. Target:
// within 30 seconds. In the sandbox every `fw` filter of the traffic-control
// row goes through the fake tc (a shell script per filter, as this kernel
// has no `fw` classifier), which the row's time shows and a real host does
// not pay.
//
// Changes netfilter, link and tc state: runs only inside the test sandbox
// (tests/sandbox/run-in-sandbox.sh), which the build target does for it.
#include <openssl/evp.h>
#include <openssl/rand.h>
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
#include "corvatel/operations/client_operations.h"
#include "corvatel/startup/loader.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/networks/networks.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {
namespace {

using bench::Clock;
using bench::OneCommandPerRule;
using bench::RuleCount;
using bench::Seconds;
using bench::TableRules;

constexpr char kNetworkName[] = "bench";
constexpr char kUpstreamIP[] = "203.0.113.7";
constexpr int kClients = 2000;
constexpr int kLoadNetworks = 20;
constexpr int kLoadClientsPerNetwork = 250;

using bench::InsideSandbox;
using bench::Output;
using bench::Runner;

void Shell(const std::string& line) { (void)Output("bash", {"-c", line}); }

std::string FreshDataDir() {
  char dir[] = "/tmp/corvatel-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::exit(1);
  return std::string(dir) + "/";
}

// The host as it is after a reboot: no links, rules, sets or classes.
void EmptyHost() {
  Shell("for l in $(wg show interfaces); do ip link del $l; done;"
        " for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
        " ip6tables -t mangle -F; ip6tables -t mangle -X; ipset destroy 2>/dev/null;"
        " tc qdisc del dev cvb0 root 2>/dev/null");
}

std::string ClientAddress(int second, int index) {
  return "10." + std::to_string(second) + "." + std::to_string(1 + index / 250) + "." +
         std::to_string(2 + index % 250);
}

// --- Part one: adds to one network ---

std::vector<Client> BenchClients() {
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    Client client;
    client.Name = "c" + std::to_string(i + 1);
    client.Username = "u" + std::to_string(i + 1);
    client.Password = "benchpassword";
    client.NetworkName = kNetworkName;
    client.IPv4 = ClientAddress(64, i);
    client.Status = "enable";
    client.BDownload = "20";
    client.BUpload = "10";
    // The API hands add a client with its keys already made.
    client.GetKeys();
    clients.push_back(std::move(client));
  }
  return clients;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median of the adds numbered first..last (from 1), in seconds.
double MedianOf(const std::vector<double>& adds, int first, int last) {
  return Median(std::vector<double>(adds.begin() + first - 1, adds.begin() + last));
}

bool PartOne() {
  Network nw;
  nw.Name = kNetworkName;
  nw.Address = "10.64.0.0/16";
  nw.Upstream = kUpstreamIP;
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  if (std::string added = NetworkAdd(nw); added != "success") {
    std::fprintf(stderr, "network add: %s\n", added.c_str());
    return false;
  }
  std::printf("Making %d key pairs...\n", kClients);
  std::vector<Client> clients = BenchClients();

  std::vector<double> adds;
  for (Client& client : clients) {
    auto start = Clock::now();
    std::string added = ClientAdd(client);
    adds.push_back(Seconds(Clock::now() - start));
    if (added != "success") {
      std::fprintf(stderr, "client add %s: %s\n", client.Name.c_str(), added.c_str());
      return false;
    }
  }
  const std::vector<TableRules> rules = bench::SavedRules(kNetworkName);
  const double single = OneCommandPerRule(rules);
  const bool same = [&] {
    std::vector<TableRules> again = bench::SavedRules(kNetworkName);
    for (size_t i = 0; i < rules.size(); ++i) {
      if (again[i].rules != rules[i].rules) return false;
    }
    return true;
  }();

  const double at100 = adds[99];
  const double at2000 = adds[kClients - 1];
  const double around100 = MedianOf(adds, 91, 110);
  const double around2000 = MedianOf(adds, 1981, 2000);
  std::printf("\nClient add to one network (ClientAdd)\n");
  std::printf("  100th add:   %8.1f ms   (median of adds 91-110:     %8.1f ms)\n", at100 * 1e3,
              around100 * 1e3);
  std::printf("  2000th add:  %8.1f ms   (median of adds 1981-2000:  %8.1f ms)\n", at2000 * 1e3,
              around2000 * 1e3);
  std::printf("  the 2000th add's chains, one iptables run per rule: %zu rules, %.1f ms%s\n",
              RuleCount(rules), single * 1e3, same ? "" : "  (contents differ!)");
  const double growth = at2000 / at100;
  const double speedup = single / at2000;
  std::printf("  2000th vs 100th add: %.2fx (target <= 5)  %s\n", growth,
              growth <= 5 ? "met" : "MISSED");
  std::printf("  (medians: %.2fx)\n", around2000 / around100);
  std::printf("  one command per rule vs the 2000th add: %.1fx (target >= 20)  %s\n", speedup,
              speedup >= 20 ? "met" : "MISSED");
  return true;
}

// --- Part two: a full load ---

std::string RandomKey() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  unsigned char text[45];
  EVP_EncodeBlock(text, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(text), 44);
}

// The records only: written to the data folder as the operations leave
// them. The load reads keys without checking that they belong together.
void WriteLoadRecords() {
  int mark = 0;
  for (int n = 0; n < kLoadNetworks; ++n) {
    Network nw;
    nw.Name = "net" + std::to_string(n);
    nw.Address = "10." + std::to_string(100 + n) + ".0.0/16";
    nw.AddressWireGuard = "10." + std::to_string(100 + n) + ".0.1";
    nw.AddressOpenVPN = "10." + std::to_string(100 + n) + ".255.254";
    nw.AddressIKEv2 = "10." + std::to_string(100 + n) + ".255.253";
    nw.Upstream = kUpstreamIP;
    nw.BDownload = nw.BUpload = "0";
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    nw.WireGuard->ListenPort = std::to_string(51900 + n);
    nw.WireGuard->InterfaceName = "wg" + nw.WireGuard->ListenPort;
    nw.GetWireGuardKeys();
    for (int i = 0; i < kLoadClientsPerNetwork; ++i) {
      Client client;
      client.Name = nw.Name + "c" + std::to_string(i);
      client.Username = client.Name;
      client.Password = "benchpassword";
      client.NetworkName = nw.Name;
      client.IPv4 = ClientAddress(100 + n, i);
      client.Status = "enable";
      client.Mangle = std::to_string(++mark);
      client.BDownload = "20";
      client.BUpload = "10";
      client.WireGuard = ClientWireGuard{RandomKey(), RandomKey()};
      nw.Clients[client.Name] = client;
    }
    nw.Write();
  }
}

// loadAndCommit's rows, run in order and timed one by one.
std::vector<std::pair<std::string, double>> TimedLoad() {
  std::vector<std::pair<std::string, double>> rows;
  for (const LoadStep& step : LoadAndCommitSteps()) {
    auto start = Clock::now();
    PanelStatus.SetLoading(step.name);
    if (step.run) step.run();
    rows.push_back({step.name, Seconds(Clock::now() - start)});
  }
  PanelStatus.SetStatus(kStatusOK);
  return rows;
}

void PartTwo() {
  EmptyHost();
  Config.DataDir = FreshDataDir();
  loadAndCommit();
  WriteLoadRecords();
  EmptyHost();

  std::vector<std::pair<std::string, double>> rows = TimedLoad();
  double load = 0;
  for (const auto& [name, seconds] : rows) load += seconds;

  const size_t peers = SplitString(Output("wg", {"show", "all", "allowed-ips"}), '\n').size() - 1;
  const size_t marks = SplitString(Output("iptables-save", {"-t", "mangle"}), '\n').size();
  std::printf("\nFull load-and-commit of %d networks with %d clients each\n", kLoadNetworks,
              kLoadClientsPerNetwork);
  std::printf("  %.1f s (target <= 30 s)  %s; %zu peers, %zu mangle lines\n", load,
              load <= 30 ? "met" : "MISSED", peers, marks);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::printf("  slowest rows:\n");
  for (size_t i = 0; i < 5 && i < rows.size(); ++i) {
    std::printf("    %-32s %8.2f s\n", rows[i].first.c_str(), rows[i].second);
  }
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!InsideSandbox()) {
    std::fprintf(stderr,
                 "clients_bench: changes netfilter, link and tc state; run it inside the test "
                 "sandbox:\n  tests/sandbox/run-in-sandbox.sh build/bench/clients/clients_bench\n");
    return 2;
  }
  Config.DataDir = FreshDataDir();
  Config.LogDir = Config.DataDir;
  Config.LogLevel = "ERROR";
  Config.WebPort = "8098";
  // The host's public address on the default route's link: the networks'
  // upstream.
  Shell("ip link add cvb0 type veth peer name cvb1 && ip address add 203.0.113.7/24 dev cvb0 &&"
        " ip link set cvb0 up && ip link set cvb1 up &&"
        " ip route add default via 203.0.113.1 dev cvb0");
  loadAndCommit();
  if (!PartOne()) return 1;
  WaitForNetworkTasks();
  PartTwo();
  return 0;
}
