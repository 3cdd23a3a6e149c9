// The sample network the tests of links, shaping and readouts start from.
#pragma once

#include <string>

#include "corvatel/networks/networks.h"

namespace corvatel::testing {

// `name` on `address` with WireGuard on at the link `link`; every other value
// is empty, so a test states what its case adds.
inline Network WireGuardNetwork(const std::string& name, const std::string& link,
                                const std::string& address = "10.8.0.0/24") {
  Network nw;
  nw.Name = NetworkName::FromText(name);
  nw.Address = Cidr::FromText(address);
  nw.WireGuard.emplace();
  nw.WireGuard->Enabled = true;
  nw.WireGuard->InterfaceName = link;
  return nw;
}

}  // namespace corvatel::testing
