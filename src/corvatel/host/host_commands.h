// The shared runners through which every area drives host programs:
// netfilter (iptables, ip6tables, ipset), iproute2, service control, process
// and package queries, and the host's external address.
//
// Every program is looked up on the search path first; a missing one is
// logged "Package not found: NAME" where the runner says so. Values from
// records and requests travel as single arguments: nothing here runs a shell.
// Holds no state of its own besides the runner; safe to call from any task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace corvatel {

class HostCommands {
 public:
  explicit HostCommands(ProcessRunner& runner) : runner_(&runner) {}

  using Args = std::vector<std::string>;

  // The path of `program` on the search path, or nullopt after the ERROR
  // line "Package not found: NAME". The one place that line is written.
  std::optional<std::string> LookPathOrLog(const std::string& program);
  // The same without the line, for callers to whom a missing program is
  // an answer (no keys, no status) rather than a fault.
  std::optional<std::string> Find(const std::string& program);

  // Runs iptables with `args`: Ok, or the error naming the command and
  // what the tool printed (not logged: the caller words it). Runs under
  // HostStateMutex, as do ipExec and ipsetExec.
  Result<void> iptablesExec(const Args& args);
  Result<void> ip6tablesExec(const Args& args);

  // Runs a whole command (first word: the program). A failure is logged at
  // DEBUG for deletions and flushes (" del ", " flush " in the command
  // line), whose failure is expected when the thing is already gone, and is
  // then no failure; any other is logged at ERROR and returned.
  Result<void> ipExec(const Args& command);

  bool ipsetAvailable();
  // A missing ipset returns the lookup's error unlogged; a failing run is
  // logged at ERROR and returned.
  Result<void> ipsetExec(const Args& args);

  // Runs the program at `path` (from LookPathOrLog or Find) as one step of
  // a change: Ok when it succeeded, else the error "PROGRAM ARGS: why" with
  // what it printed. The one result shape of a host step.
  Result<void> RunStep(const std::string& path, const Args& args);
  // The same without looking at the outcome, for steps whose failure is
  // expected (removing what may be gone): the caller says why.
  void RunIgnoringOutcome(const std::string& path, const Args& args);

  // The standard output of the program at `path`, "" when it cannot start;
  // the exit status is not looked at.
  std::string OutputOf(const std::string& path, const Args& args);
  // The same, but "" also when the program fails: for read-outs that show
  // nothing rather than half a listing. Its standard error is never shown.
  std::string OutputOrEmpty(const std::string& path, const Args& args);
  // OutputOf for a `program` looked up with LookPathOrLog: nullopt when it
  // is missing.
  std::optional<std::string> OutputOfLogged(const std::string& program, const Args& args);
  // The standard output of a successful run of `program args` (looked up
  // unlogged), for readouts whose failure is an answer: otherwise the error
  // "PROGRAM ARGS: why", with the program's standard error as the why.
  Result<std::string> OutputOrError(const std::string& program, const Args& args);

  // Everything the program at `path` prints, standard error included, for
  // views that show a program's own words whatever they are: "" when it
  // cannot start; the exit status is not looked at, and a run past
  // `timeout` is ended with what it printed so far.
  std::string TranscriptOf(const std::string& path, const Args& args, std::chrono::milliseconds timeout);

  // What the program at `path` printed on either stream, trimmed, for tools
  // that are silent when they succeed (`wg set`): "" after a silent run, the
  // runner's error when it could not start. The exit status is not looked at.
  std::string PrintedBy(const std::string& path, const Args& args);

  // Feeds `input` to the program at `path` (a batch such as `tc -batch -`)
  // under HostStateMutex and answers how it ended, both outputs together;
  // an error when it could not start. The caller reports the failure.
  Result<ProcessResult> RunBatch(const std::string& path, const Args& args, std::string input);

  // Starts the program at `path` detached (ProcessOptions::detached_log),
  // its output appended to `log`, and answers the pid it ran as once it has
  // returned: `setsid --fork` returns at once and leaves its child running.
  // An error when it could not start or did not succeed, or when it ran
  // past `timeout`.
  Result<int> StartDetached(const std::string& path, const Args& args, const std::string& log,
                            std::chrono::milliseconds timeout = std::chrono::minutes(5));

  // Runs the program at `path` and answers how it ended, both outputs
  // together; an error when it could not start. For steps whose failure the
  // caller words and logs itself.
  Result<ProcessResult> RunToEnd(const std::string& path, const Args& args);
  // The same with `environment` as the program's whole environment (easy-rsa
  // takes its settings from there), ended after `timeout`.
  Result<ProcessResult> RunToEndIn(const std::vector<std::string>& environment, const std::string& path,
                                   const Args& args, std::chrono::milliseconds timeout);
  // The same with `input` on standard input and standard output kept apart
  // from standard error: for tools whose standard output is the answer (a
  // key, a certificate) while standard error carries their warnings.
  Result<ProcessResult> RunForOutput(const std::string& path, const Args& args, std::string input = "");

  // "service NAME ACTION": Ok when it ran and exited 0, else the error
  // naming the command with what it printed (a missing `service` is the
  // error "Package not found: service"). Any printed output is logged as an
  // error line, even when the command succeeded: init scripts print their
  // complaints and still exit 0.
  Result<void> Service(std::string_view serviceName, std::string_view action);

  // The first pid pgrep reports for `serviceName`, or "".
  std::string ServicePid(std::string_view serviceName);

  // The installed version of a Debian package, or "".
  std::string CheckPackageVersion(std::string_view packageName);

  // The IPv4 address of the device of the default route, never a loopback
  // address; "" when there is none, or no default route.
  std::string GetExternalIP();

  ProcessRunner& runner() { return *runner_; }

 private:
  Result<void> RunTablesTool(const char* program, const Args& args);
  // OutputOf after Find: "" when the program is missing.
  std::string QuietOutputOf(const std::string& program, const Args& args);

  ProcessRunner* runner_;  // not owned
};

}  // namespace corvatel
