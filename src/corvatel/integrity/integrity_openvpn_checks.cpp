// The OpenVPN side of an audit: every OpenVPN network of a running service
// has its server running, and every client that gets a client-config file
// and a password line (enabled, with a user name and password) has them.
// A full /etc/openvpn, say, leaves a server stopped or a client out of its
// files while the records hold it; these checks report that. They have no
// repair: a restart of the server (an OpenVPN reload) writes the files
// again, and the operator sees first why they could not be written.
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "corvatel/integrity/integrity_checks.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"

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

}  // namespace

std::vector<IntegrityCheck> checkOpenVpn(const IntegrityState& state) {
  std::vector<IntegrityCheck> checks;
  const OpenVpnConf service = OpenVPNConf.Get();
  // A service that is off or incomplete runs no server by design.
  if (!service.Enabled || !service.Complete()) return checks;
  for (const auto& [name, nw] : state.Networks) {
    if (!nw.OpenVPNOn()) continue;
    checks.push_back(OpenVpnCheck(
        name, "", "OpenVPN server of " + name + " is running", [name] { return OpenVpnServerRunning(name); },
        "Server not running — requires OpenVPN reload"));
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
