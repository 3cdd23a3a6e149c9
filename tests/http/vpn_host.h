// The sandbox host as the network and client API tests need it: an uplink
// with a public-looking address, which new networks take as their upstream,
// and after a test no WireGuard link, chain, rule or set left behind for the
// next panel to find, nor an IKEv2 gateway address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "host/links.h"
#include "http/api_caller.h"
#include "support/shell.h"

namespace corvatel::testing {

inline constexpr char kUplink[] = "cvh0";

// `address` on the uplink in a /24, with the default route through it.
inline void AddPublicUplink(const std::string& address) {
  AddUplink(kUplink, address + "/24", "203.0.113.1");
}

// The rules of one chain as iptables-save lists them, in order.
inline std::vector<std::string> ChainRules(const std::string& table, const std::string& chain) {
  std::vector<std::string> rules;
  for (const std::string& line : SplitString(Shell("iptables-save -t " + table), '\n')) {
    if (line.starts_with("-A " + chain + " ")) rules.push_back(line);
  }
  return rules;
}

inline void ClearVpnHostState() {
  ClearVpnKernelState();
  Shell("ip link del " + std::string(kUplink) + " 2>/dev/null; ip addr flush dev lo label lo:corvatel");
}

// A fresh host with the public uplink and the panel started on it with an
// administrator "alice"; alice's API token.
inline std::string StartAdminPanel(std::optional<RunningPanel>& panel) {
  PrepareHost({});
  AddPublicUplink("203.0.113.10");
  AddGroup("admins", {"*"});
  AddUser({.username = "alice", .groups = {"admins"}});
  const std::string token = AddToken("alice");
  StartPanel(panel, token);
  return token;
}

// The same with the OpenVPN service switched on (its CA "Test CA", its
// server "vpn.test"). Choose the fast keys (openvpn_fast_keys.h) before.
inline std::string StartOpenVpnPanel(std::optional<RunningPanel>& panel) {
  const std::string token = StartAdminPanel(panel);
  SwitchOpenVpnOn(token, "Test CA", "vpn.test");
  return token;
}

// A network `network` on 10.30.0.0/24 serving WireGuard and OpenVPN, its
// status settled, with one client `client`: the ground of the rows that
// try a change and compare the host before and after it. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void AddServingNetworkWithClient(const std::string& token, const std::string& network,
                                        const std::string& client) {
  ApiAnswer added = Post("/network", token,
                         {{"name", network},
                          {"address", "10.30.0.0/24"},
                          {"wireguard", {{"enabled", true}}},
                          {"openvpn", {{"enabled", true}}}});
  ASSERT_EQ(added.status, 200) << added.raw;
  WaitForStatusOK(token);
  ApiAnswer client_added = Post("/client", token, {{"name", client}, {"network_name", network}});
  ASSERT_EQ(client_added.status, 200) << client_added.raw;
}

}  // namespace corvatel::testing
