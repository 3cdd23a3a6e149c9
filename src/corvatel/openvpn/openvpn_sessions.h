// What the running OpenVPN servers report and what their clients need: the
// sessions listed in the servers' status files, the end of a session through
// a server's management socket, the service's status summary, the clients
// of OpenVPN networks with their certificate state, and a client's inline
// profile (which carries its private key: only the profile routes and the
// one-time-link page hand it out).
//
// Every call reads afresh and keeps nothing. The network store is read
// under its read lock while networks are copied; files and sockets are used
// outside it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/record_codec.h"
#include "corvatel/networks/networks.h"

namespace corvatel {

struct OpenVpnOnlinePeer {
  std::string Name;
  std::string Username;
  std::string VirtualIP;
  std::string RealIP;
  std::string BytesRx;
  std::string BytesTx;
  std::string ConnectedSince;
  std::string Network;

  static const RecordFields<OpenVpnOnlinePeer>& Fields();
};

struct OpenVpnCertStatus {
  bool Valid = false;
  std::string Message;
  std::string Info;
  bool Exists = false;

  static const RecordFields<OpenVpnCertStatus>& Fields();
};

struct OpenVpnStatus {
  std::string OpenVpn;
  std::string EasyRsa;
  bool Enabled = false;
  OpenVpnCertStatus CaCert;
  OpenVpnCertStatus ServerCert;
  OpenVpnCertStatus DhPem;
  OpenVpnCertStatus TaKey;
  int64_t NetworkCount = 0;
  int64_t ClientCount = 0;
  int64_t OnlineCount = 0;

  static const RecordFields<OpenVpnStatus>& Fields();
};

struct OpenVpnClientInfo {
  std::string Name;
  std::string Username;
  std::string Network;
  std::string CertStatus;  // "issued" or "none"
  std::string Status;

  static const RecordFields<OpenVpnClientInfo>& Fields();
};

// The sessions of one status file (version 1), in file order; `nw` gives
// the user names of the network's clients.
std::vector<OpenVpnOnlinePeer> parseOpenVPNStatus(const std::string& data,
                                                  const std::string& networkName,
                                                  const Network& nw);
// Every OpenVPN network's sessions, sorted by name.
std::vector<OpenVpnOnlinePeer> GetOnlinePeers();

// Ends the sessions of the client on the OpenVPN network that holds it:
// done, also when no such network exists or the client is not connected;
// failed, saying why, when the server could not be asked or refused.
Outcome KillClient(const std::string& clientName);
// Asks the network's server over its management socket (2 s to connect, 3 s
// for the rest) to drop every session of `clientName`.
Outcome mgmtKillClient(const std::string& networkName, const ClientName& client);
// What a management server's reply to "kill NAME" means: "SUCCESS:" ends
// sessions, "ERROR: common name 'NAME' not found" finds none to end (both
// done); anything else, or no reply, failed.
Outcome KillReplyOutcome(const std::string& reply, const std::string& clientName);

OpenVpnStatus GetOpenVpnStatus();
// (profile, done) or ("", the refusal).
std::pair<std::string, Outcome> GetClientProfile(const ClientName& client);
// The clients of every OpenVPN network, sorted by name.
std::vector<OpenVpnClientInfo> GetAllClients();

// The network's sessions as the status file lists them.
int64_t CountOpenVpnSessions(const Network& nw);

}  // namespace corvatel
