// What adding one client costs as its network grows, what a full
// load-and-commit costs for a host of 20 networks with 250 clients each,
// and what the real binary costs over its REST API with 10, 1,000 and
// 10,000 clients. Every figure is printed as soon as it is measured.
//
// Part one grows one WireGuard network to 2,000 clients (each client with
// bandwidth limits, so with a peer, two mark rules and four classes) and
// times the adds 91 to 110 and 1,981 to 2,000 one by one; the clients
// between are stored and committed in one refill. It prints the 100th and
// the 2,000th add, then reads back the chains and writes the first rules
// again one `iptables` run per rule, scaled to the whole chain.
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
// Part three writes a data folder with one network of 10, 1,000 and then
// 10,000 clients, starts the real binary on it and times the start to the
// status OK, then single client adds and deletes through the REST API
// (median of several), and once the rate of token- and cookie-authenticated
// reads of the status (wrk, five rounds taking turns, medians). Targets: the add at 10,000
// clients costs at most 1.2 times the add at 10; the start with 10,000
// clients at most 3 times the start with 10; token reads at least 0.8
// times the cookie rate.
//
// CORVATEL_BENCH_API_ONLY=1 runs part three alone; CORVATEL_BENCH_BINARY
// names another binary for it (an older build, for a before-and-after).
//
// Changes netfilter, link and tc state: runs only inside the test sandbox
// (tests/sandbox/run-in-sandbox.sh), which the build target does for it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/shell_split.h"
#include "base/strings.h"
#include "config/config.h"
#include "bench/clients/panel_api.h"
#include "bench/support/bench_support.h"
#include "bench/support/chain_rules.h"
#include "corvatel/operations/client_operations.h"
#include "corvatel/startup/loader.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/networks/networks.h"
#include "corvatel/shaping/traffic_control.h"
#include "corvatel/wireguard/wireguard.h"
#include "corvatel/system/status.h"
#include "corvatel/wireguard/wireguard_settings.h"

