// The addresses a network's running OpenVPN server holds its sockets on, as
// the kernel has them: the server binds its `local` address once, at its
// start, so its file may name another address than the one it listens on.
//
// Reads /proc at every call; nothing is kept. Safe to call from any task.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvatel {

// The local addresses of the sockets the network's server process holds
// (an IPv4-mapped address written as IPv4, "0.0.0.0" or "::" for a socket
// bound to every address); nullopt when no server of the network runs.
std::optional<std::set<std::string>> OpenVpnServerBoundAddresses(const std::string& networkName);

// The local address of each socket of one /proc/net/{tcp,udp}[6] table
// whose inode is in `inodes`, read from the kernel's hexadecimal form.
std::set<std::string> LocalAddressesOf(std::string_view table, const std::set<std::string>& inodes);

}  // namespace corvatel
