// The real binary with the names users give and the sizes the mark pool
// allows, driven over its REST API:
//
// "clients": one network of 10 and of 16,383 clients (the whole mark pool)
// with random names. Each round starts the binary on each size in turn (the
// two sides alternate, so a change of the machine's load falls on both) and
// times the start to the status OK, step by step as the status text moves
// on; then, at the full pool, it deletes a loaded client picked at random,
// adds and deletes names that sort first, into the middle and last (each
// add fills the pool again), and adds the loaded client back. Prints
// medians per size and their ratios, the start's steps side by side, and the
// resident memory after the audit that follows the start.
// Targets: add and delete at 16,383 at most 1.2 times the same at 10;
// start at most 2 times; memory after the audit under 100 MB.
//
// "start": the starts alone, with their steps (for a profiler run).
//
// "marks": the mark rules of one client's add and delete alone, called in
// this process, at 10 and 16,383 clients (what of the "clients" figures is
// netfilter's). Same target.
//
// "reloads": 10,000 clients; 20 rounds of PUT /firewall/reload and the
// audit that follows it; the resident memory after the first and the last
// round. Target: the last at most 1.1 times the first.
//
// CORVATEL_BENCH_PART names one part; "clients" and "reloads" run by
// default. CORVATEL_BENCH_ROUNDS sets fewer reload rounds,
// CORVATEL_BENCH_TURNS fewer turns of the two sizes.
// CORVATEL_BENCH_KEEPALIVE gives the peers a keep-alive (none by default:
// see BenchKeepAlive for what wireguard-go does with one).
// CORVATEL_BENCH_BINARY names another binary (an older build, for a
// before-and-after in the same sandbox).
//
// Changes netfilter, link and tc state: runs only inside the test sandbox,
// which the build target does for it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/clients/panel_api.h"
#include "bench/support/bench_support.h"
#include "corvatel/firewall/network_firewall.h"
#include "corvatel/networks/networks.h"

