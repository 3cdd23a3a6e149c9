// The panel cut short in the middle of a change, as a crash cuts it: the
// test waits for the effect that marks a step (a file, a program the panel
// runs), stops the panel with SIGSTOP there so that it takes no further
// step, then ends it with SIGKILL. The programs it had started run to their
// end, as they would after the panel alone died.
//
// And the comparisons that follow a restart: the kernel state against the
// one a clean start builds, the audit's findings, and the OpenVPN
// certificates against the clients.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/record_file.h"
#include "base/strings.h"
#include "host/host_state.h"
#include "http/api_caller.h"
#include "http/running_panel.h"
#include "http/vpn_host.h"

namespace corvatel::testing {

inline constexpr char kPki[] = "/usr/local/corvatel/openvpn/pki";

// pid → parent pid of every process of the sandbox that is not a zombie.
inline std::map<pid_t, pid_t> LiveParents() {
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z' && state != 'X') parents[std::stoi(name)] = parent;
  }
  return parents;
}

inline std::vector<pid_t> DescendantsOf(pid_t root) {
  const std::map<pid_t, pid_t> parents = LiveParents();
  std::vector<pid_t> found;
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (tree.contains(parent) && !tree.contains(pid)) {
        tree.insert(pid);
        found.push_back(pid);
        grew = true;
      }
    }
  }
  return found;
}

inline std::string CommandLineOf(pid_t pid) {
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return "";
  for (char& c : *text) {
    if (c == '\0') c = ' ';
  }
  return *text;
}

inline bool Running(pid_t pid) { return LiveParents().contains(pid); }

// Checks (for up to 30 s) every 100 µs whether `reached` holds, so that the
// panel is stopped right behind the step that marks it. A busy spin would
// take a whole core from the panel and the programs it runs, and on a
// loaded machine with two cores it slowed every step it waited for; a
// thread that wakes from a short sleep is also scheduled sooner than one
// that used up its share spinning.
inline bool SpinUntil(const std::function<bool()>& reached) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

inline bool WaitUntil(const std::function<bool()>& reached, int seconds = 30) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends the panel by SIGKILL and waits for the programs it had started to
// end, daemons (a server, a WireGuard link's process) aside: they run on.
inline void Crash(RunningPanel& panel) {
  std::vector<pid_t> runs;
  for (pid_t child : DescendantsOf(panel.pid())) {
    const std::string command = CommandLineOf(child);
    if (command.find("wireguard-go") == std::string::npos && command.find("--daemon") == std::string::npos) {
      runs.push_back(child);
    }
  }
  panel.Kill();
  for (pid_t run : runs) WaitUntil([run] { return !Running(run); });
}

// Stops the panel once `reached` holds; false when it never did.
inline bool StopWhen(RunningPanel& panel, const std::function<bool()>& reached) {
  if (!SpinUntil(reached)) return false;
  ::kill(panel.pid(), SIGSTOP);
  return true;
}

// Stops the panel while it runs a program whose command line holds
// `words`, and lets that program end: the panel is stopped right after the
// step the program makes, before the next.
inline bool StopAfterRunOf(RunningPanel& panel, const std::string& words) {
  pid_t run = 0;
  const bool seen = SpinUntil([&] {
    for (pid_t child : DescendantsOf(panel.pid())) {
      if (CommandLineOf(child).find(words) != std::string::npos) {
        run = child;
        return true;
      }
    }
    return false;
  });
  if (!seen) return false;
  // A program fed on standard input waits for the panel to write it all:
  // the panel is stopped only once it has closed its end.
  const auto link = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
  };
  const std::string input = link("/proc/" + std::to_string(run) + "/fd/0");
  if (input.starts_with("pipe:")) {
    SpinUntil([&] {
      std::error_code error;
      for (const auto& fd :
           std::filesystem::directory_iterator("/proc/" + std::to_string(panel.pid()) + "/fd", error)) {
        if (link(fd.path().string()) == input) return false;
      }
      return true;
    });
  }
  ::kill(panel.pid(), SIGSTOP);
  return WaitUntil([run] { return !Running(run); });
}

// The folder of the programs whose runs a test can hold at their end
// (tests/sandbox/held-run); first on the PATH of every panel the test
// starts once HoldableRunsOf has put it there.
inline constexpr char kHeldRuns[] = "/tmp/corvatel-held-runs";

