#include "web/start_web.h"

#include <signal.h>

namespace corvatel {

// No listener yet: the main task is held until the process is asked to stop.
void StartWeb() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int signal = 0;
  sigwait(&stop_signals, &signal);
}

}  // namespace corvatel