namespace corvatel {
namespace {

using bench::Call;
using bench::Clock;
using bench::Median;
using bench::Seconds;

// The mark pool holds 16,383 clients: the large side fills it.
constexpr int kSizes[] = {10, 16383};
constexpr int kRounds = 3;

// CORVATEL_BENCH_TURNS sets how many times the two sizes take turns.
int Turns() {
  const char* turns = std::getenv("CORVATEL_BENCH_TURNS");
  return turns ? std::max(1, std::atoi(turns)) : kRounds;
}
constexpr int kReloadClients = 10000;
constexpr int kReloadRounds = 20;

// CORVATEL_BENCH_ROUNDS shortens the reload rounds (on a busy machine).
int ReloadRounds() {
  const char* rounds = std::getenv("CORVATEL_BENCH_ROUNDS");
  return rounds ? std::max(2, std::atoi(rounds)) : kReloadRounds;
}

// Ten lower-case letters, the same sequence in every run.
std::string RandomName(std::mt19937& random) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string name;
  for (int i = 0; i < 10; ++i) name += static_cast<char>(letter(random));
  return name;
}

std::vector<std::string> LoadedNames(int clients) {
  std::mt19937 random(41);
  std::vector<std::string> names;
  for (int i = 0; i < clients; ++i) names.push_back(RandomName(random));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  while (static_cast<int>(names.size()) < clients) names.push_back("x" + std::to_string(names.size()));
  return names;
}

// The panel's resident memory in MB, read from /proc.
double PanelRssMB() {
  const std::string pid = bench::Output("pidof", {"-s", "corvatel"});
  std::ifstream status("/proc/" + std::string(pid.substr(0, pid.find('\n'))) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

// Whether an integrity run is in progress, read from the entry log past
// its end: the status route would encode the whole last result (megabytes
// at 10,000 clients) at every poll, and the memory measured would be the
// bench's own answers.
std::optional<bool> AuditRunning(const std::string& token) {
  testing::HttpAnswer log =
      Call("GET", "/api/v1/integrity/log?from=100000000", bench::Bearer(token));
  if (log.status != 200) return std::nullopt;
  return Contains(log.body, "\"running\":true");
}

// Waits until an audit has started and then (up to ten minutes in all)
// until it has ended. After a start a short audit may have come and gone
// unseen: `mayHaveEnded` stops waiting for its start after 30 s.
bool WaitForAuditEnd(const std::string& token, bool mayHaveEnded) {
  const auto start = Clock::now();
  bool started = false;
  while (Clock::now() - start < std::chrono::minutes(10)) {
    std::optional<bool> running = AuditRunning(token);
    if (running && *running) started = true;
    const bool gone = mayHaveEnded && !started && Clock::now() - start > std::chrono::seconds(30);
    if (running && !*running && (started || gone)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Seconds spent under each status text of a start, in the order the texts
// first appeared. The per-client texts of the shaping step count as one.
struct StartSteps {
  std::vector<std::string> order;
  std::map<std::string, double> seconds;

  void Add(std::string text, double spent) {
    if (const size_t dots = text.find("..."); dots != std::string::npos && text.starts_with("Loading (")) {
      text = text.substr(0, dots + 3) + ")";
    }
    if (!seconds.contains(text)) order.push_back(text);
    seconds[text] += spent;
  }
};

std::string StatusText(const std::string& body) {
  const std::string key = "\"status\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return body.substr(from, body.find('"', from) - from);
}

// Starts the panel; the seconds until its status reads "OK" (negative when
// it did not get there within ten minutes), with the time spent under each
// status text on the way, read by polling the status route. The time before
// the route first answers counts as "(until the first answer)".
double StartWithSteps(std::optional<testing::RunningPanel>& panel, const std::string& token,
                      StartSteps& steps) {
  const auto start = Clock::now();
  panel.emplace();
  std::string text = "(until the first answer)";
  auto since = start;
  while (Clock::now() - start < std::chrono::minutes(10)) {
    testing::HttpAnswer status = Call("GET", "/api/v1/system/status", bench::Bearer(token));
    const auto now = Clock::now();
    const std::string seen = status.status == 200 ? StatusText(status.body) : "";
    if (!seen.empty() && seen != text) {
      steps.Add(text, Seconds(now - since));
      text = seen;
      since = now;
    }
    if (seen == "OK") return Seconds(now - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

struct SizeFigures {
  std::vector<double> starts;
  std::vector<StartSteps> steps;
  std::vector<double> addsFirst, addsMiddle, addsLast, deletes, randomDeletes, readds;
  double rss = 0;
};

void TimeAdd(std::vector<double>& into, const std::string& token, const std::string& name,
             int address) {
  const double seconds = bench::TimedApiAdd(token, name, bench::ClientAddress(70, address));
  if (seconds >= 0) into.push_back(seconds);
}

void TimeDelete(std::vector<double>& into, const std::string& token, const std::string& name) {
  const double seconds = bench::TimedApiDelete(token, name);
  if (seconds >= 0) into.push_back(seconds);
  else std::printf("    delete %s failed\n", name.c_str());
}

// The host as a boot leaves it: no rules, chains, sets, shaping or
// WireGuard link. The sizes take turns in one sandbox, and a start removes
// what it finds: without this the small side would pay for removing the
// large side's 32,766 mark rules, and the ratio would look better than it is.
void ResetHost() {
  (void)bench::Output("bash", {"-c", "for t in filter nat mangle raw; do"
                                     " iptables -t $t -F; iptables -t $t -X;"
                                     " ip6tables -t $t -F; ip6tables -t $t -X; done;"
                                     " ipset destroy; ip link del dev wg51830;"
                                     " tc qdisc del dev cvb0 root; true"});
}

// Starts the panel on `clients` clients into `panel`, on a host as a boot
// leaves it; true once it runs at status OK with its audit ended.
bool StartRound(int clients, int round, SizeFigures& figures, const std::vector<std::string>& names,
                std::string& token, std::optional<testing::RunningPanel>& panel) {
  token = bench::WriteApiPanelData(clients, [&](int i) { return names[i]; });
  ResetHost();
  StartSteps steps;
  const double start = StartWithSteps(panel, token, steps);
  if (start < 0) {
    std::printf("  %5d clients: no status OK\n", clients);
    return false;
  }
  figures.starts.push_back(start);
  figures.steps.push_back(std::move(steps));
  WaitForAuditEnd(token, /*mayHaveEnded=*/true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.rss = PanelRssMB();
  std::printf("  round %d, %5d clients: start %6.2f s, rss after audit %6.1f MB\n", round + 1,
              clients, start, figures.rss);
  return true;
}

void OneRound(int clients, int round, SizeFigures& figures, bool operations) {
  const std::vector<std::string> names = LoadedNames(clients);
  std::string token;
  std::optional<testing::RunningPanel> panel;
  if (!StartRound(clients, round, figures, names, token, panel)) return;
  if (!operations) {
    panel->Stop();
    return;
  }
  // Every add fills the pool again: a loaded client makes room first and
  // comes back last.
  std::mt19937 random(1000 + round);
  std::uniform_int_distribution<int> pick(0, clients - 1);
  int address = 17000;
  for (int i = 0; i < 3; ++i) {
    const std::string& loaded = names[pick(random)];
    TimeDelete(figures.randomDeletes, token, loaded);
    const std::string first = "0a" + std::to_string(round) + std::to_string(i);
    const std::string middle = RandomName(random);
    const std::string last = "zz" + std::to_string(round) + std::to_string(i);
    for (auto [into, name] : {std::pair{&figures.addsFirst, first}, std::pair{&figures.addsMiddle, middle},
                              std::pair{&figures.addsLast, last}}) {
      TimeAdd(*into, token, name, address++);
      TimeDelete(figures.deletes, token, name);
    }
    TimeAdd(figures.readds, token, loaded, address++);
  }
  panel->Stop();
}

// The median of each step's seconds over the rounds, the two sizes side by
// side, in the order the large side met them.
void PrintSteps(const SizeFigures& few, const SizeFigures& many) {
  std::vector<std::string> order;
  for (const auto& figures : {&many, &few}) {
    for (const StartSteps& steps : figures->steps) {
      for (const std::string& text : steps.order) {
        if (std::find(order.begin(), order.end(), text) == order.end()) order.push_back(text);
      }
    }
  }
  auto median = [](const SizeFigures& figures, const std::string& text) {
    std::vector<double> values;
    for (const StartSteps& steps : figures.steps) {
      auto it = steps.seconds.find(text);
      values.push_back(it == steps.seconds.end() ? 0 : it->second);
    }
    return Median(values);
  };
  std::printf("  start, step by step (medians, s):\n");
  for (const std::string& text : order) {
    const double a = median(few, text), b = median(many, text);
    if (a < 0.05 && b < 0.05) continue;
    std::printf("    %-58s %7.2f %7.2f\n", text.c_str(), a, b);
  }
}

void Ratio(const char* what, double few, double many, double target) {
  const double ratio = few > 0 ? many / few : 0;
  std::printf("  %-28s %8.1f ms vs %8.1f ms: %5.2fx", what, few * 1e3, many * 1e3, ratio);
  if (target > 0) std::printf(" (target <= %.1f)  %s", target, ratio <= target ? "met" : "MISSED");
  std::printf("\n");
}

// The starts less their WireGuard commit step, round by round. That step is
// the WireGuard daemon taking the peers, and the sandbox's daemon is
// wireguard-go: at 16,383 peers it alone takes longer than the whole start
// at 10. Printed beside the start, never instead of it.
std::vector<double> StartsLessWireGuardCommit(const SizeFigures& figures) {
  std::vector<double> rest;
  for (size_t i = 0; i < figures.starts.size() && i < figures.steps.size(); ++i) {
    auto step = figures.steps[i].seconds.find("Loading (WireGuard commit)");
    rest.push_back(figures.starts[i] - (step == figures.steps[i].seconds.end() ? 0 : step->second));
  }
  return rest;
}

void PrintStart(const SizeFigures& few, const SizeFigures& many) {
  std::printf("  medians, %d vs %d clients:\n", kSizes[0], kSizes[1]);
  const double startRatio = Median(many.starts) / Median(few.starts);
  std::printf("  %-28s %8.2f s  vs %8.2f s : %5.2fx (target <= 2.0)  %s\n", "start to status OK",
              Median(few.starts), Median(many.starts), startRatio, startRatio <= 2 ? "met" : "MISSED");
  const double fewRest = Median(StartsLessWireGuardCommit(few));
  const double manyRest = Median(StartsLessWireGuardCommit(many));
  std::printf("  %-28s %8.2f s  vs %8.2f s : %5.2fx (the WireGuard daemon's part left out)\n",
              "start less WireGuard commit", fewRest, manyRest, fewRest > 0 ? manyRest / fewRest : 0);
  PrintSteps(few, many);
}

void PartStart() {
  const int turns = Turns();
  std::printf("\nStarts with %d and %d clients, %d rounds taking turns\n", kSizes[0], kSizes[1], turns);
  SizeFigures few, many;
  for (int round = 0; round < turns; ++round) {
    OneRound(kSizes[0], round, few, /*operations=*/false);
    OneRound(kSizes[1], round, many, /*operations=*/false);
  }
  PrintStart(few, many);
}

void PartClients() {
  const int turns = Turns();
  std::printf("\nClients with random names, %d and %d, %d rounds taking turns\n", kSizes[0],
              kSizes[1], turns);
  SizeFigures few, many;
  for (int round = 0; round < turns; ++round) {
    OneRound(kSizes[0], round, few, /*operations=*/true);
    OneRound(kSizes[1], round, many, /*operations=*/true);
  }
  auto all = [](const SizeFigures& f) {
    std::vector<double> v = f.addsFirst;
    v.insert(v.end(), f.addsMiddle.begin(), f.addsMiddle.end());
    v.insert(v.end(), f.addsLast.begin(), f.addsLast.end());
    v.insert(v.end(), f.readds.begin(), f.readds.end());
    return v;
  };
  auto deletes = [](const SizeFigures& f) {
    std::vector<double> v = f.deletes;
    v.insert(v.end(), f.randomDeletes.begin(), f.randomDeletes.end());
    return v;
  };
  PrintStart(few, many);
  Ratio("add, name sorting first", Median(few.addsFirst), Median(many.addsFirst), 0);
  Ratio("add, name in the middle", Median(few.addsMiddle), Median(many.addsMiddle), 0);
  Ratio("add, name sorting last", Median(few.addsLast), Median(many.addsLast), 0);
  Ratio("re-add of a loaded name", Median(few.readds), Median(many.readds), 0);
  Ratio("add, all names", Median(all(few)), Median(all(many)), 1.2);
  Ratio("delete of an added client", Median(few.deletes), Median(many.deletes), 0);
  Ratio("delete of a loaded client", Median(few.randomDeletes), Median(many.randomDeletes), 0);
  Ratio("delete, all", Median(deletes(few)), Median(deletes(many)), 1.2);
  std::printf("  rss after the audit at %d clients: %.1f MB (target < 100)  %s\n", kSizes[1],
              many.rss, many.rss > 0 && many.rss < 100 ? "met" : "MISSED");
}

// PUT /firewall/reload, then waits until the audit it starts has ended.
bool ReloadAndAudit(const std::string& token) {
  testing::HttpAnswer put = Call("PUT", "/api/v1/firewall/reload", bench::Bearer(token), "");
  if (put.status != 200 && put.status != 202) {
    std::printf("    reload: %d %s\n", put.status, put.body.c_str());
    return false;
  }
  return WaitForAuditEnd(token, /*mayHaveEnded=*/false);
}

void PartReloads() {
  const int rounds = ReloadRounds();
  std::printf("\n%d rounds of PUT /firewall/reload and its audit at %d clients\n", rounds,
              kReloadClients);
  const std::vector<std::string> names = LoadedNames(kReloadClients);
  const std::string token =
      bench::WriteApiPanelData(kReloadClients, [&](int i) { return names[i]; });
  std::optional<testing::RunningPanel> panel;
  if (bench::StartToStatusOK(panel, token) < 0) return;
  WaitForAuditEnd(token, /*mayHaveEnded=*/true);
  std::printf("  after the start and its audit: %6.1f MB\n", PanelRssMB());
  double first = 0, last = 0, highest = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto start = Clock::now();
    if (!ReloadAndAudit(token)) {
      std::printf("  round %d did not end; no ratio\n", round);
      panel->Stop();
      return;
    }
    // The run hands its freed memory back right after it reports its end.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = PanelRssMB();
    highest = std::max(highest, last);
    if (round == 1) first = last;
    std::printf("  round %2d: %6.2f s, rss %6.1f MB\n", round, Seconds(Clock::now() - start), last);
  }
  const double ratio = first > 0 ? last / first : 0;
  std::printf("  highest rss after a round: %.1f MB\n", highest);
  std::printf("  rss after round %d vs round 1: %.2fx (target <= 1.1)  %s\n", rounds, ratio,
              ratio > 0 && ratio <= 1.1 ? "met" : "MISSED");
  panel->Stop();
}

// The mark rules of one client alone (CommitClientMarkRules), in this
// process against the sandbox's kernel: what of a client add or delete is
// netfilter's, apart from the rest of the panel's work. The network holds
// 10 or 16,383 clients in turn, alone in the mangle table each time.
void MarkTurn(int clients, int turn, std::vector<double>& adds, std::vector<double>& deletes) {
  const std::string name = "marks";
  const std::vector<std::string> names = LoadedNames(clients);
  Network nw;
  nw.Name = NetworkName::FromText(name);
  nw.Address = Cidr::FromText("10.64.0.0/10");
  for (int i = 0; i < clients; ++i) {
    Client client;
    client.Name = ClientName::FromText(names[i]);
    client.NetworkName = NetworkName::FromText(name);
    client.IPv4 = HostAddress::FromText(bench::ClientAddress(70, i));
    client.Mangle = TrafficMark::FromText(std::to_string(i + 1));
    client.Status = ClientStatus::Enabled();
    nw.Clients[client.Name.Text()] = client;
  }
  SNetworks.SetNetwork(nw);
  deleteNetworkChainsOnly(name);
  bench::Applied(CreateNetworkChains(name), "chain creation");
  bench::Applied(CommitNetworkChains(nw), "chain refill");
  std::mt19937 random(2000 + turn);
  std::uniform_int_distribution<int> pick(0, clients - 1);
  for (int i = 0; i < 20; ++i) {
    const Client client = nw.Clients.at(names[pick(random)]);
    SNetworks.DeleteClient(name, client.Name.Text());
    auto start = Clock::now();
    bench::Applied(CommitClientMarkRules(name, client, std::nullopt), "mark rules delete");
    deletes.push_back(Seconds(Clock::now() - start));
    SNetworks.SetClient(client);
    start = Clock::now();
    bench::Applied(CommitClientMarkRules(name, std::nullopt, client), "mark rules add");
    adds.push_back(Seconds(Clock::now() - start));
  }
  deleteNetworkChainsOnly(name);
  SNetworks.DeleteNetwork(name);
}

void PartMarks() {
  const int turns = Turns();
  std::printf("\nMark rules of one client, %d and %d clients, %d rounds taking turns\n", kSizes[0],
              kSizes[1], turns);
  std::vector<double> adds[2], deletes[2];
  for (int turn = 0; turn < turns; ++turn) {
    for (int size : {0, 1}) MarkTurn(kSizes[size], turn, adds[size], deletes[size]);
  }
  Ratio("mark rules of an add", Median(adds[0]), Median(adds[1]), 1.2);
  Ratio("mark rules of a delete", Median(deletes[0]), Median(deletes[1]), 1.2);
}

}  // namespace
}  // namespace corvatel

int main() {
  using namespace corvatel;
  if (!bench::InsideSandbox()) {
    std::fprintf(stderr, "scale_bench: changes netfilter, link and tc state; run it inside the "
                         "test sandbox:\n  tests/sandbox/run-in-sandbox.sh build/bench/scale/scale_bench\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The host's public address on the default route's link: the network's
  // upstream.
  (void)bench::Output("bash", {"-c", "ip link add cvb0 type veth peer name cvb1 &&"
                                     " ip address add 203.0.113.7/24 dev cvb0 && ip link set cvb0 up &&"
                                     " ip link set cvb1 up && ip route add default via 203.0.113.1 dev cvb0"});
  const char* part = std::getenv("CORVATEL_BENCH_PART");
  const std::string only = part ? part : "";
  if (only == "start") PartStart();
  if (only.empty() || only == "clients") PartClients();
  if (only.empty() || only == "reloads") PartReloads();
  if (only == "marks") PartMarks();
  return 0;
}
