// The web server's entry as the rest of the program sees it.
#pragma once

#include <functional>

namespace corvatel {

// Serves the console and the REST API until the listener stops, then
// returns; main() ends the process when it does. SIGINT and SIGTERM stop it:
// main() blocks both in every thread before any task starts, and this call
// is where they are taken.
//
// `listening`, when given, runs once the console's listener (in certificate
// mode the one on 443) takes connections.
//
// True when the listener was stopped by a signal. False when the console
// could not start (its templates do not parse, or it cannot listen on
// WebIP and WebPort) or its listener failed later; the reason is in the
// log at ERROR and on standard error, and the process should end with a
// failure status.
bool StartWeb(const std::function<void()>& listening = {});

}  // namespace corvatel
