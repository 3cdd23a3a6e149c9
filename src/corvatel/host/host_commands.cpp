/*
 * Runs host programs through runner_ and shapes each outcome for its kind of caller: a Result for
 * changes, plain text for queries, the raw ProcessResult where the caller judges the exit itself.
 * Methods given a program name look up its path first, while those given a path run it directly.
 * The iptables, ip and ipset changes and RunBatch hold HostStateMutex during the run; the queries
 * and service calls do not take it.
 */
#include "corvatel/host/host_commands.h"

#include <filesystem>

#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host_state_lock.h"

namespace corvatel {

namespace {

// Queries read what the program prints on standard output; its complaints on
// standard error are not an answer.
ProcessOptions StdoutOnly() {
  ProcessOptions options;
  options.combine_output = false;
  return options;
}

// The first line of a text, without its line feed.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Logs a missing program at ERROR; Find does the same lookup silently, for callers to whom absence
// is an ordinary answer.
std::optional<std::string> HostCommands::LookPathOrLog(const std::string& program) {
  auto path = runner_->LookPath(program);
  if (!path) {
    LogERROR("Package not found: " + program);
    return std::nullopt;
  }
  return *path;
}

std::optional<std::string> HostCommands::Find(const std::string& program) {
  auto path = runner_->LookPath(program);
  return path ? std::optional<std::string>(*path) : std::nullopt;
}

Result<void> HostCommands::iptablesExec(const Args& args) { return RunTablesTool("iptables", args); }

Result<void> HostCommands::ip6tablesExec(const Args& args) { return RunTablesTool("ip6tables", args); }

// The lookup happens before the lock, so a missing program never waits for HostStateMutex.
Result<void> HostCommands::RunTablesTool(const char* program, const Args& args) {
  auto path = LookPathOrLog(program);
  if (!path) return Error{std::string("Package not found: ") + program};
  std::lock_guard lock(HostStateMutex());
  return RunStep(*path, args);
}

// The first word is the program and the rest are its arguments. An empty command counts as done.
Result<void> HostCommands::ipExec(const Args& command) {
  if (command.empty()) return Ok();
  auto path = LookPathOrLog(command.front());
  if (!path) return Error{"Package not found: " + command.front()};
  std::lock_guard lock(HostStateMutex());
  auto run = runner_->Run(*path, Args(command.begin() + 1, command.end()));
  std::string failure;
  if (!run) {
    failure = run.error().message;
  } else if (!run->Success()) {
    failure = run->Describe() + " " + std::string(TrimSpace(run->output));
  } else {
    return Ok();
  }
  const std::string line = JoinWords(command);
  // Removing something that is already absent is normal in cleanups, so a failed delete or flush
  // is logged at DEBUG and answered Ok. The spaces matter: "ip route flush table 7" matches, but a
  // command that ends in "flush" does not. A program that is not found is still an error, since
  // that return comes earlier.
  bool expected = Contains(line, " del ") || Contains(line, " flush ");
  logwrite("ipExec failed: " + line + " → " + failure, expected ? "DEBUG" : "ERROR");
  if (expected) return Ok();
  return Error{line + ": " + failure};
}

// Takes no lock itself; RunTablesTool holds it around the call.
Result<void> HostCommands::RunStep(const std::string& path, const Args& args) {
  auto run = runner_->Run(path, args);
  if (run && run->Success()) return Ok();
  // Messages name the program without its folder, so "/usr/sbin/iptables" reads "iptables".
  Args words{std::filesystem::path(path).filename().string()};
  words.insert(words.end(), args.begin(), args.end());
  const std::string why = run ? run->Describe() + " " + std::string(TrimSpace(run->output)) : run.error().message;
  return Error{JoinWords(words) + ": " + std::string(TrimSpace(why))};
}

bool HostCommands::ipsetAvailable() { return Find("ipset").has_value(); }

Result<void> HostCommands::ipsetExec(const Args& args) {
  auto path = runner_->LookPath("ipset");
  // A host without ipset gets the lookup's error and no log line; ipsetAvailable lets callers ask
  // beforehand.
  if (!path) return path.error();
  std::lock_guard lock(HostStateMutex());
  auto run = runner_->Run(*path, args);
  if (run && run->Success()) return Ok();
  std::string output = run ? std::string(TrimSpace(run->output)) : run.error().message;
  LogERROR("ipsetExec: " + *path + " " + JoinWords(args) + " → " + output);
  return Error{run ? "ipset " + run->Describe() + ": " + output : run.error().message};
}

void HostCommands::RunIgnoringOutcome(const std::string& path, const Args& args) {
  (void)runner_->Run(path, args);
}

// Keeps what was printed even when the exit is a failure, and gives "" only when the run itself
// yields no result or nothing was printed. OutputOrEmpty is the strict form that drops the text of
// a failed run.
std::string HostCommands::OutputOf(const std::string& path, const Args& args) {
  auto run = runner_->Run(path, args, StdoutOnly());
  return run ? std::move(run->output) : "";
}

std::string HostCommands::OutputOrEmpty(const std::string& path, const Args& args) {
  auto run = runner_->Run(path, args, StdoutOnly());
  return run && run->Success() ? std::move(run->output) : "";
}

std::optional<std::string> HostCommands::OutputOfLogged(const std::string& program,
                                                        const Args& args) {
  auto path = LookPathOrLog(program);
  // nullopt means the program is missing; a run that failed shows up as whatever it printed,
  // possibly "".
  if (!path) return std::nullopt;
  return OutputOf(*path, args);
}

// Tells a failed query from an empty answer, which the text-only methods cannot. ListInput needs
// this so that a failed listing is not taken for an empty chain.
Result<std::string> HostCommands::OutputOrError(const std::string& program, const Args& args) {
  Args words{program};
  words.insert(words.end(), args.begin(), args.end());
  const std::string command = JoinWords(words);
  auto path = runner_->LookPath(program);
  if (!path) return Error{command + ": " + path.error().message};
  auto run = runner_->Run(*path, args, StdoutOnly());
  if (!run) return Error{command + ": " + run.error().message};
  if (!run->Success()) {
    // Standard error is kept apart from the output here, so the program's complaint can go into
    // the message while the answer stays pure.
    return Error{command + ": " + run->Describe() + ": " +
                 std::string(TrimSpace(run->error_output))};
  }
  return std::move(run->output);
}

std::string HostCommands::TranscriptOf(const std::string& path, const Args& args, std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  auto run = runner_->Run(path, args, options);
  return run ? std::move(run->output) : "";
}

// When the run yields no result, the error's message is returned in place of output, so the text
// suits display and not parsing.
std::string HostCommands::PrintedBy(const std::string& path, const Args& args) {
  auto run = runner_->Run(path, args);
  if (!run) return run.error().message;
  return std::string(TrimSpace(run->output));
}

// The lock spans the whole run, so no other command that takes HostStateMutex on another thread
// lands in the middle of a batch. A non-zero exit still comes back as a result: callers check
// Success().
Result<ProcessResult> HostCommands::RunBatch(const std::string& path, const Args& args, std::string input) {
  ProcessOptions options;
  options.stdin_data = std::move(input);
  std::lock_guard lock(HostStateMutex());
  return runner_->Run(path, args, options);
}

// Answers the process's pid; output goes to the log named in the options.
Result<int> HostCommands::StartDetached(const std::string& path, const Args& args, const std::string& log,
                                        std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.detached_log = log;
  options.timeout = timeout;
  auto run = runner_->Run(path, args, options);
  if (!run) return run.error();
  if (!run->Success()) return Error{path + ": " + run->Describe()};
  return run->pid;
}

// An error here means the run gave no result at all; a program that ran and failed is a
// ProcessResult whose Success() is false.
Result<ProcessResult> HostCommands::RunToEnd(const std::string& path, const Args& args) {
  return runner_->Run(path, args);
}

Result<ProcessResult> HostCommands::RunToEndIn(const std::vector<std::string>& environment, const std::string& path,
                                               const Args& args, std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.environment = environment;
  options.timeout = timeout;
  return runner_->Run(path, args, options);
}

// Feeds `input` to the program and leaves standard error out of the output, so the answer can be
// parsed.
Result<ProcessResult> HostCommands::RunForOutput(const std::string& path, const Args& args, std::string input) {
  ProcessOptions options = StdoutOnly();
  options.stdin_data = std::move(input);
  return runner_->Run(path, args, options);
}

Result<void> HostCommands::Service(std::string_view serviceName, std::string_view action) {
  auto path = LookPathOrLog("service");
  if (!path) return Error{"Package not found: service"};
  const std::string command = "service " + std::string(serviceName) + " " + std::string(action);
  auto run = runner_->Run(*path, {std::string(serviceName), std::string(action)});
  LogINFO("Service: " + std::string(serviceName) + " Action: " + std::string(action));
  // The output's closing line feed is no part of the message (the log would
  // write it escaped).
  const std::string output(TrimSpace(run ? run->output : run.error().message));
  // Any text the command prints is logged at ERROR, even after a successful exit; the answer below
  // depends only on the run and its exit status.
  if (!output.empty()) LogERROR(command + " | Error: " + output);
  if (!run) return Error{command + ": " + output};
  if (!run->Success()) return Error{command + ": " + run->Describe() + (output.empty() ? "" : ": " + output)};
  return Ok();
}

std::string HostCommands::ServicePid(std::string_view serviceName) {
  // pgrep prints one pid per line, so several matches are cut down to the first line; no match
  // gives "".
  std::string out = QuietOutputOf("pgrep", {std::string(serviceName)});
  return std::string(FirstLine(TrimSpace(out)));
}

std::string HostCommands::CheckPackageVersion(std::string_view packageName) {
  auto path = Find("dpkg-query");
  if (!path) return "";
  // The format prints the bare version. A package dpkg-query does not know makes it fail, which
  // gives "" just like a missing dpkg-query.
  auto run = runner_->Run(*path, {"-W", "-f=${Version}", std::string(packageName)}, StdoutOnly());
  if (!run || !run->Success()) return "";
  return std::string(TrimSpace(run->output));
}

// `ip route | grep default | awk '{print $5}'` and
// `ip -f inet addr show DEV | grep inet | awk '{print $2}'`, with the
// filtering done here: the device name comes from the kernel's output and is
// handed to ip as one argument, never through a shell. A loopback address is
// never the host's external address: 127.0.0.1 as a network's public
// address would hand every client an endpoint that points back at itself.
// Without a default route there is none: the first address of any device
// would be a LAN's (or the loopback's) while the uplink waits for its lease.
std::string HostCommands::GetExternalIP() {
  std::string routes = QuietOutputOf("ip", {"route"});
  std::string device;
  for (std::string_view line : SplitString(routes, '\n')) {
    if (!Contains(line, "default")) continue;
    auto fields = Fields(line);
    // In "default via GATEWAY dev eth0" the fifth word, index 4, is the device. Only the first
    // line with "default" is looked at, and one with fewer words leaves the device empty.
    if (fields.size() >= 5) device = std::string(fields[4]);
    break;
  }
  if (device.empty()) return "";

  std::string addresses = QuietOutputOf("ip", {"-f", "inet", "addr", "show", device});
  for (std::string_view line : SplitString(addresses, '\n')) {
    if (!Contains(line, "inet")) continue;
    auto fields = Fields(line);
    // From "inet ADDRESS/24 brd ..." the second word is taken and cut at the slash.
    std::string address(fields.size() >= 2 ? fields[1].substr(0, fields[1].find('/')) : "");
    // Loopback lines are passed over, but the first other address decides: if it fails the check
    // the answer is "", and later lines are not tried.
    if (address.starts_with("127.")) continue;
    return IsCidr(address) ? address : "";
  }
  return "";
}

// Missing program, failed run and empty output all look alike to the caller, and nothing is
// logged.
std::string HostCommands::QuietOutputOf(const std::string& program, const Args& args) {
  auto path = Find(program);
  return path ? OutputOf(*path, args) : "";
}

}  // namespace corvatel
