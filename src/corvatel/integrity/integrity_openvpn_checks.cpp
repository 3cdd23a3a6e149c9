// The OpenVPN side of an audit: every OpenVPN network of a running service
// has its server running, and every client that gets a client-config file
// and a password line (enabled, with a user name and password) has them.
// A full /etc/openvpn, say, leaves a server stopped or a client out of its
// files while the records hold it; these checks report that. They have no
// repair: a restart of the server (an OpenVPN reload) writes the files
// again, and the operator sees first why they could not be written. And
// the other way round: the server files of a network that has no OpenVPN
// (any more), which a fix removes; a network whose record cannot be read
// keeps them. The address a running server listens on is read from its
// sockets: it binds its `local` address at its start, and the host's public
// address may have moved since (a DHCP renew), leaving every client
// refused; a fix restarts the server on the address resolved now.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/openvpn/openvpn_bound_address.h"
#include "corvatel/openvpn/openvpn_server_files.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"
#include "corvatel/operations/network_operations.h"
#include "corvatel/wireguard/egress.h"

namespace corvatel {

namespace {

constexpr char kCategory[] = "openvpn";

IntegrityCheck OpenVpnCheck(const std::string& network, const std::string& client, std::string description,
                            std::function<bool()> probe, std::string failedDetail) {
  IntegrityCheck check;
  check.entry.Category = kCategory;
  check.entry.Network = network;
  check.entry.Client = client;
  check.entry.Description = std::move(description);
  check.probe = std::move(probe);
  check.failedDetail = std::move(failedDetail);
  return check;
}

// Whether the password file holds a line of the client ("USER:CLIENT:").
bool PasswordLineThere(const std::string& file, const std::string& username, const std::string& client) {
  auto text = ReadWholeFile(file);
  if (!text) return false;
  const std::string prefix = username + ":" + client + ":";
  for (const std::string& line : SplitString(*text, '\n')) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

bool OpenVpnNetwork(const std::optional<Network>& nw) { return nw && nw->OpenVPNOn(); }

// Server files of a network that is gone or has OpenVPN off: a delete or a
// switch-off cut short, or an older panel, left them, with the password
// hashes of its clients. A network added or switched on since the state was
// read owns its files: the probe asks the store again, and the repair
// removes them only under the change lock, while the store still has no
// OpenVPN network of that name.
std::vector<IntegrityCheck> LeftoverServerFiles(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  for (const std::string& name : NetworksWithServerFiles()) {
    // A network whose record cannot be read runs its server on its files.
    if (state.Unreadable.networks.contains(name)) continue;
    auto stored = state.Networks.find(name);
    if (stored != state.Networks.end() && stored->second.OpenVPNOn()) continue;
    const auto leftover = [name] {
      return !OpenVpnNetwork(SNetworks.GetNetwork(name)) && NetworksWithServerFiles().contains(name);
    };
    IntegrityCheck check = OpenVpnCheck("", "", "No OpenVPN server files of " + name + " without its network",
                                        [leftover] { return !leftover(); },
                                        "Server files of a network without OpenVPN");
    check.repair = [leftover, name] {
      auto lock = LockVpnChanges();
      if (leftover()) (void)RemoveNetworkServerFiles(name);
    };
    checks.push_back(std::move(check));
  }
  return checks;
}

// No public address to resolve to. A server started on one before stays
// as it is; one started without (a start before the uplink's lease) binds
// every address, which fails, so that the fix the return of the address
// needs is seen to be needed.
IntegrityCheck NoPublicAddressForServer(const std::string& name, std::string description) {
  const bool held = !OpenVpnServerHeldAddress(name).empty();
  IntegrityCheck check = OpenVpnCheck(name, "", std::move(description), {}, "");
  check.entry.Status = std::string(held ? kCheckSkipped : kCheckFailed);
  check.entry.Detail = held ? kNoPublicAddress
                            : "The host has no public IPv4 address and the server holds none: it listens on every "
                              "address until it returns";
  return check;
}

// The server of `nw` listens on the network's public address, resolved
// when the probe runs (as the restart resolves it). Its repair stops the
// server, writes its files with that address and starts it again.
IntegrityCheck ServerAddressCheck(const Network& nw, const std::string& publicIP) {
  const std::string name = nw.Name.Text();
  const std::string description = "OpenVPN server of " + name + " listens on ";
  if (publicIP.empty()) return NoPublicAddressForServer(name, description + "the public address");
  auto bound = std::make_shared<std::optional<std::set<std::string>>>();
  IntegrityCheck check = OpenVpnCheck(
      name, "", description + publicIP,
      [name, upstream = nw.Upstream, bound] {
        *bound = OpenVpnServerBoundAddresses(name);
        return *bound && *bound == std::set<std::string>{UpstreamChoices().PublicIP(upstream)};
      },
      "");
  check.describeFailure = [bound] {
    if (!*bound) return std::string("Server not running");
    std::string listed;
    for (const std::string& address : **bound) listed += (listed.empty() ? "" : ", ") + address;
    return "Server listens on " + (listed.empty() ? std::string("no address") : listed);
  };
  check.repair = [name] {
    auto lock = LockVpnChanges();
    if (std::optional<Network> stored = SNetworks.GetNetwork(name); stored && stored->OpenVPNOn()) {
      (void)ReloadNetworkConfig(name, *stored);
    }
  };
  return check;
}

}  // namespace

std::vector<IntegrityCheck> checkOpenVpn(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks = LeftoverServerFiles(state);
  const OpenVpnConf service = OpenVPNConf.Get();
  // A service that is off or incomplete runs no server by design.
  if (!service.Enabled || !service.Complete()) return checks;
  for (const auto& [name, nw] : state.Networks) {
    if (!nw.OpenVPNOn()) continue;
    checks.push_back(OpenVpnCheck(
        name, "", "OpenVPN server of " + name + " is running", [name] { return OpenVpnServerRunning(name); },
        "Server not running — requires OpenVPN reload"));
    auto egress = state.Egress.find(name);
    checks.push_back(ServerAddressCheck(nw, egress == state.Egress.end() ? "" : egress->second.PublicIP));
    for (const auto& [clientName, client] : nw.Clients) {
      if (!client.Status.IsEnabled() || !client.Name.IsValid()) continue;
      if (!RenderClientConfig(nw, client).empty()) {
        const std::string file = OpenVpnClientConfigFile(name, clientName);
        checks.push_back(OpenVpnCheck(
            name, clientName, "Client-config file of " + clientName + " is present",
            [file] { return FileExists(file); }, "Client-config file missing — requires OpenVPN reload"));
      }
      if (client.Username.empty() || client.Password.empty()) continue;
      const std::string file = OpenVpnPasswordFile(name);
      checks.push_back(OpenVpnCheck(
          name, clientName, "Password line of " + clientName + " is present",
          [file, username = client.Username, clientName] { return PasswordLineThere(file, username, clientName); },
          "Client missing from the password file — requires OpenVPN reload"));
    }
  }
  return checks;
}

}  // namespace corvatel
