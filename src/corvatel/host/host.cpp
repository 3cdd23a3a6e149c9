/*
 * Keeps one HostCommands per process, built on first use; SetHostRunner assigns into that object,
 * so references obtained from Host() stay valid.
 */
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

SystemProcessRunner& RealRunner() {
  static SystemProcessRunner runner;
  return runner;
}

HostCommands& Commands() {
  static HostCommands commands(RealRunner());
  return commands;
}

}  // namespace

HostCommands& Host() { return Commands(); }

void SetHostRunner(ProcessRunner* runner) {
  Commands() = HostCommands(runner != nullptr ? *runner : RealRunner());
}

}  // namespace corvatel
