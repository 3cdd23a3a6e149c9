/*
 * Turns the console settings into the start-up line; whether a first login waits is worked out
 * separately from the user files and passed in as a flag.
 */
#include "web/start_line.h"

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/validators.h"
#include "corvatel/accounts/accounts.h"

namespace corvatel {

std::string ConsoleUrl(const Configuracion& config) {
  if (config.LetsEncrypSSL == "yes") {
    // WebIP and WebPort play no part here: with no port in the URL, a browser goes to 443.
    return "https://" + (config.Domain.empty() ? std::string("<Domain, not set>") : config.Domain) + "/";
  }
  std::string host = config.WebIP;
  if (host == "0.0.0.0" || host == "::") {
    host = "<this host's address>";
  } else if (isIPv6Address(host)) {
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + config.WebPort + "/";
}

std::string ConsoleStartLine(const Configuracion& config, bool first_login_pending) {
  std::string line = "CORVATEL console: " + ConsoleUrl(config);
  // 0.0.0.0 is IPv4's every address only; "::" takes IPv4 too (mapped).
  if (config.LetsEncrypSSL != "yes" && config.WebIP == "0.0.0.0") line += " (listening on every IPv4 address)";
  if (config.LetsEncrypSSL != "yes" && config.WebIP == "::") line += " (listening on every address)";
  if (first_login_pending) {
    line +=
        "; first login: user admin with the initial administrator password (setting "
        "CORVATEL_ADMIN_PASSWORD), changed at that login";
  }
  return line;
}

bool FirstLoginPending() {
  if (auto content = ReadWholeFile(UserFile("admin"))) {
    User admin;
    admin.Username = "admin";
    admin.Decode(*content);
    // Both must hold: once the stored password differs from the initial one, the hint would name a
    // password that fails.
    return admin.ForcePasswordChange && CheckPassword(InitialAdminPassword(), admin.Password).matches;
  }
  return UsersFolderHoldsNoUser();
}

}  // namespace corvatel
