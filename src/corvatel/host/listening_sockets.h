// The sockets programs of the host listen on, as the kernel lists them in
// /proc/net/{tcp,tcp6,udp,udp6}, and the processes that hold them (their
// descriptors under /proc/PID/fd). A port held there cannot be bound by a
// server the panel starts: WireGuard and OpenVPN bind every address.
//
// Reads the kernel's tables at every call; nothing is kept. Safe to call
// from any task.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvatel {

struct ListeningSocket {
  std::string protocol;  // "tcp" or "udp"
  int port = 0;
  std::uint64_t inode = 0;  // the socket's, as a descriptor's link names it

  bool operator==(const ListeningSocket&) const = default;
};

// The sockets of one /proc/net table (`protocol` "tcp" or "udp", IPv4 or
// IPv6 alike): TCP sockets that listen, and UDP sockets that are bound and
// not connected (a UDP server). A line that does not read as a socket is
// passed over.
std::vector<ListeningSocket> ParseSocketTable(std::string_view table, std::string_view protocol);

// Every listening socket of the host, both families, in table order.
std::vector<ListeningSocket> HostListeningSockets();

// The process (its pid, as text) that holds each socket inode through a
// descriptor. A socket no process holds (one the kernel opened for a
// WireGuard link, say) is not in the map.
std::map<std::uint64_t, std::string> SocketHolders();

// The inodes of the sockets process `pid` (as text) holds through its
// descriptors; none for a process that ended or keeps them from us.
std::set<std::uint64_t> SocketInodesOf(const std::string& pid);

// The UDP port of every WireGuard link of the host by link name, as
// `wg show all listen-port` lists them; empty when `wg` cannot tell. A
// link's socket may have no process (a kernel link) or be wireguard-go's.
std::map<std::string, int> WireGuardLinkPorts();

// The program name of process `pid` (/proc/PID/comm); empty once it is gone.
std::string ProgramOf(const std::string& pid);

// What holds UDP port `port` on the host, as the port census names a host
// listener: "Host program NAME (udp PORT)", or "Host socket (udp PORT)" for
// a socket no process holds (a kernel WireGuard link's); nullopt when no
// socket is bound to it.
std::optional<std::string> UdpPortHolder(int port);

}  // namespace corvatel
