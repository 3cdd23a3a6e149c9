// The files of one network's OpenVPN server that outlive the server:
// NETWORK.conf, ccd/NETWORK/ and passwords/NETWORK under
// /etc/openvpn/corvatel (openvpn_servers.h writes them). The password file
// holds the hashes of the clients' passwords, so a network that is deleted,
// or whose OpenVPN is switched off, takes its files with it.
//
// No lock of its own: the callers hold the change lock, under which no
// server's files are written.
#pragma once

#include <set>
#include <string>

#include "base/result.h"

namespace corvatel {

// Removes the three of `networkName` (the server must be stopped first).
// Ok, or the first that could not be removed; what is missing already is
// no failure.
Result<void> RemoveNetworkServerFiles(const std::string& networkName);

// The names of the networks that have any of the three, found by their
// file names; only names a network can have count.
std::set<std::string> NetworksWithServerFiles();

}  // namespace corvatel
