#include "corvatel/host/listening_sockets.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/address.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

// The kernel's socket states, as the tables print them in hexadecimal.
constexpr std::string_view kTcpListen = "0A";
constexpr std::string_view kUdpUnconnected = "07";

// A whole text in hexadecimal (the tables' ports) or decimal (their inodes).
std::optional<std::uint64_t> Number(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The port of an "ADDRESS:PORT" column, both in hexadecimal.
std::optional<int> PortOf(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> port = Number(endpoint.substr(colon + 1), 16);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

bool IsListening(std::string_view protocol, std::string_view state) {
  return protocol == "tcp" ? state == kTcpListen : state == kUdpUnconnected;
}

}  // namespace

std::vector<ListeningSocket> ParseSocketTable(std::string_view table, std::string_view protocol) {
  std::vector<ListeningSocket> sockets;
  for (const std::string& line : SplitString(table, '\n')) {
    // sl, local address, remote address, state, queues, timer,
    // retransmits, uid, timeout, inode.
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 10 || !fields[0].ends_with(':')) continue;
    if (!IsListening(protocol, fields[3])) continue;
    const std::optional<int> port = PortOf(fields[1]);
    const std::optional<std::uint64_t> inode = Number(fields[9], 10);
    // A UDP socket that was never bound lists port 0 and holds nothing.
    if (!port || *port == 0 || !inode) continue;
    sockets.push_back({std::string(protocol), *port, *inode});
  }
  return sockets;
}

std::vector<ListeningSocket> HostListeningSockets() {
  std::vector<ListeningSocket> sockets;
  for (const auto& [table, protocol] : {std::pair{"/proc/net/tcp", "tcp"}, std::pair{"/proc/net/tcp6", "tcp"},
                                        std::pair{"/proc/net/udp", "udp"}, std::pair{"/proc/net/udp6", "udp"}}) {
    // A kernel without IPv6 has no table for it.
    Result<std::string> text = ReadWholeFile(table);
    if (!text) continue;
    std::vector<ListeningSocket> listed = ParseSocketTable(*text, protocol);
    sockets.insert(sockets.end(), listed.begin(), listed.end());
  }
  return sockets;
}

std::map<std::uint64_t, std::string> SocketHolders() {
  std::map<std::uint64_t, std::string> holders;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (!IsDigits(pid)) continue;
    for (std::uint64_t inode : SocketInodesOf(pid)) holders.emplace(inode, pid);
  }
  return holders;
}

std::set<std::uint64_t> SocketInodesOf(const std::string& pid) {
  constexpr std::string_view kSocket = "socket:[";
  std::set<std::uint64_t> inodes;
  // A process may end, or keep its descriptors from us, while it is read.
  std::error_code gone;
  for (const auto& descriptor : fs::directory_iterator(fs::path("/proc") / pid / "fd", gone)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(descriptor.path(), unreadable).string();
    if (unreadable || !target.starts_with(kSocket) || !target.ends_with(']')) continue;
    const std::string_view number = std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1);
    if (std::optional<std::uint64_t> inode = Number(number, 10)) inodes.insert(*inode);
  }
  return inodes;
}

std::map<std::string, int> WireGuardLinkPorts() {
  std::map<std::string, int> ports;
  auto listed = Host().OutputOrError("wg", {"show", "all", "listen-port"});
  if (!listed) return ports;
  // One line per link: its name, a tab and its port.
  for (const std::string& line : SplitString(*listed, '\n')) {
    std::vector<std::string> fields = SplitString(line, '\t');
    if (fields.size() != 2) continue;
    std::optional<int64_t> port = ParseDecimal(TrimSpace(fields[1]));
    if (!port || *port < 1 || *port > 65535) continue;
    ports[fields[0]] = static_cast<int>(*port);
  }
  return ports;
}

std::string ProgramOf(const std::string& pid) {
  Result<std::string> comm = ReadWholeFile("/proc/" + pid + "/comm");
  return comm ? std::string(TrimSpace(*comm)) : "";
}

std::optional<std::string> UdpPortHolder(int port) {
  const std::string held = "(udp " + std::to_string(port) + ")";
  std::vector<std::uint64_t> inodes;
  for (const ListeningSocket& socket : HostListeningSockets()) {
    if (socket.protocol == "udp" && socket.port == port) inodes.push_back(socket.inode);
  }
  if (inodes.empty()) return std::nullopt;
  // The processes' descriptors are read only for a port that is bound.
  const std::map<std::uint64_t, std::string> holders = SocketHolders();
  for (std::uint64_t inode : inodes) {
    if (auto process = holders.find(inode); process != holders.end()) {
      return "Host program " + ProgramOf(process->second) + " " + held;
    }
  }
  return "Host socket " + held;
}

}  // namespace corvatel
