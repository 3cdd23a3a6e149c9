// The files strongSwan runs from, rewritten whole on every commit and
// reload of the IKEv2 service:
//   /etc/ipsec.conf                         global setup and connection
//                                           defaults (mode 0644)
//   /etc/ipsec.d/corvatel/ipsec.<net>.conf  the connections of each client
//                                           of an IKEv2 network
//   /etc/ipsec.secrets                      the server key and every enabled
//                                           client's EAP password (0600)
//
// The texts are built by the pure functions below from copies; the Commit
// functions take the network store's read lock only to copy the networks.
// Nothing here starts, stops or reloads strongSwan, and nothing is
// reported: strongSwan reads whatever is on disk at its next start.
#pragma once

#include <map>
#include <set>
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

// The connections of the client `client`. strongSwan picks a connection
// by the identity the device asks the server for, and one connection
// answers to one identity: "ikev2-<client>" to the server's domain (the
// default of every connection), then "ikev2-<client>.ipv4" or ".ipv6" to
// each of `serverAddresses` (ServerAddressIdentities), the client's own
// connection in all else. A device that asks for no identity gets the
// first.
std::vector<std::string> ClientConnectionNames(std::string_view client,
                                               const std::vector<std::string>& serverAddresses);

// The blocks of every client of `nw`, in client-name order: its connection,
// then one per server address. A client whose name or address could end
// its line early (a control character, a blank) is left out and logged: it
// came from a hand-edited file.
std::string NetworkConnectionsText(const Network& nw, const std::vector<std::string>& serverAddresses);

// The secrets file for `networks` (those with IKEv2 on count): the server
// key line, then one EAP line per client whose status is "enable".
// Backslashes and double quotes of a password are escaped; a user name or
// password that would still break its line (control characters, or a user
// name with blanks or a colon) leaves the client out, logged.
std::string IpsecSecretsText(const std::vector<Network>& networks);

// The networks of the store with IKEv2 on and on the host, copied under its
// read lock.
std::vector<Network> Ikev2Networks();

// The entries of records that cannot be read (ipsec_kept_entries.cpp), as
// the host held them: KeepIpsecEntries reads the connection blocks of
// `clients` in the files of `networks`, the whole files of
// `unreadableNetworks`, and the secret lines of the EAP identities these
// name, and makes them the set that every rewrite below writes again.
struct KeptIpsecEntries {
  std::map<std::string, std::string> blocks;  // the clients' blocks by network
  std::map<std::string, std::string> files;   // the text of an unreadable network's file
  std::vector<std::string> secretLines;       // "USER : EAP \"PASSWORD\""
};
void KeepIpsecEntries(const std::set<std::string>& networks, const std::set<std::string>& unreadableNetworks,
                      const std::set<std::string>& clients);
KeptIpsecEntries KeptIpsecEntriesNow();

// Rewrite the three kinds of file (see above) with the kept entries: Ok, or
// the first that could not be written (logged).
Result<void> CommitIPsecConfig();
Result<void> CommitServersIPsecConfig();
Result<void> CommitServersIPsecSecrets();

}  // namespace corvatel
