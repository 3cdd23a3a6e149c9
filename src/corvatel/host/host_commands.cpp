#include "corvatel/host/host_commands.h"

#include "base/shell_split.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"

namespace corvatel {

namespace {

void LogPackageNotFound(std::string_view name) {
  LogERROR("Package not found: " + std::string(name));
}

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

void HostCommands::iptablesExec(std::string_view args) { RunTablesTool("iptables", args); }

void HostCommands::ip6tablesExec(std::string_view args) { RunTablesTool("ip6tables", args); }

void HostCommands::RunTablesTool(const char* program, std::string_view args) {
  auto path = runner_->LookPath(program);
  if (!path) {
    LogPackageNotFound(program);
    return;
  }
  (void)runner_->Run(*path, shellSplit(args));
}

void HostCommands::ipExec(std::string_view cmdStr) {
  auto words = shellSplit(cmdStr);
  if (words.empty()) return;
  auto path = runner_->LookPath(words.front());
  if (!path) {
    LogPackageNotFound(words.front());
    return;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto run = runner_->Run(*path, args);
  std::string failure;
  if (!run) {
    failure = run.error().message;
  } else if (!run->Success()) {
    failure = run->Describe() + " " + std::string(TrimSpace(run->output));
  } else {
    return;
  }
  std::string message = "ipExec failed: " + std::string(cmdStr) + " → " + failure;
  bool expected = Contains(cmdStr, " del ") || Contains(cmdStr, " flush ");
  logwrite(message, expected ? "DEBUG" : "ERROR");
}

bool HostCommands::ipsetAvailable() { return runner_->LookPath("ipset").ok(); }

Result<void> HostCommands::ipsetExec(std::string_view args) {
  auto path = runner_->LookPath("ipset");
  if (!path) return path.error();
  auto run = runner_->Run(*path, shellSplit(args));
  if (run && run->Success()) return Ok();
  std::string output = run ? std::string(TrimSpace(run->output)) : run.error().message;
  LogERROR("ipsetExec: " + *path + " " + std::string(args) + " → " + output);
  return Error{run ? "ipset " + run->Describe() + ": " + output : run.error().message};
}

void HostCommands::Service(std::string_view serviceName, std::string_view action) {
  auto path = runner_->LookPath("service");
  if (!path) {
    LogPackageNotFound("service");
    return;
  }
  auto run = runner_->Run(*path, {std::string(serviceName), std::string(action)});
  LogINFO("Service: " + std::string(serviceName) + " Action: " + std::string(action));
  std::string output = run ? run->output : run.error().message;
  if (!output.empty()) {
    LogERROR("service " + std::string(serviceName) + " " + std::string(action) +
             " | Error: " + output);
  }
}

std::string HostCommands::ServicePid(std::string_view serviceName) {
  std::string out = OutputOf("pgrep", {std::string(serviceName)});
  return std::string(FirstLine(TrimSpace(out)));
}

std::string HostCommands::CheckPackageVersion(std::string_view packageName) {
  auto path = runner_->LookPath("dpkg-query");
  if (!path) return "";
  auto run = runner_->Run(*path, {"-W", "-f=${Version}", std::string(packageName)}, StdoutOnly());
  if (!run || !run->Success()) return "";
  return std::string(TrimSpace(run->output));
}

// `ip route | grep default | awk '{print $5}'` and
// `ip -f inet addr show DEV | grep inet | awk '{print $2}'`, with the
// filtering done here: the device name comes from the kernel's output and is
// handed to ip as one argument, never through a shell. A loopback address is
// never the host's external address: without a default route the first
// device listed is `lo`, and 127.0.0.1 as a network's public address would
// hand every client an endpoint that points back at itself.
std::string HostCommands::GetExternalIP() {
  std::string routes = OutputOf("ip", {"route"});
  std::string device;
  for (std::string_view line : SplitString(routes, '\n')) {
    if (!Contains(line, "default")) continue;
    auto fields = Fields(line);
    if (fields.size() >= 5) device = std::string(fields[4]);
    break;
  }

  std::vector<std::string> args = {"-f", "inet", "addr", "show"};
  if (!device.empty()) args.push_back(device);
  std::string addresses = OutputOf("ip", args);
  for (std::string_view line : SplitString(addresses, '\n')) {
    if (!Contains(line, "inet")) continue;
    auto fields = Fields(line);
    std::string address(fields.size() >= 2 ? fields[1].substr(0, fields[1].find('/')) : "");
    if (address.starts_with("127.")) continue;
    return IsCidr(address) ? address : "";
  }
  return "";
}

std::optional<std::string> HostCommands::LookPathOrLog(const std::string& program) {
  auto path = runner_->LookPath(program);
  if (!path) {
    LogPackageNotFound(program);
    return std::nullopt;
  }
  return *path;
}

std::string HostCommands::OutputOf(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto path = runner_->LookPath(program);
  if (!path) return "";
  auto run = runner_->Run(*path, args, StdoutOnly());
  return run ? run->output : "";
}

}  // namespace corvatel
