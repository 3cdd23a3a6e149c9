// The shared runners through which every area drives host programs:
// netfilter (iptables, ip6tables, ipset), iproute2, service control, process
// and package queries, and the host's external address.
//
// Every program is looked up on the search path first; a missing one is
// logged "Package not found: NAME" where the runner says so. Values from
// records and requests travel as single arguments: nothing here runs a shell.
// Holds no state of its own besides the runner; safe to call from any task.
#pragma once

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

  // Runs iptables with the words shellSplit makes of `args`. The outcome is
  // not reported: rules are recognised later by their comments.
  void iptablesExec(std::string_view args);
  void ip6tablesExec(std::string_view args);

  // Runs a whole command line (first word: the program). A failure is logged
  // at DEBUG for deletions and flushes (" del ", " flush "), whose failure is
  // expected when the thing is already gone, and at ERROR otherwise.
  void ipExec(std::string_view cmdStr);

  bool ipsetAvailable();
  // A missing ipset returns the lookup's error unlogged; a failing run is
  // logged at ERROR and returned.
  Result<void> ipsetExec(std::string_view args);

  // "service NAME ACTION". Any printed output is logged as an error line,
  // even when the command succeeded.
  void Service(std::string_view serviceName, std::string_view action);

  // The first pid pgrep reports for `serviceName`, or "".
  std::string ServicePid(std::string_view serviceName);

  // The installed version of a Debian package, or "".
  std::string CheckPackageVersion(std::string_view packageName);

  // The IPv4 address of the device of the default route (with no default
  // route: the first IPv4 address of any device), never a loopback address;
  // "" when there is none.
  std::string GetExternalIP();

  // The path of `program` on the search path, or nullopt after the ERROR
  // line "Package not found: NAME".
  std::optional<std::string> LookPathOrLog(const std::string& program);

  ProcessRunner& runner() { return *runner_; }

 private:
  void RunTablesTool(const char* program, std::string_view args);
  // Output of `program args...`, or "" when the program is missing or fails to
  // start; the exit status is not looked at.
  std::string OutputOf(const std::string& program, const std::vector<std::string>& args);

  ProcessRunner* runner_;  // not owned
};

}  // namespace corvatel
