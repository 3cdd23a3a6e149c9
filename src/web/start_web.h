// The web server's entry as the rest of the program sees it.
#pragma once

namespace corvatel {

// Serves the console and the REST API until the listener stops, then
// returns; main() ends the process when it does. SIGINT and SIGTERM stop it:
// main() blocks both in every thread before any task starts, and this call
// is where they are taken.
void StartWeb();

}  // namespace corvatel
