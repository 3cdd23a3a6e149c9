// The one line the panel prints on standard output once its console
// listens: where to point a browser and, while the first login still waits,
// how it goes. Whoever ran the program by hand reads it there, not in the
// log.
#pragma once

#include <string>

#include "config/config.h"

namespace corvatel {

// The console's URL as the settings give it: in certificate mode "https://"
// and Domain; else "http://", WebIP (an IPv6 address in brackets) and
// WebPort. A listener on every address ("0.0.0.0", "::") is reached at any
// of the host's addresses, so the URL names that place instead of
// printing one the browser cannot reach.
std::string ConsoleUrl(const Configuracion& config);

// The start line: "CORVATEL console: " and the URL, with the first-login
// hint when `first_login_pending`. The hint names where the initial password
// comes from, never the password.
std::string ConsoleStartLine(const Configuracion& config, bool first_login_pending);

// Whether the first login still waits: there is no panel user yet (the
// loader is about to create "admin"), or "admin" must change a password
// that is still the initial administrator password. Reads the user files
// under config's DataDir and writes nothing; call it before the loader
// starts, which creates and rewrites them.
bool FirstLoginPending();

}  // namespace corvatel
