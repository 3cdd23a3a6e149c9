// The client record the host tests add to their "office" network: enabled,
// at a given address, its user name "u_" + its name.
#pragma once

#include <string>

#include "corvatel/networks/clients.h"

namespace corvatel::testing {

inline Client OfficeClient(const std::string& name, const std::string& ip) {
  Client client;
  client.Name = ClientName::FromText(name);
  client.Username = "u_" + name;
  client.NetworkName = NetworkName::FromText("office");
  client.IPv4 = HostAddress::FromText(ip);
  client.Status = ClientStatus::Enabled();
  return client;
}

}  // namespace corvatel::testing