// Runs of `program` by the panels started from now on pass through
// held-run, which holds one at its end when HoldNextRunOf asks.
inline void HoldableRunsOf(const std::string& program) {
  std::filesystem::create_directories(kHeldRuns);
  const std::filesystem::path link = std::filesystem::path(kHeldRuns) / program;
  std::error_code error;
  std::filesystem::remove(link, error);
  std::filesystem::create_symlink(CORVATEL_SANDBOX_DIR "/held-run", link);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (!path.starts_with(std::string(kHeldRuns) + ":")) ::setenv("PATH", (kHeldRuns + (":" + path)).c_str(), 1);
}

// The next run of `program` to end (HoldableRunsOf) is held there until
// StopAfterHeldRunOf has seen it.
inline void HoldNextRunOf(const std::string& program) {
  std::ofstream(std::string(kHeldRuns) + "/" + program + ".armed");
}

// Stops the panel while the run of `program` that HoldNextRunOf armed is
// held at its end, then lets that run end: the panel is stopped right after
// that run's step, however short the run, and before any later run.
inline bool StopAfterHeldRunOf(RunningPanel& panel, const std::string& program) {
  const std::string held = std::string(kHeldRuns) + "/" + program + ".held";
  if (!SpinUntil([&] { return std::filesystem::exists(held); })) return false;
  ::kill(panel.pid(), SIGSTOP);
  std::filesystem::remove(held);
  return true;
}

// Lets a held run go and disarms a hold no run took.
inline void ReleaseHeldRunsOf(const std::string& program) {
  std::error_code error;
  for (const char* state : {".armed", ".held"}) {
    std::filesystem::remove(std::string(kHeldRuns) + "/" + program + state, error);
  }
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }
inline std::string ClientFile(const std::string& name) {
  return std::string(kPanelDataDir) + "clients/" + name + "/" + name;
}
inline std::string NetworkFile(const std::string& name) {
  return std::string(kPanelDataDir) + "networks/" + name + "/" + name;
}
inline std::string IssuedCert(const std::string& name) { return std::string(kPki) + "/issued/" + name + ".crt"; }
inline bool ChainExists(const std::string& chain, const std::string& table = "filter") {
  return std::system(("iptables -t " + table + " -n -L " + chain + " >/dev/null 2>&1").c_str()) == 0;
}

// The certificates easy-rsa's index holds as valid, by common name (one
// name may have several).
inline std::multiset<std::string> ValidCertificates() {
  std::multiset<std::string> valid;
  auto index = ReadWholeFile(std::string(kPki) + "/index.txt");
  if (!index) return valid;
  for (const std::string& line : SplitString(*index, '\n')) {
    const std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() < 6 || fields[0] != "V") continue;
    const size_t cn = fields[5].find("/CN=");
    if (cn != std::string::npos) valid.insert(fields[5].substr(cn + 4));
  }
  return valid;
}

// The findings of the audit the last start ended with, "description
// (status)" each; waits for it to end.
inline std::vector<std::string> AuditFindings(const std::string& token) {
  Json last;
  WaitUntil([&] {
    Json status = Get("/integrity/status", token).data();
    if (!status.is_object() || status["running"] != false || !status.contains("last")) return false;
    last = status["last"];
    return true;
  });
  std::vector<std::string> findings;
  if (!last.is_object()) return {"no audit ran"};
  for (const Json& entry : last["entries"]) {
    if (entry["status"] == "ok" || entry["status"] == "skipped") continue;
    findings.push_back(entry["description"].get<std::string>() + " (" + entry["status"].get<std::string>() + ")");
  }
  return findings;
}

// What the host the running panel built differs from what a clean start
// builds from the same records (KernelState::DifferencesFrom): the panel is
// stopped, the VPN kernel state cleared and the panel started again.
inline std::string DifferencesFromACleanStart(std::optional<RunningPanel>& panel, const std::string& token,
                                              const std::vector<std::string>& devices) {
  const KernelState built = KernelState::Read(devices);
  panel->Stop();
  ClearVpnKernelState();
  Shell("tc qdisc del dev " + std::string(kUplink) + " root 2>/dev/null");
  StartPanel(panel, token);
  return built.DifferencesFrom(KernelState::Read(devices));
}

}  // namespace corvatel::testing
