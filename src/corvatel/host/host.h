// The process's one way to the host's programs.
//
// Every area that runs a host program goes through Host(): the shared
// runners over the process runner installed here. The program uses the real
// runner; a test installs a recording fake for what cannot run on its
// machine, and restores the real one afterwards.
#pragma once

#include "base/process.h"
#include "corvatel/host/host_commands.h"

namespace corvatel {

HostCommands& Host();

// Installs `runner` (not owned; must outlive its use) for every later call;
// nullptr brings back the real runner. Not for use while tasks run.
void SetHostRunner(ProcessRunner* runner);

}  // namespace corvatel
