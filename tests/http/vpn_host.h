// The sandbox host as the network and client API tests need it: an uplink
// with a public-looking address, which new networks take as their upstream,
// and after a test no WireGuard link, chain, rule or set left behind for the
// next panel to find, nor an IKEv2 gateway address.
#pragma once

#include <string>

#include "host/links.h"
#include "support/shell.h"

namespace corvatel::testing {

inline constexpr char kUplink[] = "cvh0";

// `address` on the uplink in a /24, with the default route through it.
inline void AddPublicUplink(const std::string& address) {
  AddUplink(kUplink, address + "/24", "203.0.113.1");
}

inline void ClearVpnHostState() {
  ClearVpnKernelState();
  Shell("ip link del " + std::string(kUplink) + " 2>/dev/null; ip addr flush dev lo label lo:corvatel");
}

}  // namespace corvatel::testing