namespace corvatel {
namespace {

using bench::Clock;
using bench::Median;
using bench::RuleCount;
using bench::Seconds;
using bench::TableRules;

constexpr char kNetworkName[] = "bench";
constexpr char kUpstreamIP[] = "203.0.113.7";
constexpr int kClients = 2000;
constexpr size_t kPerRuleSample = 200;
constexpr int kLoadNetworks = 20;
constexpr int kLoadClientsPerNetwork = 250;

using bench::InsideSandbox;
using bench::Output;
using bench::RandomKey;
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

std::string LoadAddress(int second, int index) {
  return "10." + std::to_string(second) + "." + std::to_string(1 + index / 250) + "." +
         std::to_string(2 + index % 250);
}

// --- Part one: adds to one network ---

// The adds that are timed, numbered from 1: around the 100th and up to the
// 2000th. The clients between are written as records and committed in one
// refill, which leaves the kernel as the adds one by one would (the host
// test client_changes shows it) in a fraction of the time.
constexpr int kTimedAdds[][2] = {{91, 110}, {1981, 2000}};

bool TimedAdd(int number) {
  for (const auto& [first, last] : kTimedAdds) {
    if (number >= first && number <= last) return true;
  }
  return false;
}

std::vector<Client> BenchClients() {
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    Client client;
    client.Name = ClientName::FromText("c" + std::to_string(i + 1));
    client.Username = "u" + std::to_string(i + 1);
    client.Password = "benchpassword";
    client.NetworkName = NetworkName::FromText(kNetworkName);
    client.IPv4 = HostAddress::FromText(LoadAddress(64, i));
    client.Status = ClientStatus::Enabled();
    client.BDownload = Bandwidth::FromText("20");
    client.BUpload = Bandwidth::FromText("10");
    // The API hands add a client with its keys already made; a stored
    // client's keys are read without checking that they belong together.
    if (TimedAdd(i + 1)) {
      client.GetKeys();
    } else {
      client.WireGuard = ClientWireGuard{RandomKey(), RandomKey()};
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

// Clients number `first` to `last` (from 1) stored with the marks the adds
// would have given them, then put into the kernel: one refill of the
// network's chains, its peers in one `wg` run, their classes in one `tc`
// run.
bool FillClients(std::vector<Client>& clients, int first, int last) {
  std::vector<Client> filled;
  for (int number = first; number <= last; ++number) {
    Client& client = clients[number - 1];
    client.Mangle = TrafficMark::Of(number);
    if (Outcome saved = SNetworks.SaveClient(client); !saved.IsDone()) {
      std::fprintf(stderr, "client save %s: %s\n", client.Name.Text().c_str(), saved.message().c_str());
      return false;
    }
    filled.push_back(client);
  }
  std::optional<Network> nw = SNetworks.GetNetwork(kNetworkName);
  if (!nw) return false;
  bench::Applied(CommitNetworkFirewall(*nw), "network firewall");
  bench::Applied(CommitLinkPeers(*nw), "WireGuard peers");
  bench::Applied(TC.CommitAddSpeedLimits(filled), "speed limits");
  return true;
}

// The median of the adds numbered first..last (from 1), in seconds.
double MedianOf(const std::map<int, double>& adds, int first, int last) {
  std::vector<double> times;
  for (int number = first; number <= last; ++number) times.push_back(adds.at(number));
  return Median(times);
}

bool PartOne() {
  Network nw;
  nw.Name = NetworkName::FromText(kNetworkName);
  nw.Address = Cidr::FromText("10.64.0.0/16");
  nw.Upstream = kUpstreamIP;
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  if (Outcome added = NetworkAdd(nw); !added.IsDone()) {
    std::fprintf(stderr, "network add: %s\n", added.message().c_str());
    return false;
  }
  std::vector<Client> clients = BenchClients();

  std::map<int, double> adds;
  int next = 1;
  for (const auto& [first, last] : kTimedAdds) {
    if (next < first && !FillClients(clients, next, first - 1)) return false;
    std::printf("  clients 1-%d in place\n", first - 1);
    for (int number = first; number <= last; ++number) {
      Client& client = clients[number - 1];
      auto start = Clock::now();
      Outcome added = ClientAdd(client);
      adds[number] = Seconds(Clock::now() - start);
      if (!added.IsDone()) {
        std::fprintf(stderr, "client add %s: %s\n", client.Name.Text().c_str(), added.message().c_str());
        return false;
      }
    }
    std::printf("  adds %d-%d: median %8.1f ms\n", first, last, MedianOf(adds, first, last) * 1e3);
    next = last + 1;
  }
  // Every run of the comparison costs about the same; a sample of each
  // table's rules is timed and scaled to the whole count, and the chains
  // are refilled after it.
  const std::vector<TableRules> rules = bench::SavedRules(kNetworkName);
  const double single = bench::OneCommandPerRuleEstimate(rules, kPerRuleSample);
  if (std::optional<Network> stored = SNetworks.GetNetwork(kNetworkName)) {
    bench::Applied(CommitNetworkFirewall(*stored), "network firewall");
  }
  const bool same = [&] {
    std::vector<TableRules> again = bench::SavedRules(kNetworkName);
    for (size_t i = 0; i < rules.size(); ++i) {
      if (again[i].rules != rules[i].rules) return false;
    }
    return true;
  }();

  const double at100 = adds.at(100);
  const double at2000 = adds.at(kClients);
  const double around100 = MedianOf(adds, 91, 110);
  const double around2000 = MedianOf(adds, 1981, 2000);
  std::printf("\nClient add to one network (ClientAdd)\n");
  std::printf("  100th add:   %8.1f ms   (median of adds 91-110:     %8.1f ms)\n", at100 * 1e3,
              around100 * 1e3);
  std::printf("  2000th add:  %8.1f ms   (median of adds 1981-2000:  %8.1f ms)\n", at2000 * 1e3,
              around2000 * 1e3);
  std::printf("  the 2000th add's chains, one iptables run per rule: %zu rules, %.1f ms"
              " (estimated from %zu rules per table)%s\n",
              RuleCount(rules), single * 1e3, kPerRuleSample,
              same ? "" : "  (a refill left other rules!)");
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

// The records only: written to the data folder as the operations leave
// them. The load reads keys without checking that they belong together.
void WriteLoadRecords() {
  int mark = 0;
  for (int n = 0; n < kLoadNetworks; ++n) {
    Network nw;
    nw.Name = NetworkName::FromText("net" + std::to_string(n));
    nw.Address = Cidr::FromText("10." + std::to_string(100 + n) + ".0.0/16");
    nw.AddressWireGuard = HostAddress::FromText("10." + std::to_string(100 + n) + ".0.1");
    nw.AddressOpenVPN = HostAddress::FromText("10." + std::to_string(100 + n) + ".255.254");
    nw.AddressIKEv2 = HostAddress::FromText("10." + std::to_string(100 + n) + ".255.253");
    nw.Upstream = kUpstreamIP;
    nw.BDownload = nw.BUpload = Bandwidth::FromText("0");
    nw.WireGuard.emplace();
    nw.WireGuard->Enabled = true;
    nw.WireGuard->ListenPort = Port::FromText(std::to_string(51900 + n));
    nw.WireGuard->InterfaceName = "wg" + nw.WireGuard->ListenPort.Text();
    nw.GetWireGuardKeys();
    for (int i = 0; i < kLoadClientsPerNetwork; ++i) {
      Client client;
      client.Name = ClientName::FromText(nw.Name.Text() + "c" + std::to_string(i));
      client.Username = client.Name.Text();
      client.Password = "benchpassword";
      client.NetworkName = nw.Name;
      client.IPv4 = HostAddress::FromText(LoadAddress(100 + n, i));
      client.Status = ClientStatus::Enabled();
      client.Mangle = TrafficMark::Of(++mark);
      client.BDownload = Bandwidth::FromText("20");
      client.BUpload = Bandwidth::FromText("10");
      client.WireGuard = ClientWireGuard{RandomKey(), RandomKey()};
      nw.Clients[client.Name.Text()] = client;
    }
    (void)nw.Write();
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

// --- Part three: the real binary over its API ---

constexpr int kApiSizes[] = {10, 1000, 10000};
constexpr int kApiAdds = 7;
constexpr int kRateSeconds = 3;
constexpr int kRateRounds = 5;

struct ApiFigures {
  double start = 0;  // seconds to status OK
  double add = 0;    // median seconds of one API add
  double remove = 0; // median seconds of one API delete
};

// The adds go to addresses past the loaded clients', named after the size.
ApiFigures MeasureApi(int clients, bool rates) {
  const std::string token = bench::WriteApiPanelData(clients);
  std::optional<testing::RunningPanel> panel;
  ApiFigures figures;
  figures.start = bench::StartToStatusOK(panel, token);
  std::printf("  %5d clients: start to status OK %7.2f s\n", clients, figures.start);
  if (figures.start < 0) return figures;
  bench::WaitForAudit(token);

  std::vector<double> adds, deletes;
  for (int i = 0; i < kApiAdds; ++i) {
    const std::string name = "n" + std::to_string(clients) + "x" + std::to_string(i);
    adds.push_back(bench::TimedApiAdd(token, name, bench::ClientAddress(70, 12000 + i)));
  }
  for (int i = 0; i < kApiAdds; ++i) {
    deletes.push_back(bench::TimedApiDelete(token, "n" + std::to_string(clients) + "x" + std::to_string(i)));
  }
  figures.add = Median(adds);
  figures.remove = Median(deletes);
  std::printf("  %5d clients: one API add %7.1f ms, one API delete %7.1f ms (medians of %d)\n",
              clients, figures.add * 1e3, figures.remove * 1e3, kApiAdds);

  if (rates) {
    const std::string bearer = "Authorization: Bearer " + token;
    const std::string cookie = "Cookie: " + bench::SessionCookie();
    // One unmeasured run of each first: the first requests of a fresh
    // process fill its caches and its thread pool. Then both sides take
    // turns, so that a change of the machine's load falls on both.
    (void)bench::StatusRate(cookie, 1);
    (void)bench::StatusRate(bearer, 1);
    std::vector<double> byCookie, byToken;
    for (int round = 0; round < kRateRounds; ++round) {
      byCookie.push_back(bench::StatusRate(cookie, kRateSeconds));
      byToken.push_back(bench::StatusRate(bearer, kRateSeconds));
      std::printf("  GET /api/v1/system/status, round %d: cookie %9.0f req/s, token %9.0f req/s\n",
                  round + 1, byCookie.back(), byToken.back());
    }
    const double cookieRate = Median(byCookie);
    const double ratio = cookieRate > 0 ? Median(byToken) / cookieRate : 0;
    std::printf("  medians of %d: cookie %9.0f req/s, token %9.0f req/s\n", kRateRounds,
                cookieRate, Median(byToken));
    std::printf("  token vs cookie rate: %.2fx (target >= 0.8)  %s\n", ratio,
                ratio >= 0.8 ? "met" : "MISSED");
  }
  panel->Stop();
  EmptyHost();
  return figures;
}

void PartThree() {
  std::printf("\nThe real binary over its REST API, one network on a /16\n");
  std::vector<ApiFigures> figures;
  for (int clients : kApiSizes) figures.push_back(MeasureApi(clients, clients == kApiSizes[0]));
  const ApiFigures& few = figures.front();
  const ApiFigures& many = figures.back();
  if (few.add <= 0 || many.add <= 0 || few.start <= 0 || many.start <= 0) {
    std::printf("  a run failed; no ratios\n");
    return;
  }
  const double addRatio = many.add / few.add;
  const double startRatio = many.start / few.start;
  std::printf("  API add at %d vs at %d clients: %.2fx (target <= 1.2)  %s\n", kApiSizes[2],
              kApiSizes[0], addRatio, addRatio <= 1.2 ? "met" : "MISSED");
  std::printf("  API delete at %d vs at %d clients: %.2fx\n", kApiSizes[2], kApiSizes[0],
              many.remove / few.remove);
  std::printf("  start with %d vs with %d clients: %.2fx (target <= 3)  %s\n", kApiSizes[2],
              kApiSizes[0], startRatio, startRatio <= 3 ? "met" : "MISSED");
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
  // Each figure is printed as it comes, also into a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  // Part three alone, for a run against an older binary
  // (CORVATEL_BENCH_BINARY): parts one and two measure this build's code.
  const char* apiOnly = std::getenv("CORVATEL_BENCH_API_ONLY");
  if (apiOnly == nullptr || std::string(apiOnly) != "1") {
    if (!PartOne()) return 1;
    WaitForNetworkTasks();
    PartTwo();
  }
  PartThree();
  return 0;
}
