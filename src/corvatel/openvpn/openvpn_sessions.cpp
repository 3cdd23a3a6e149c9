/*
 * Answers who is connected to the panel's OpenVPN servers, ends a client's session, reports on the
 * certificates and keys, and builds client profiles. Session data starts in SessionsOf, which
 * reads a network's status file and has parseOpenVPNStatus turn it into peers; the online list and
 * both counts rest on that. To end a session, KillClient finds the network, mgmtKillClient talks
 * to its server's management socket, and KillReplyOutcome judges the answer. Networks, settings
 * and certificates are copied from their stores on each call, and no session data is kept between
 * calls.
 */
#include "corvatel/openvpn/openvpn_sessions.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/pem.h"
#include "base/record_file.h"
#include "base/record_guard.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/openvpn/openvpn_servers.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(2);
// Covers the greeting, the command and the reply together, and starts only after the connect, so
// one kill can take about 2 + 3 = 5 seconds.
constexpr auto kTalkDeadline = std::chrono::seconds(3);

// Up to `parts` fields; the last keeps any further commas.
std::vector<std::string> SplitN(const std::string& line, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  // Stops one short of `parts` to leave room for the rest of the line: "a,b,c,d" in 3 parts gives
  // "a", "b" and "c,d". A line with too few commas gives fewer fields, so callers check the size
  // before indexing.
  while (out.size() + 1 < parts) {
    size_t comma = line.find(',', start);
    if (comma == std::string::npos) break;
    out.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

// Empty for a name the network does not hold, such as a client deleted while still connected; its
// session is listed all the same.
std::string UsernameOf(const Network& nw, const std::string& clientName) {
  auto it = nw.Clients.find(clientName);
  return it == nw.Clients.end() ? "" : it->second.Username;
}

// The server itself is not asked, so the list is as fresh as its last write of the status file. A
// file that cannot be read counts as no sessions.
std::vector<OpenVpnOnlinePeer> SessionsOf(const Network& nw) {
  auto text = ReadWholeFile(OpenVpnStatusFile(nw.Name.Text()));
  if (!text) return {};
  return parseOpenVPNStatus(*text, nw.Name.Text(), nw);
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // A zero timeval would mean no timeout at all, and a passed deadline gives zero or less, so the
  // wait is at least 1 ms.
  auto ms = std::max<int64_t>(timeout.count(), 1);
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Rounds toward zero, so with 0.4 ms to go it already answers 0; past the deadline by a
// millisecond or more it is negative.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Reads until a line of the command's answer ("SUCCESS:" or "ERROR:")
// arrived or the deadline passed; real-time lines (">...") are skipped.
std::string ReadReply(int fd, Clock::time_point deadline) {
  std::string received;
  // The size limit ends the loop when a server keeps sending real-time lines; with reads of at
  // most 1024 bytes the buffer stays below 5120.
  while (Left(deadline).count() > 0 && received.size() < 4096) {
    // The whole buffer is split again on each round, because an answer may arrive over several
    // reads or behind real-time lines in the same one.
    for (const std::string& raw : SplitString(received, '\n')) {
      std::string line(TrimSpace(raw));
      if (line.starts_with("SUCCESS:") || line.starts_with("ERROR:")) return line;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(Left(deadline).count())) <= 0) break;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero means the server closed the connection, a negative count that the read failed; either
    // way nothing more is awaited.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  // Without an answer line, whatever did arrive is returned so that the error message can quote
  // it; it is empty when the server said nothing.
  return std::string(TrimSpace(received));
}

OpenVpnCertStatus NotGenerated() { return {false, "Not generated", "", false}; }

// Looks only at whether a text is stored: "valid" here does not mean that the content was parsed.
OpenVpnCertStatus Present(const std::string& text, const char* message) {
  return text.empty() ? NotGenerated() : OpenVpnCertStatus{true, message, "", true};
}

// Exists stays true when the verdict is bad, which lets a reader tell a failing certificate from
// one that was never made.
OpenVpnCertStatus Certificate(const std::string& text, std::pair<bool, std::string> verdict,
                              std::string info) {
  if (text.empty()) return NotGenerated();
  return {verdict.first, verdict.second, std::move(info), true};
}

}  // namespace

// The table is built on the first call and shared by later ones, so the returned reference stays
// good while the program runs.
const RecordFields<OpenVpnOnlinePeer>& OpenVpnOnlinePeer::Fields() {
  static const RecordFields<OpenVpnOnlinePeer> fields = {
      Field("name", &OpenVpnOnlinePeer::Name),
      Field("username", &OpenVpnOnlinePeer::Username),
      Field("virtual_ip", &OpenVpnOnlinePeer::VirtualIP),
      Field("real_ip", &OpenVpnOnlinePeer::RealIP),
      Field("bytes_rx", &OpenVpnOnlinePeer::BytesRx),
      Field("bytes_tx", &OpenVpnOnlinePeer::BytesTx),
      Field("connected_since", &OpenVpnOnlinePeer::ConnectedSince),
      Field("network", &OpenVpnOnlinePeer::Network),
  };
  return fields;
}

const RecordFields<OpenVpnCertStatus>& OpenVpnCertStatus::Fields() {
  static const RecordFields<OpenVpnCertStatus> fields = {
      Field("valid", &OpenVpnCertStatus::Valid),
      Field("message", &OpenVpnCertStatus::Message),
      Field("info", &OpenVpnCertStatus::Info),
      Field("exists", &OpenVpnCertStatus::Exists),
  };
  return fields;
}

const RecordFields<OpenVpnStatus>& OpenVpnStatus::Fields() {
  static const RecordFields<OpenVpnStatus> fields = {
      Field("openvpn", &OpenVpnStatus::OpenVpn),
      Field("easy_rsa", &OpenVpnStatus::EasyRsa),
      Field("enabled", &OpenVpnStatus::Enabled),
      Field("ca_cert", &OpenVpnStatus::CaCert),
      Field("server_cert", &OpenVpnStatus::ServerCert),
      Field("dh_pem", &OpenVpnStatus::DhPem),
      Field("ta_key", &OpenVpnStatus::TaKey),
      Field("network_count", &OpenVpnStatus::NetworkCount),
      Field("client_count", &OpenVpnStatus::ClientCount),
      Field("online_count", &OpenVpnStatus::OnlineCount),
  };
  return fields;
}

const RecordFields<OpenVpnClientInfo>& OpenVpnClientInfo::Fields() {
  static const RecordFields<OpenVpnClientInfo> fields = {
      Field("name", &OpenVpnClientInfo::Name),
      Field("username", &OpenVpnClientInfo::Username),
      Field("network", &OpenVpnClientInfo::Network),
      Field("cert_status", &OpenVpnClientInfo::CertStatus),
      Field("status", &OpenVpnClientInfo::Status),
  };
  return fields;
}

// Goes over the lines twice, because the client list lacks the virtual address: the first pass
// makes a peer from each client line, the second fills in addresses from the routing table, joined
// by common name.
std::vector<OpenVpnOnlinePeer> parseOpenVPNStatus(const std::string& data,
                                                  const std::string& networkName,
                                                  const Network& nw) {
  std::vector<std::string> lines;
  for (const std::string& raw : SplitString(data, '\n')) lines.emplace_back(TrimSpace(raw));

  std::vector<OpenVpnOnlinePeer> peers;
  bool inClients = false;
  for (const std::string& line : lines) {
    // The column heading, not the section title, opens the section, so the title and the update
    // time above it are never taken for clients.
    if (line.starts_with("Common Name,")) {
      inClients = true;
      continue;
    }
    if (line.starts_with("ROUTING TABLE") || line.starts_with("GLOBAL STATS")) {
      inClients = false;
      continue;
    }
    if (!inClients || line.empty()) continue;
    std::vector<std::string> f = SplitN(line, 5);
    // OpenVPN writes UNDEF for a connection that has not yet proved its name. A line with fewer
    // than five fields, such as one cut off in mid-write, is dropped too.
    if (f.size() < 5 || f[0] == "UNDEF") continue;
    // Values fill the struct by position: from "anna,ADDR,1200,3400,SINCE" the real address is
    // ADDR, received 1200 and sent 3400. The empty third value is the virtual address, left for
    // the second pass.
    peers.push_back({f[0], UsernameOf(nw, f[0]), "", f[1], f[2], f[3], f[4], networkName});
  }

  bool inRouting = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Virtual Address,")) {
      inRouting = true;
      continue;
    }
    if (line.starts_with("GLOBAL STATS")) break;
    if (!inRouting || line.empty()) continue;
    std::vector<std::string> f = SplitN(line, 4);
    if (f.size() < 2) continue;
    auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.Name == f[1]; });
    // A route without a peer, such as one of a skipped line, is passed over; a peer without a
    // route keeps an empty virtual address.
    if (peer != peers.end()) peer->VirtualIP = f[0];
  }
  return peers;
}

