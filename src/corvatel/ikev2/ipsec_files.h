// The files strongSwan runs from, rewritten whole on every commit and
// reload of the IKEv2 service:
//   /etc/ipsec.conf                         global setup and connection
//                                           defaults (mode 0644)
//   /etc/ipsec.d/corvatel/ipsec.<net>.conf  one "ikev2-<client>" connection
//                                           per client of an IKEv2 network
//   /etc/ipsec.secrets                      the server key and every enabled
//                                           client's EAP password (0600)
//
// The texts are built by the pure functions below from copies; the Commit
// functions take the network store's read lock only to copy the networks.
// Nothing here starts, stops or reloads strongSwan, and nothing is
// reported: strongSwan reads whatever is on disk at its next start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/ikev2/ikev2_advanced.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

inline constexpr const char* kIpsecConfFile = "/etc/ipsec.conf";
inline constexpr const char* kIpsecSecretsFile = "/etc/ipsec.secrets";
inline constexpr const char* kIpsecConnectionDir = "/etc/ipsec.d/corvatel";

// "/etc/ipsec.d/corvatel/ipsec.<name>.conf".
std::string IpsecConnectionFile(std::string_view networkName);

// The main configuration file: "config setup", "conn %default" with
// `serverDomain` as the server's identity, and the include of the
// connection files.
std::string IpsecConfigText(const Ikev2AdvancedSettings& settings, std::string_view serverDomain);

// The blocks of every client of `nw`, in client-name order. A client whose
// name or address could end its line early (a control character, a blank)
// is left out and logged: it came from a hand-edited file.
std::string NetworkConnectionsText(const Network& nw);

// The secrets file for `networks` (those with IKEv2 on count): the server
// key line, then one EAP line per client whose status is "enable".
// Backslashes and double quotes of a password are escaped; a user name or
// password that would still break its line (control characters, or a user
// name with blanks or a colon) leaves the client out, logged.
std::string IpsecSecretsText(const std::vector<Network>& networks);

// The networks of the store with IKEv2 on, copied under its read lock.
std::vector<Network> Ikev2Networks();

// Rewrite the three kinds of file (see above): Ok, or the first that could
// not be written (logged).
Result<void> CommitIPsecConfig();
Result<void> CommitServersIPsecConfig();
Result<void> CommitServersIPsecSecrets();

}  // namespace corvatel
