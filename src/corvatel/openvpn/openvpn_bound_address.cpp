/*
 * Finds where a network's OpenVPN server really listens by joining two views of the kernel: the
 * socket inodes its process holds, and the socket tables that give an inode and a local address
 * per row. The pid file leads to the process, the process to its inodes, and the inodes pick the
 * rows whose hexadecimal address is turned into text. Rows that do not parse are skipped, not
 * reported.
 */
#include "corvatel/openvpn/openvpn_bound_address.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/address.h"
#include "base/files.h"
#include "base/strings.h"
#include "corvatel/host/listening_sockets.h"
#include "corvatel/openvpn/openvpn_servers.h"

namespace corvatel {

namespace fs = std::filesystem;

namespace {

std::optional<uint8_t> HexByte(std::string_view two) {
  uint8_t value = 0;
  for (char c : two) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Two digits at most fit: "CB" gives 12 * 16 + 11 = 203, while a third would wrap.
    value = static_cast<uint8_t>(value * 16 + digit);
  }
  return value;
}

// The kernel prints an address as 32-bit words in host order (little
// endian here), each as eight hexadecimal digits: 203.0.113.30 is
// "1E7100CB".
std::optional<std::string> KernelAddress(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t word = 0; word < hex.size(); word += 8) {
    // Walks each word from its last digit pair to its first, undoing the little-endian print:
    // "1E7100CB" yields CB, 00, 71, 1E, so 203, 0, 113, 30.
    for (size_t at = word + 8; at > word; at -= 2) {
      std::optional<uint8_t> byte = HexByte(hex.substr(at - 2, 2));
      if (!byte) return std::nullopt;
      bytes.push_back(*byte);
    }
  }
  std::string text;
  if (bytes.size() == 4) {
    for (uint8_t byte : bytes) text += (text.empty() ? "" : ".") + std::to_string(byte);
  } else {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); i += 2) {
      if (i > 0) text += ':';
      text += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15], kDigits[bytes[i + 1] >> 4], kDigits[bytes[i + 1] & 15]};
    }
  }
  std::optional<IpAddress> parsed = IpAddress::Parse(text);
  if (!parsed) return std::nullopt;
  // A dual-stack socket holding an IPv4 address holds it mapped, which
  // prints dotted.
  return parsed->ToString();
}

}  // namespace

std::set<std::string> LocalAddressesOf(std::string_view table, const std::set<std::uint64_t>& inodes) {
  std::set<std::string> addresses;
  for (const std::string& line : SplitString(table, '\n')) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 10) continue;
    // The table's heading row ends here too, as its tenth word is no number.
    const std::optional<std::int64_t> inode = ParseDecimal(fields[9]);
    if (!inode || *inode < 0 || !inodes.contains(static_cast<std::uint64_t>(*inode))) continue;
    const std::string_view local = fields[1];
    if (std::optional<std::string> address = KernelAddress(local.substr(0, local.find(':')))) {
      addresses.insert(*address);
    }
  }
  return addresses;
}

std::optional<std::set<std::string>> OpenVpnServerBoundAddresses(const std::string& networkName) {
  auto pidText = ReadWholeFile(OpenVpnPidFile(networkName));
  if (!pidText) return std::nullopt;
  const std::string pid(TrimSpace(*pidText));
  // A pid file can outlive its server and the number pass to another process, so the pid must
  // still be this network's server.
  if (!IsDigits(pid) || OpenVpnServerNetworkOf(pid) != networkName) return std::nullopt;
  const std::set<std::uint64_t> inodes = SocketInodesOf(pid);
  std::set<std::string> addresses;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = ReadWholeFile(table);
    // A table may be absent, as the IPv6 ones are on a host without IPv6; the others still count.
    if (!text) continue;
    addresses.merge(LocalAddressesOf(*text, inodes));
  }
  // Empty, unlike nullopt, means the server runs but no row matched its sockets.
  return addresses;
}

}  // namespace corvatel
