// What the rest of the panel asks of one network: through which egress its
// traffic leaves the host and at which address its clients reach the server
// (from the network's `upstream` and the egress choices of egress.h), and
// the read-outs the API shows per protocol: the WireGuard link's key and
// port, its root queueing statistics, and each protocol's state and session
// count.
//
// All are methods of `Network` (declared in networks.h) on the record they
// are given; none changes anything, and nothing is cached: every call reads
// the egress list, runs its commands and reads its files again.
#pragma once

#include <cstdint>
#include <string>

#include "base/record_codec.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

struct WireguardInfo {
  bool Enabled = false;
  std::string PublicKey;
  std::string Port;
  int64_t OnlineCount = 0;

  static const RecordFields<WireguardInfo>& Fields();
};

struct OpenvpnInfo {
  bool Enabled = false;
  bool Running = false;
  std::string Interface;
  int64_t Port = 0;
  std::string Proto;
  int64_t OnlineCount = 0;

  static const RecordFields<OpenvpnInfo>& Fields();
};

struct Ikev2Info {
  bool Enabled = false;
  bool Running = false;
  int64_t OnlineCount = 0;

  static const RecordFields<Ikev2Info>& Fields();
};

// The lines of `output` that contain `pattern`, each with the `after` lines
// that follow it, and "--" between groups that are not adjacent: what
// `grep -A after pattern` prints.
std::string LinesWithFollowers(std::string_view output, std::string_view pattern, int after);

}  // namespace corvatel