std::vector<OpenVpnOnlinePeer> GetOnlinePeers() {
  std::vector<OpenVpnOnlinePeer> all;
  for (const Network& nw : OpenVpnNetworks()) {
    std::vector<OpenVpnOnlinePeer> sessions = SessionsOf(nw);
    all.insert(all.end(), sessions.begin(), sessions.end());
  }
  // The stable sort leaves sessions of the same name in the order their networks were read.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return all;
}

int64_t CountOpenVpnSessions(const Network& nw) {
  // The check comes first so that a status file left over from when the section was on is not
  // counted.
  return nw.OpenVPNOn() ? static_cast<int64_t>(SessionsOf(nw).size()) : 0;
}

Outcome KillClient(const std::string& clientName) {
  // Only the network's name leaves the callback, so the slow talk with the server happens after
  // the store has been let go. Networks are tried in name order, and the first match wins.
  std::optional<std::string> network = SNetworks.WithNetworks(
      [&](const std::map<std::string, Network>& networks) -> std::optional<std::string> {
        for (const auto& [name, nw] : networks) {
          if (nw.OpenVPNOn() && nw.Clients.contains(clientName)) return name;
        }
        return std::nullopt;
      });
  if (!network) return Outcome::Done();
  return mgmtKillClient(*network, ClientName::FromText(clientName));
}

