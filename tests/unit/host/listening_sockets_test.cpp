/*
 * Feeds socket tables as text to ParseSocketTable and compares the sockets it returns with the
 * expected protocol, port and inode. The cases share one loop and put the TCP or UDP header in
 * front of their rows. No socket is opened and no kernel table is read, so the result does not
 * depend on the host. PrintTo gives a failed comparison a readable form, such as tcp 8082 #23456.
 */
#include "corvatel/host/listening_sockets.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel {

// Found by the test's printer through the type's namespace.
void PrintTo(const ListeningSocket& s, std::ostream* out) { *out << s.protocol << " " << s.port << " #" << s.inode; }

namespace {

constexpr char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr char kUdpHeader[] =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";

// The tables as the kernel prints them: a server is told by its state, a
// port by the hexadecimal after the last colon of the local address.
TEST(ParseSocketTable, KeepsTheSocketsThatServeAPort) {
  struct Case {
    const char* name;
    std::string table;
    const char* protocol;
    // Compared as a whole vector, so the sockets must come in the order of their rows and an extra
    // one fails the case.
    std::vector<ListeningSocket> expected;
  };
  // Ports are hexadecimal: 1F92 is 8082, 0035 is 53 and CA6C is 51820. State 0A is a TCP listener
  // and 07 an unconnected UDP socket, so 0A in a UDP table yields nothing. The malformed rows
  // differ in what is wrong: too few fields, XYZ1 not being hexadecimal, 10000 being 65536 and so
  // past the largest port, a negative inode, and a local address without a colon.
  const Case cases[] = {
      {"TCP: listeners on any and one address; a connection is no server",
       std::string(kTcpHeader) +
           "   0: 00000000:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 "
           "0000000000000000 100 0 0 10 0\n"
           "   1: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 23457 1 "
           "0000000000000000 100 0 0 10 0\n"
           "   2: 0200000A:D2F0 0300000A:0016 01 00000000:00000000 02:000A8F2E 00000000     0        0 34567 4 "
           "0000000000000000 20 4 29 10 -1\n"
           "   3: 0200000A:0016 0300000A:D2F0 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
           "0000000000000000\n",
       "tcp",
       {{"tcp", 8082, 23456}, {"tcp", 53, 23457}}},
      {"TCP over IPv6",
       std::string(kTcpHeader) +
           "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
           "00000000:00000000 00:00000000 00000000     0        0 11111 1 0000000000000000 100 0 0 10 0\n",
       "tcp",
       {{"tcp", 22, 11111}}},
      {"UDP: a bound socket serves; a connected or an unbound one does not",
       std::string(kUdpHeader) +
           "  123: 00000000:CA6C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 22222 2 "
           "0000000000000000 0\n"
           "  124: 0200000A:9C40 08080808:0035 01 00000000:00000000 00:00000000 00000000     0        0 22223 2 "
           "0000000000000000 0\n"
           "  125: 00000000:0000 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 22224 2 "
           "0000000000000000 0\n",
       "udp",
       {{"udp", 51820, 22222}}},
      {"the listening state of TCP is no UDP server",
       std::string(kUdpHeader) +
           "  126: 00000000:1194 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 2 "
           "0000000000000000 0\n",
       "udp",
       {}},
      {"lines that are no socket",
       std::string(kTcpHeader) + "\n   0: 00000000:1F92 00000000:0000 0A\n" +
           "   1: 00000000:XYZ1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7 1\n" +
           "   2: 00000000:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 8 1\n" +
           "   3: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 -9 1\n" +
           "   4: 000000000050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 10 1\n",
       "tcp",
       {}},
      {"an empty table", "", "udp", {}},
  };
  for (const Case& c : cases) {
    // The case name goes into the failure message because one test runs the whole table and
    // carries on after a mismatch.
    EXPECT_EQ(ParseSocketTable(c.table, c.protocol), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvatel
