// What the sandboxed benchmarks share: the check that they run inside the
// test sandbox (they change netfilter, link and tc state), and a way to read
// a host program's output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace corvatel::bench {

// True inside tests/sandbox/run-in-sandbox.sh: its mark is present and this
// process is in another network namespace than the launcher's.
inline bool InsideSandbox() {
  const char* flag = std::getenv("CORVATEL_SANDBOX");
  if (flag == nullptr || std::string(flag) != "1") return false;
  std::ifstream mark("/run/corvatel-sandbox/host-netns");
  std::string launcher;
  char own[64];
  ssize_t length = ::readlink("/proc/self/ns/net", own, sizeof own);
  return std::getline(mark, launcher) && length > 0 && launcher != std::string(own, length);
}

// Ends the benchmark when a host step it times failed: figures of a change
// the kernel refused would measure nothing.
inline void Applied(const Result<void>& step, const char* what) {
  if (step) return;
  std::fprintf(stderr, "%s failed: %s\n", what, step.error().message.c_str());
  std::exit(1);
}

inline SystemProcessRunner& Runner() {
  static SystemProcessRunner runner;
  return runner;
}

// Standard output (and error) of `program args...`, or "".
inline std::string Output(const std::string& program, const std::vector<std::string>& args) {
  auto path = Runner().LookPath(program);
  if (!path) return "";
  auto run = Runner().Run(*path, args);
  return run ? run->output : "";
}

}  // namespace corvatel::bench