// A client the server does not know counts as done, since the aim is that no session remains. That
// text is compared whole, so the reply must come in trimmed, as ReadReply returns it.
Outcome KillReplyOutcome(const std::string& reply, const std::string& clientName) {
  if (reply.starts_with("SUCCESS:")) return Outcome::Done();
  if (reply == "ERROR: common name '" + clientName + "' not found") return Outcome::Done();
  return Outcome::Failed("The OpenVPN server did not end the session of " + clientName + ": " +
                         (reply.empty() ? "no answer" : reply));
}

Outcome mgmtKillClient(const std::string& networkName, const ClientName& client) {
  // The name goes into a management command line: never a line break in it.
  if (!client.IsValid()) return Outcome::Done();
  const std::string& clientName = client.Text();
  const std::string socketPath = OpenVpnSocketFile(networkName);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Collects the reason from whichever step fails, so that one exit below logs it and closes the
  // socket if it was opened.
  std::string why;
  if (fd < 0) {
    // Must be read at once: a later library call may overwrite errno.
    why = std::strerror(errno);
  } else if (socketPath.size() >= sizeof address.sun_path) {
    why = "socket path too long";
  } else {
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // On Linux the send timeout also limits how long connect may block.
    SetTimeout(fd, SO_SNDTIMEO, kConnectTimeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) why = std::strerror(errno);
  }
  if (!why.empty()) {
    if (fd >= 0) close(fd);
    LogERROR("OpenVPN mgmt connect " + networkName + ": " + why);
    return Outcome::Failed("The OpenVPN server of " + networkName + " could not be reached: " + why);
  }
  const auto deadline = Clock::now() + kTalkDeadline;
  SetTimeout(fd, SO_SNDTIMEO, Left(deadline));
  // OpenVPN greets a new management connection with an info line. It is read and dropped so that
  // it does not mix with the answer; if none comes, the command is sent with whatever time is
  // left.
  pollfd greeting{fd, POLLIN, 0};
  if (poll(&greeting, 1, static_cast<int>(Left(deadline).count())) > 0) {
    char buffer[1024];
    (void)read(fd, buffer, sizeof buffer);
  }
  const std::string command = "kill " + clientName + "\n";
  // A short write counts as a failure too, as the server acts only on a command line that arrived
  // with its line feed.
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    why = std::strerror(errno);
    close(fd);
    LogERROR("OpenVPN mgmt kill " + clientName + ": " + why);
    return Outcome::Failed("The OpenVPN server of " + networkName + " could not be asked: " + why);
  }
  const std::string reply = ReadReply(fd, deadline);
  close(fd);
  LogINFO("OpenVPN mgmt kill " + clientName + " on " + networkName + ": " + reply);
  return KillReplyOutcome(reply, clientName);
}

OpenVpnStatus GetOpenVpnStatus() {
  OpenVpnService service;
  service.Checking();
  const OpenVpnConf conf = OpenVPNConf.Get();
  OpenVpnStatus status;
  status.OpenVpn = service.OpenVpn;
  status.EasyRsa = service.EasyRsa;
  status.Enabled = conf.Enabled;
  // Tested here although Certificate handles an empty text itself: its arguments are evaluated
  // first, so the verify and info calls would otherwise run without a certificate.
  if (!conf.CaCert.empty()) {
    status.CaCert = Certificate(conf.CaCert, OpenVPNConf.VerifyCACert(), OpenVPNConf.GetCACertInfo());
  } else {
    status.CaCert = NotGenerated();
  }
  if (!conf.ServerCert.empty()) {
    status.ServerCert =
        Certificate(conf.ServerCert, OpenVPNConf.VerifyServerCert(), OpenVPNConf.GetServerCertInfo());
  } else {
    status.ServerCert = NotGenerated();
  }
  status.DhPem = Present(conf.DhPem, "DH parameters present");
  status.TaKey = Present(conf.TaKey, "TLS auth key present");
  for (const Network& nw : OpenVpnNetworks()) {
    ++status.NetworkCount;
    // Counts clients whatever their status, and a name held by two networks twice.
    status.ClientCount += static_cast<int64_t>(nw.Clients.size());
  }
  // Reads the status files again and counts sessions, not clients: one client connected twice adds
  // 2.
  status.OnlineCount = static_cast<int64_t>(GetOnlinePeers().size());
  return status;
}

