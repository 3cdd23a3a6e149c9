// CORVATEL: the control panel of this host's VPN servers.
//
// Start-up order: the settings file, the command-line flags, the background
// tasks, the start banner, then the web server, which holds the main task
// for the life of the process and prints the console's URL on standard
// output once it listens (why not, on standard error, when it cannot).
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "command_line.h"
#include "config/config.h"
#include "config/log.h"
#include "corvatel/accounts/account_operations.h"
#include "corvatel/accounts/accounts.h"
#include "corvatel/accounts/api_tokens.h"
#include "corvatel/accounts/data_dir_hold.h"
#include "corvatel/backups/backup_schedule.h"
#include "corvatel/backups/backup_settings.h"
#include "corvatel/backups/restore_staging.h"
#include "corvatel/networks/networks.h"
#include "corvatel/operations/host_listeners.h"
#include "corvatel/operations/rebuilt_links.h"
#include "corvatel/otl/otl.h"
#include "corvatel/startup/loader.h"
#include "corvatel/system/status.h"
#include "corvatel/traffic/traffic_collector.h"
#include "corvatel/wireguard/wireguard_settings.h"
#include "web/start_line.h"
#include "web/start_web.h"

namespace {

// How long background tasks get to finish their step once the web server has
// returned; a task stuck in a host command past this does not keep the
// process alive.
constexpr std::chrono::seconds kShutdownGrace{5};

// Every thread inherits this mask, so only StartWeb takes the stop signals.
void BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvatel;
  // Every buffer of 128 KiB or more (a host listing, a restore script, the
  // entry list of an audit) gets a mapping of its own, handed back when it is
  // freed. Left to itself, glibc raises this threshold to the size of the
  // first such buffer freed and serves the later ones from its heaps, where
  // the small records allocated meanwhile pin their pages: the process grew
  // with every reload and audit while the bytes in use stayed the same.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  BlockStopSignals();
  if (!Config.Read()) logwrite("Unable to create config file", "ERROR");
  // Before anything reads or writes a store: a second panel beside a
  // running one would finish that panel's restore under it, convert and
  // rewrite its records and load its host state before it met the taken
  // port (see data_dir_hold.h). A run with -v needs no hold.
  const bool holds_data_dir = HoldDataDirectory();
  // Even a run with -v or -recover creates missing backup settings.
  if (holds_data_dir) BConfig.Read();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "corvatel";
  ParsedCommandLine parsed = ParseCommandLine(args, program);
  if (parsed.exit_now) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }
  if (parsed.flags.v) {
    std::printf("Version: %s\n", kCorvatelVersion);
    return 0;
  }
  // A recovery beside a running panel would leave that panel with the
  // accounts it read before.
  if (parsed.flags.recover && !holds_data_dir) {
    std::fprintf(stderr,
                 "A CORVATEL panel is running on %s: nothing was changed. Stop the panel, run the recovery "
                 "again, then start the panel.\n",
                 Config.DataDir.c_str());
    return 1;
  }
  if (!holds_data_dir) {
    LogWARN("Another process holds the data directory " + Config.DataDir);
    std::fprintf(stderr, "A CORVATEL panel is running on %s: this one does not start.\n", Config.DataDir.c_str());
    return 1;
  }
  // Before anything reads a store (the recovery below writes two): a
  // restore a crash cut short leaves the old folders or the restored ones,
  // never a mix.
  FinishInterruptedRestore();
  if (parsed.flags.recover) return RecoverAdmin() ? 0 : 1;
  // The loader makes the first administrator in the background, after the
  // console listens: a password it could not be made from is refused here,
  // before anything is stored, rather than leave a console nobody can log
  // in to.
  if (UsersFolderHoldsNoUser() && !InitialAdminPasswordHashOrSayWhy()) return 1;
  // Read before the loader creates the first administrator.
  const bool first_login_pending = FirstLoginPending();

  // The census of ports counts the host's own listeners beside the panel's
  // services (the reader sits above the networks area).
  SetCensusHostListeners(HostListenersOfCensus);
  // A WireGuard reload that builds a link anew puts back what hung on the
  // device it replaced (its policy tables' routes, its shaping).
  SetRebuiltLinksMender(MendRebuiltWireGuardLinks);
  TaskGroup tasks;
  tasks.Start(Start);
  tasks.Start([](std::stop_token stop) { OLTs.Cleanup(stop); });
  tasks.Start(CollectStatistics);
  tasks.Start(Scheduler);
  // Its last round writes the tokens' last uses when the web server ends.
  tasks.Start([](std::stop_token stop) { ApiTokens.KeepLastUse(stop); });

  LogINFO("***** Start CORVATEL ******");
  LogINFO("***************************");

  // Standard output also takes the request log: the line goes out whole
  // before the first request's, and at once when stdout is a pipe.
  const bool served = StartWeb([first_login_pending] {
    std::printf("%s\n", ConsoleStartLine(Config, first_login_pending).c_str());
    std::fflush(stdout);
  });

  // Background tasks (a reload among them) get their grace period; then the
  // process ends without waiting on one that is stuck. Nothing is buffered:
  // the log and every record file are written through at each call.
  tasks.Stop(kShutdownGrace);
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1);
}