// Any outcome but Done comes with an empty profile, so a caller never receives half of one.
std::pair<std::string, Outcome> GetClientProfile(const ClientName& client) {
  const std::string& clientName = client.Text();
  std::optional<Network> found = SNetworks.WithNetworks(
      [&](const std::map<std::string, Network>& networks) -> std::optional<Network> {
        for (const auto& [_, nw] : networks) {
          if (nw.Clients.contains(clientName)) return nw;
        }
        return std::nullopt;
      });
  // The validity check has to stand before the name becomes part of the certificate and key paths
  // below.
  if (!found || !found->OpenVPNOn() || !client.IsValid()) {
    return {"", Outcome::Refused("Client not found in any OpenVPN-enabled network")};
  }
  // The files of such a name are the authority's or the server's: its key
  // is never handed out.
  if (IsReservedClientName(clientName)) return {"", Outcome::Refused("Client certificate not found")};
  const std::string pki = OpenVpnPkiDir();
  auto cert = ReadWholeFile(pki + "/issued/" + clientName + ".crt");
  if (!cert) return {"", Outcome::Refused("Client certificate not found")};
  auto key = ReadWholeFile(pki + "/private/" + clientName + ".key");
  if (!key) return {"", Outcome::Refused("Client key not found")};

  // Settings that could not be read are not those the server runs with.
  if (auto problem = OpenVpnSettingsUnreadable()) return {"", KeptUnreadable(*problem)};
  const Network& nw = *found;
  // "remote  1194" would connect nowhere.
  const std::string host = nw.ProfileServerHost();
  if (host.empty()) return {"", Outcome::Refused(kNoServerAddress)};
  const OpenVpnSettings settings = OpenVPNSettings.Get();
  const OpenVpnConf conf = OpenVPNConf.Get();
  // The network's own value wins and the general setting fills a gap: an empty Proto with "udp" in
  // the settings gives "proto udp".
  auto pick = [](const std::string& own, const std::string& fallback) { return own.empty() ? fallback : own; };
  const std::string compress = pick(nw.OpenVPN->Compress, settings.Compress);
  std::string profile = "client\ndev tun\n";
  profile += "proto " + pick(nw.OpenVPN->Proto, settings.Proto) + "\n";
  profile += "remote " + host + " " + std::to_string(OpenVpnPort(nw)) + "\n";
  profile += "resolv-retry infinite\nnobind\npersist-key\npersist-tun\n";
  profile += "cipher " + pick(nw.OpenVPN->Cipher, settings.Cipher) + "\n";
  profile += "auth " + pick(nw.OpenVPN->Auth, settings.Auth) + "\n";
  if (!compress.empty() && compress != "none") profile += "compress " + compress + "\n";
  // The two ends of a tls-auth key must use opposite directions, so the server's has to be 0. A
  // bare auth-user-pass makes the client ask its user for name and password.
  profile += "key-direction 1\nverb 3\nauth-user-pass\n";
  // Every client certificate comes from the same CA as the server's: without
  // this line any client of the panel could pose as the server to the
  // others. Only the server certificate carries the server usage.
  profile += "remote-cert-tls server\n";
  // Each block holds what was read as its kind and written anew: a file
  // holding anything around or between its PEM lines ("</ca>" and a
  // directive) would hand that directive to every client's OpenVPN.
  struct Block {
    const char* tag;
    const char* what;
    Result<std::string> parsed;
  };
  // The key material is placed inline, so the profile works as a single file. All four are parsed
  // up front, and the first failure in this order is the one reported.
  const Block blocks[] = {
      {"ca", "CA certificate", ParsedCertificatePem(conf.CaCert)},
      {"cert", "client certificate", ParsedCertificatePem(*cert)},
      {"key", "client key", ParsedPrivateKeyPem(*key)},
      {"tls-auth", "TLS auth key", ParsedStaticKey(conf.TaKey)},
  };
  for (const auto& [tag, what, parsed] : blocks) {
    if (!parsed) {
      const std::string why = std::string("the ") + what + " " + parsed.error().message;
      LogERROR("OpenVPN profile of " + clientName + ": " + why);
      return {"", Outcome::Failed("Profile not made: " + why)};
    }
    // Nothing is added between the text and the closing tag, so the parsed text has to end with a
    // line feed for the tag to stand on its own line.
    profile += std::string("\n<") + tag + ">\n" + *parsed + "</" + tag + ">\n";
  }
  return {profile, Outcome::Done()};
}

std::vector<OpenVpnClientInfo> GetAllClients() {
  std::vector<OpenVpnClientInfo> rows;
  for (const Network& nw : OpenVpnNetworks()) {
    for (const auto& [name, client] : nw.Clients) {
      // One row per client and network, disabled clients included, so a name held by two networks
      // appears twice.
      rows.push_back({name, client.Username, nw.Name.Text(), OpenVPNConf.GetClientCertStatus(client.Name),
                      client.Status.Text()});
    }
  }
  // Compares names only and is not stable, so the order of rows with the same name is not fixed.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return rows;
}

}  // namespace corvatel
