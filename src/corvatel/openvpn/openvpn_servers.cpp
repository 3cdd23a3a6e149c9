#include "corvatel/openvpn/openvpn_servers.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/files.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "base/validators.h"
#include "config/log.h"
#include "corvatel/host/host.h"
#include "corvatel/host/host_steps.h"
#include "corvatel/host/live_network.h"
#include "corvatel/host/owned_links.h"
#include "corvatel/host/public_addresses.h"
#include "corvatel/networks/networks_off_host.h"
#include "corvatel/networks/networks_validation.h"

namespace corvatel {

namespace {

namespace fs = std::filesystem;

constexpr auto kStopPause = std::chrono::milliseconds(500);
constexpr int kDeviceRounds = 20;
// A server sets itself up within a second or two; one that fails to bind or
// to open its device has exited by then.
constexpr auto kStartPause = std::chrono::milliseconds(100);
constexpr int kStartRounds = 100;
// The daemon's parent returns once it has forked; one that has not by then
// hangs and is ended.
constexpr auto kDaemonStartTimeout = std::chrono::seconds(30);
constexpr size_t kReportedLogLines = 3;
constexpr const char* kRunPrefix = "/var/run/openvpn-corvatel-";

std::string ConfDir() { return kOpenVpnConfDir; }
std::string PasswordDir() { return ConfDir() + "/passwords"; }
std::string LogDir() { return ConfDir() + "/logs"; }
std::string CcdDir(const std::string& name) { return ConfDir() + "/ccd/" + name; }
std::string ServerConfigFile(const std::string& name) { return ConfDir() + "/" + name + ".conf"; }

// How the panel starts the network's server (openvpnStart).
OpenVpnServerIdentity ServerIdentity(const std::string& name) {
  return {ServerConfigFile(name), OpenVpnPidFile(name)};
}

std::optional<uid_t> NobodyUid() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

std::optional<gid_t> NogroupGid() {
  struct group entry;
  struct group* found = nullptr;
  char buffer[1024];
  if (getgrnam_r("nogroup", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// The directory with exactly `mode` and owner, whatever stood there: a link
// put in its place is never followed.
// The error of an OpenVPN file step, logged.
Error Logged(std::string message) {
  LogERROR("OpenVPN: " + message);
  return Error{std::move(message)};
}

Result<void> EnsureDirectory(const std::string& dir, mode_t mode, uid_t owner, gid_t group) {
  std::error_code error;
  if (fs::is_symlink(dir, error)) fs::remove(dir, error);
  fs::create_directories(dir, error);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Logged("cannot open directory " + dir);
  const bool set = fchown(fd, owner, group) == 0 && fchmod(fd, mode) == 0;
  close(fd);
  if (!set) return Logged("cannot set owner and mode of " + dir);
  return Ok();
}

// A root-owned file readable by the servers' group only.
Result<void> WriteGroupFile(const std::string& path, const std::string& content) {
  auto gid = NogroupGid();
  if (!gid) return Logged("group nogroup not found; " + path + " not written");
  if (auto written = WriteFileAtomically(path, content, 0640); !written) {
    return Logged(written.error().message);
  }
  if (fchownat(AT_FDCWD, path.c_str(), 0, *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Logged("cannot give " + path + " to group nogroup");
  }
  return Ok();
}

Result<void> WriteFileLogged(const std::string& path, const std::string& content, mode_t mode) {
  if (auto written = WriteFileAtomically(path, content, mode); !written) {
    return Logged(written.error().message);
  }
  return Ok();
}

// A log the scripts append to as nobody: created when missing, its content
// kept, opened without following a link.
void PrepareScriptLog(const std::string& path, uid_t uid, gid_t gid) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    LogERROR("OpenVPN: cannot open " + path);
    return;
  }
  if (fchown(fd, uid, gid) != 0 || fchmod(fd, 0640) != 0) {
    LogERROR("OpenVPN: cannot set owner and mode of " + path);
  }
  close(fd);
}

// The files (or the folders) of `dir`, but those named in `spared`.
void RemoveFilesIn(const std::string& dir, bool directoriesOnly, const std::set<std::string>& spared = {}) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (spared.contains(entry.path().filename().string())) continue;
    std::error_code ignored;
    const bool isDir = entry.is_directory(ignored) && !entry.is_symlink(ignored);
    if (directoriesOnly ? isDir : !isDir) fs::remove_all(entry.path(), ignored);
  }
}

std::string Push(const std::string& argument) { return "push \"" + argument + "\""; }

std::string OrSetting(const std::string& own, const std::string& setting) {
  return own.empty() ? setting : own;
}

bool IsEnabledClient(const Client& client) { return client.Status.IsEnabled(); }

// The network's public address. While the host has none (a DHCP renewal,
// a start before the lease), the address the server was last started on,
// when the host still holds it; never another link's. Without either the
// server binds every address: it serves its clients again as soon as the
// address returns, where one bound to an address the host lacks would not
// start at all. An audit names such a server, and its fix binds it anew.
std::string ServerLocalAddress(const Network& nw) {
  std::string address = nw.GetPublicIP();
  if (address.empty()) {
    address = OpenVpnServerHeldAddress(nw.Name.Text());
    if (!IsAddressOfHost(address)) return "";
  }
  return IsIPv4Address(address) || isIPv6Address(address) ? address : "";
}

std::string ScriptHeader(const char* comment) {
  return std::string("#!/bin/bash\n") + comment +
         "LOGFILE=\"/etc/openvpn/corvatel/logs/" + "connections.log\"\n"
         "log() { echo \"$(date '+%Y-%m-%d %H:%M:%S') $*\" >> \"$LOGFILE\"; }\n";
}

std::string ConnectScript() {
  return ScriptHeader("# OpenVPN connect script — generated by CORVATEL\n") +
         "log \"CONNECT cn=${common_name:-?} user=${username:-?} ip=${trusted_ip:-?}:${trusted_port:-?} "
         "vip=${ifconfig_pool_remote_ip:-?}\"\n"
         "exit 0\n";
}

std::string DisconnectScript() {
  return ScriptHeader("# OpenVPN disconnect script — generated by CORVATEL\n") +
         "DURATION=${time_duration:-0}\n"
         "RX=${bytes_received:-0}\n"
         "TX=${bytes_sent:-0}\n"
         "log \"DISCONNECT cn=${common_name:-?} user=${username:-?} ip=${trusted_ip:-?} "
         "vip=${ifconfig_pool_remote_ip:-?} duration=${DURATION}s rx=${RX} tx=${TX}\"\n"
         "exit 0\n";
}

bool AnyControlCharacter(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (HasControlCharacter(line)) return true;
  }
  return false;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string ServerLogFile(const std::string& name) { return LogDir() + "/" + name + ".log"; }

uintmax_t FileSizeOrZero(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The value of the first `key` line of a server file the panel wrote.
std::string ConfiguredValue(const std::string& config, std::string_view key) {
  auto text = ReadWholeFile(config);
  if (!text) return "";
  const std::string head = std::string(key) + " ";
  for (const std::string& line : SplitString(*text, '\n')) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return "";
}

std::string ConfiguredDevice(const std::string& config) { return ConfiguredValue(config, "dev"); }

// Whether `device`, the tun of the network `name`'s server, is on the host
// as something else than that running server's own tun.
bool DeviceHeldByHost(const std::string& name, const std::string& device) {
  if (device.empty() || !InterfaceExists(device)) return false;
  return ForeignLinkKind(device, ServerIdentity(name)).has_value() || ConfiguredDevice(ServerConfigFile(name)) != device;
}

// What the server wrote to its log since the offset `from` (a log kept
// for months is large: only its new part is read); nullopt without a log.
std::optional<std::string> LogSince(const std::string& path, uintmax_t from) {
  std::ifstream log(path, std::ios::binary);
  if (!log) return std::nullopt;
  log.seekg(0, std::ios::end);
  const auto size = static_cast<uintmax_t>(log.tellg());
  log.seekg(static_cast<std::streamoff>(std::min(from, size)));
  return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

// The last lines the server wrote to its log since `from`, joined by " | ".
std::string LastLogLines(const std::string& path, uintmax_t from) {
  auto text = LogSince(path, from);
  if (!text) return "no log";
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(*text, '\n')) {
    if (!TrimSpace(line).empty()) lines.push_back(line);
  }
  if (lines.empty()) return "no log";
  const size_t first = lines.size() > kReportedLogLines ? lines.size() - kReportedLogLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) out += (i > first ? " | " : "") + lines[i];
  return out;
}

void Kill(const std::vector<std::string>& args) {
  if (auto kill = Host().Find("kill")) Host().RunIgnoringOutcome(*kill, args);
}

// The network whose server process `pid` is, from its exact arguments:
// the panel starts every server with "--config" CONF and "--writepid"
// PIDFILE of one network.
std::optional<std::string> ServerNetworkOf(const std::string& pid) {
  const std::optional<OpenVpnServerIdentity> server = OpenVpnServerOf(pid);
  if (!server) return std::nullopt;
  const std::string prefix = ConfDir() + "/";
  if (!server->config.starts_with(prefix) || !server->config.ends_with(".conf")) return std::nullopt;
  std::string name = server->config.substr(prefix.size(), server->config.size() - prefix.size() - 5);
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  if (server->pid_file != OpenVpnPidFile(name)) return std::nullopt;
  return name;
}

// The live server processes of the panel, each with its network.
std::vector<std::pair<std::string, std::string>> PanelServers() {
  std::vector<std::pair<std::string, std::string>> servers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (auto network = ServerNetworkOf(pid)) servers.emplace_back(pid, std::move(*network));
  }
  return servers;
}

std::vector<std::string> ServerPidsOf(const std::string& networkName) {
  std::vector<std::string> pids;
  for (const auto& [pid, network] : PanelServers()) {
    if (network == networkName) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> StillServers(const std::vector<std::string>& pids) {
  std::vector<std::string> left;
  for (const std::string& pid : pids) {
    if (ServerNetworkOf(pid)) left.push_back(pid);
  }
  return left;
}

// The tuns the server processes `pids` run, as their files name them.
std::vector<std::string> TunsOf(const std::vector<std::string>& pids) {
  std::vector<std::string> tuns;
  for (const std::string& pid : pids) {
    const std::optional<std::string> network = ServerNetworkOf(pid);
    if (!network) continue;
    const std::string device = ConfiguredDevice(ServerConfigFile(*network));
    if (!device.empty() && IsTunDevice(device)) tuns.push_back(device);
  }
  return tuns;
}

// A tun outlives its server for a moment, longer while a client's packets
// still reach it. A server started meanwhile finds the old device under its
// name and is taken to be up on it, and the shaping root and the clients'
// classes then go onto the old device, to vanish with it: the new one
// comes with the kernel's default qdisc. So a stop waits for them to go.
void WaitForTunsGone(const std::vector<std::string>& tuns) {
  for (const std::string& tun : tuns) {
    int round = 0;
    while (InterfaceExists(tun) && round++ < kDeviceRounds) std::this_thread::sleep_for(kStopPause / 5);
    if (InterfaceExists(tun)) LogERROR("OpenVPN: " + tun + " still there after its server ended");
  }
}

// Ends the server processes `pids`: killed, and those still servers after
// the pause killed hard (a pid is checked again, so one the kernel handed
// on meanwhile is left alone). The kernel may take a moment to end a killed
// process: whether one is left is asked a few rounds. Then their tuns are
// waited for to go.
bool EndServers(const std::vector<std::string>& pids) {
  if (pids.empty()) return true;
  const std::vector<std::string> tuns = TunsOf(pids);
  Kill(pids);
  std::this_thread::sleep_for(kStopPause);
  if (std::vector<std::string> left = StillServers(pids); !left.empty()) {
    left.insert(left.begin(), "-9");
    Kill(left);
  }
  for (int round = 0; round < kDeviceRounds && !StillServers(pids).empty(); ++round) {
    std::this_thread::sleep_for(kStopPause / 5);
  }
  if (!StillServers(pids).empty()) return false;
  WaitForTunsGone(tuns);
  return true;
}

// Waits until the server has set itself up ("Initialization Sequence
// Completed" in its log since `logStart`) and still runs: true when it did
// within the wait. Its pid and a device of its name say less: the pid
// lives while the server loads its keys, and the name may be a device the
// host already has, on which the server then fails.
bool ServerCameUp(const std::string& name, uintmax_t logStart) {
  const std::string serverLog = ServerLogFile(name);
  for (int round = 0; round < kStartRounds; ++round) {
    const std::string since = LogSince(serverLog, logStart).value_or("");
    if (Contains(since, "Initialization Sequence Completed")) return OpenVpnServerRunning(name);
    if (Contains(since, "Exiting due to fatal error")) return false;
    std::this_thread::sleep_for(kStartPause);
  }
  return false;
}

}  // namespace

std::string ServerProto(const std::string& proto) {
  if (proto == "tcp" || proto == "tcp4" || proto == "tcp6") return proto + "-server";
  return proto;
}

std::vector<Network> OpenVpnNetworks() {
  return SNetworks.WithNetworks([](const std::map<std::string, Network>& networks) {
    std::vector<Network> out;
    for (const auto& [name, nw] : networks) {
      if (nw.OpenVPNOn()) out.push_back(nw);
    }
    return out;
  });
}

int64_t OpenVpnPort(const NetworkSettings& nw) {
  return nw.OpenVPN && nw.OpenVPN->Port > 0 ? nw.OpenVPN->Port : 1194;
}

std::string OpenVpnDevice(const NetworkSettings& nw) { return "ovpn" + std::to_string(OpenVpnPort(nw)); }
std::string OpenVpnClientConfigFile(const std::string& networkName, const std::string& clientName) {
  return CcdDir(networkName) + "/" + clientName;
}
std::string OpenVpnPasswordFile(const std::string& networkName) { return PasswordDir() + "/" + networkName; }
std::string OpenVpnServerFile(const std::string& networkName) { return ServerConfigFile(networkName); }
std::string OpenVpnPidFile(const std::string& networkName) { return kRunPrefix + networkName + ".pid"; }
std::string OpenVpnSocketFile(const std::string& networkName) { return kRunPrefix + networkName + ".sock"; }
std::string OpenVpnStatusFile(const std::string& networkName) {
  return ConfDir() + "/status/" + networkName + ".log";
}

bool OpenVpnDeviceHeldByHost(const NetworkSettings& nw) {
  return nw.OpenVPNOn() && DeviceHeldByHost(nw.Name.Text(), OpenVpnDevice(nw));
}

bool IsPanelServerTun(const std::string& device) {
  if (!IsTunDevice(device)) return false;
  for (const auto& [pid, network] : PanelServers()) {
    if (ConfiguredDevice(ServerConfigFile(network)) == device) return true;
  }
  return false;
}

std::string OpenVpnServerHeldAddress(const std::string& networkName) {
  return ConfiguredValue(ServerConfigFile(networkName), "local");
}

std::string DeviceHeldMessage(const std::string& device) {
  return "Device " + device + " already exists on the host";
}

std::optional<std::string> RenderServerConfig(const std::string& name, const Network& nw,
                                              const OpenVpnSettings& settings,
                                              const std::string& localAddress) {
  const NetworkOpenVPN own = nw.OpenVPN.value_or(NetworkOpenVPN{});
  const std::string port = std::to_string(OpenVpnPort(nw));
  const std::string pki = OpenVpnPkiDir();
  const std::string mask = parseNetworkCIDR(nw.Address.Text()).second;
  const std::string gateway = nw.AddressOpenVPN.empty() ? SubnetLastUsableIP(nw.Address) : nw.AddressOpenVPN.Text();
  const auto [poolFirst, poolLast] = OpenVPNPoolRange(nw);
  const std::string compress = OrSetting(own.Compress, settings.Compress);
  const int64_t mtu = own.MTU > 0 ? own.MTU : settings.Mtu;
  const int64_t mssfix = own.Mssfix > 0 ? own.Mssfix : settings.MssFix;

  std::vector<std::string> lines = {"# Generated by CORVATEL — do not edit", "port " + port};
  if (!localAddress.empty()) lines.push_back("local " + localAddress);
  lines.insert(lines.end(), {
      "proto " + ServerProto(OrSetting(own.Proto, settings.Proto)),
      "dev ovpn" + port,
      "dev-type tun",
      "mode server",
      "tls-server",
      "topology subnet",
      "ifconfig " + gateway + " " + mask,
  });
  if (!poolFirst.empty() && !poolLast.empty()) {
    lines.push_back("ifconfig-pool " + poolFirst + " " + poolLast + " " + mask);
  }
  lines.insert(lines.end(), {
      Push("topology subnet"),
      Push("route-gateway " + gateway),
      "client-config-dir " + CcdDir(name),
      "",
      "ca " + pki + "/ca.crt",
      "cert " + pki + "/issued/server.crt",
      "key " + pki + "/private/server.key",
      "dh " + pki + "/dh.pem",
      "tls-auth " + pki + "/ta.key 0",
      "crl-verify " + ServerCrlFile(),
      "",
      "cipher " + OrSetting(own.Cipher, settings.Cipher),
      "auth " + OrSetting(own.Auth, settings.Auth),
  });
  if (!settings.TlsCipher.empty()) lines.push_back("tls-cipher " + settings.TlsCipher);
  lines.push_back("keepalive " + std::to_string(settings.Keepalive) + " " +
                  std::to_string(settings.KeepaliveTimeout));
  if (settings.MaxClients >= 1) lines.push_back("max-clients " + std::to_string(settings.MaxClients));
  if (settings.PersistKey) lines.push_back("persist-key");
  if (settings.PersistTun) lines.push_back("persist-tun");
  if (settings.ClientToClient) lines.push_back("client-to-client");
  if (settings.DuplicateCn) lines.push_back("duplicate-cn");
  if (!compress.empty() && compress != "none") lines.push_back("compress " + compress);
  if (mtu > 0) lines.push_back("tun-mtu " + std::to_string(mtu));
  if (mssfix > 0) lines.push_back("mssfix " + std::to_string(mssfix));
  if (settings.Fragment > 0) lines.push_back("fragment " + std::to_string(settings.Fragment));
  lines.insert(lines.end(), {
      "",
      "log-append " + LogDir() + "/" + name + ".log",
      "status " + OpenVpnStatusFile(name) + " 10",
      "verb " + std::to_string(std::max<int64_t>(settings.Verb, 4)),
      "",
      "management " + OpenVpnSocketFile(name) + " unix",
      "",
      // Level 2 runs the scripts; the password reaches auth.sh in a file
      // of OpenVPN's, never in the environment of every process it starts.
      "script-security 2",
      "auth-user-pass-verify " + ConfDir() + "/auth.sh via-file",
      "client-connect " + ConfDir() + "/connect.sh",
      "client-disconnect " + ConfDir() + "/disconnect.sh",
      "verify-client-cert require",
      "tmp-dir /tmp",
      "",
      "user nobody",
      "group nogroup",
      "",
  });
  if (nw.Routes.empty()) {
    lines.push_back(Push("redirect-gateway def1 bypass-dhcp"));
  } else {
    for (const NetworkRoute& route : nw.Routes) {
      const auto [address, routeMask] = parseNetworkCIDR(route.Destination);
      if (!address.empty()) lines.push_back(Push("route " + address + " " + routeMask));
    }
  }
  if (!nw.DNS1.empty()) lines.push_back(Push("dhcp-option DNS " + nw.DNS1.Text()));
  if (!nw.DNS2.empty()) lines.push_back(Push("dhcp-option DNS " + nw.DNS2.Text()));
  if (nw.IPv6 && !nw.AddressIPv6.empty()) {
    lines.insert(lines.end(), {"", "server-ipv6 " + nw.AddressIPv6.Text(), Push("tun-ipv6")});
    lines.push_back(Push(nw.Routes.empty() ? "route-ipv6 2000::/3" : "route-ipv6 " + nw.AddressIPv6.Text()));
    if (!nw.DNS1IPv6.empty()) lines.push_back(Push("dhcp-option DNS " + nw.DNS1IPv6.Text()));
    if (!nw.DNS2IPv6.empty()) lines.push_back(Push("dhcp-option DNS " + nw.DNS2IPv6.Text()));
  }
  if (AnyControlCharacter(lines)) return std::nullopt;
  return JoinLines(lines);
}

std::string RenderClientConfig(const Network& nw, const Client& client) {
  const std::string address = client.IPv4.Text().substr(0, client.IPv4.Text().find('/'));
  if (!IsEnabledClient(client) || address.empty()) return "";
  std::string text = "ifconfig-push " + address + " " + parseNetworkCIDR(nw.Address.Text()).second + "\n";
  const size_t slash = nw.AddressIPv6.Text().find('/');
  if (nw.IPv6 && !nw.AddressIPv6.empty() && !client.IPv6.empty() && slash != std::string::npos) {
    text += "ifconfig-ipv6-push " + client.IPv6.Text() + "/" + nw.AddressIPv6.Text().substr(slash + 1) + "\n";
  }
  return HasControlCharacter(text.substr(0, text.size() - 1)) ? "" : text;
}

std::string HashVpnPassword(const std::string& password) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return "";
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$6$", 0, reinterpret_cast<const char*>(random), sizeof random, salt,
                       sizeof salt) == nullptr) {
    return "";
  }
  struct crypt_data data = {};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] != '$') return "";
  return hash;
}

std::string RenderPasswordFile(const Network& nw) {
  std::vector<std::string> lines;
  for (const auto& [name, client] : nw.Clients) {
    if (!IsEnabledClient(client) || client.Username.empty() || client.Password.empty()) continue;
    // ":" separates the fields; a name holding one, or a control character
    // in a password, would never match or would forge a line.
    if (!IsLetterNum(client.Username) || !client.Name.IsValid() ||
        HasControlCharacter(client.Password)) {
      continue;
    }
    std::string hash = HashVpnPassword(client.Password);
    if (hash.empty()) {
      LogERROR("OpenVPN: no password hash for client " + client.Name.Text());
      continue;
    }
    lines.push_back(client.Username + ":" + client.Name.Text() + ":" + hash);
  }
  for (std::string& line : KeptOpenVpnClientFilesOf(nw.Name.Text()).passwordLines) lines.push_back(std::move(line));
  if (lines.empty()) return "\n";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text + "\n";
}

std::string AuthScript() {
  return "#!/bin/bash\n"
         "# OpenVPN auth script — generated by CORVATEL\n"
         "PASSDIR=\"/etc/openvpn/corvatel/passwords\"\n"
         "LOGFILE=\"/etc/openvpn/corvatel/logs/auth.log\"\n"
         "log() { echo \"$(date '+%Y-%m-%d %H:%M:%S') $*\" >> \"$LOGFILE\"; }\n"
         "# OpenVPN hands the user name and the password over in a file (via-file).\n"
         "{ IFS= read -r username; IFS= read -r password; } < \"$1\"\n"
         "log \"AUTH attempt: user='$username' from=${untrusted_ip:-unknown} cn=${common_name:-unknown}\"\n"
         "if [ -z \"$username\" ] || [ -z \"$password\" ]; then\n"
         "  log \"AUTH FAILED: empty username or password\"\n"
         "  exit 1\n"
         "fi\n"
         "network=$(basename \"${config:-}\" .conf)\n"
         "found_files=0\n"
         "f=\"$PASSDIR/$network\"\n"
         "if [ -n \"$network\" ] && [ -f \"$f\" ]; then\n"
         "  found_files=1\n"
         "  if [ ! -r \"$f\" ]; then\n"
         "    log \"AUTH ERROR: cannot read password file $f (permission denied)\"\n"
         "  else\n"
         "    while IFS=: read -r user owner hash; do\n"
         "      [ -z \"$user\" ] && continue\n"
         "      [ \"$user\" = \"$username\" ] || continue\n"
         "      # The certificate must be the one of the client that owns the user name.\n"
         "      if [ \"$owner\" != \"${common_name:-}\" ]; then\n"
         "        log \"AUTH FAILED: user='$username' does not belong to cn=${common_name:-unknown}\"\n"
         "        exit 1\n"
         "      fi\n"
         "      rest=${hash#\\$6\\$}\n"
         "      salt=${rest%%\\$*}\n"
         "      given=$(printf '%s\\n' \"$password\" | openssl passwd -6 -salt \"$salt\" -stdin 2>/dev/null)\n"
         "      if [ -n \"$given\" ] && [ \"$given\" = \"$hash\" ]; then\n"
         "        log \"AUTH OK: user='$username' matched in $(basename \"$f\")\"\n"
         "        exit 0\n"
         "      fi\n"
         "    done < \"$f\"\n"
         "  fi\n"
         "fi\n"
         "if [ \"$found_files\" -eq 0 ]; then\n"
         "  log \"AUTH FAILED: no password files found in $PASSDIR\"\n"
         "else\n"
         "  log \"AUTH FAILED: user='$username' not matched in any password file ($found_files files checked)\"\n"
         "fi\n"
         "exit 1\n";
}

Result<void> CreateServerDirectories() {
  const auto gid = NogroupGid();
  HostSteps steps;
  steps.Note(EnsureDirectory(ConfDir(), 0755, 0, 0));
  steps.Note(EnsureDirectory(ConfDir() + "/ccd", 0755, 0, 0));
  steps.Note(EnsureDirectory(ConfDir() + "/status", 0755, 0, 0));
  steps.Note(EnsureDirectory(LogDir(), 0755, 0, 0));
  if (gid) {
    steps.Note(EnsureDirectory(PasswordDir(), 0750, 0, *gid));
  } else {
    steps.Note(Logged("group nogroup not found"));
  }
  return steps.Answer();
}

Result<void> CommitAuthScript() {
  HostSteps steps;
  steps.Note(CreateServerDirectories());
  steps.Note(WriteFileLogged(ConfDir() + "/auth.sh", AuthScript(), 0755));
  steps.Note(WriteFileLogged(ConfDir() + "/connect.sh", ConnectScript(), 0755));
  steps.Note(WriteFileLogged(ConfDir() + "/disconnect.sh", DisconnectScript(), 0755));
  const auto uid = NobodyUid();
  const auto gid = NogroupGid();
  if (!uid || !gid) {
    steps.Note(Logged("user nobody or group nogroup not found; script logs not prepared"));
    return steps.Answer();
  }
  // The logs are the scripts' record of logins, not a condition of them:
  // a server whose scripts cannot log still lets its clients in.
  PrepareScriptLog(LogDir() + "/auth.log", *uid, *gid);
  PrepareScriptLog(LogDir() + "/connections.log", *uid, *gid);
  return steps.Answer();
}

Result<void> commitSingleNetworkConfig(const std::string& name, const Network& nw) {
  // Settings that could not be read are not the ones the server runs with:
  // its file stays as it is.
  if (auto problem = OpenVpnSettingsUnreadable()) return Logged("configuration of " + name + " not written: " + *problem);
  auto text = RenderServerConfig(name, nw, OpenVPNSettings.Get(), ServerLocalAddress(nw));
  if (!text) {
    std::error_code ignored;
    fs::remove(ServerConfigFile(name), ignored);
    return Logged("configuration of " + name + " refused: a value holds a control character");
  }
  return WriteFileLogged(ServerConfigFile(name), *text, 0644);
}

Result<void> CommitNetworkCCD(const std::string& name, const Network& nw) {
  const std::string dir = CcdDir(name);
  HostSteps steps;
  steps.Note(EnsureDirectory(dir, 0755, 0, 0));
  RemoveFilesIn(dir, /*directoriesOnly=*/false);
  for (const auto& [clientName, client] : nw.Clients) {
    if (!client.Name.IsValid()) continue;
    const std::string text = RenderClientConfig(nw, client);
    if (!text.empty()) steps.Note(WriteFileLogged(dir + "/" + clientName, text, 0644));
  }
  for (const auto& [clientName, text] : KeptOpenVpnClientFilesOf(name).configs) {
    steps.Note(WriteFileLogged(dir + "/" + clientName, text, 0644));
  }
  return steps.Answer();
}

Result<void> CommitAuthPasswords(const std::string& name, const Network& nw) {
  HostSteps steps;
  if (auto gid = NogroupGid()) steps.Note(EnsureDirectory(PasswordDir(), 0750, 0, *gid));
  steps.Note(WriteGroupFile(PasswordDir() + "/" + name, RenderPasswordFile(nw)));
  return steps.Answer();
}

Result<void> CommitNetworkServer(const Network& nw) {
  const std::string name = nw.Name.Text();
  HostSteps steps;
  steps.Note(commitSingleNetworkConfig(name, nw));
  steps.Note(CommitNetworkCCD(name, nw));
  steps.Note(CommitAuthPasswords(name, nw));
  // A server started on files it could not have would run without them
  // (the last configuration, or clients left out): it stays stopped.
  if (!steps.ok()) return steps.Answer();
  return openvpnStart(name);
}

Result<void> CommitNetworkConfigs() {
  // The server of a network whose record cannot be read runs on its files.
  const std::set<std::string> kept = SNetworks.Unreadable().NetworkNames();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(ConfDir(), error)) {
    std::error_code ignored;
    if (entry.path().extension() == ".conf" && !entry.is_directory(ignored) &&
        !kept.contains(entry.path().stem().string())) {
      fs::remove(entry.path(), ignored);
    }
  }
  RemoveFilesIn(PasswordDir(), /*directoriesOnly=*/false, kept);
  RemoveFilesIn(ConfDir() + "/ccd", /*directoriesOnly=*/true, kept);

  // A network left off the host has no server to start: the service's
  // restart passes over it (the audit names it), and waits for no device
  // of its.
  std::vector<Network> started = OpenVpnNetworks();
  std::erase_if(started, [](const Network& nw) { return !OnHost(nw.Name.Text()); });
  HostSteps steps;
  for (const Network& nw : started) {
    if (Result<void> server = CommitNetworkServer(nw); !server) {
      steps.Note(Error{"OpenVPN server " + nw.Name.Text() + ": " + server.error().message});
    }
  }
  if (started.empty()) return Ok();
  for (int round = 0; round < kDeviceRounds; ++round) {
    bool all = true;
    for (const Network& nw : started) all = all && InterfaceExists(OpenVpnDevice(nw));
    if (all) break;
    std::this_thread::sleep_for(kStopPause);
  }
  for (const Network& nw : started) OpenVPNConf.RunServerStartedHook(nw);
  return steps.Answer();
}

Result<void> ReloadNetworkConfig(const std::string& name, const Network& nw) {
  if (!nw.OpenVPNOn()) return Ok();
  // A server that could not be written again is not stopped.
  if (auto problem = OpenVpnSettingsUnreadable()) return Logged("server " + name + " not reloaded: " + *problem);
  HostSteps steps;
  steps.Note(openvpnStop(name));
  steps.Note(commitSingleNetworkConfig(name, nw));
  steps.Note(CommitNetworkCCD(name, nw));
  if (steps.ok()) steps.Note(openvpnStart(name));
  if (!steps.ok()) return steps.Answer();
  // A device that is slow to come is logged; the server runs.
  (void)WaitForOvpnInterface(nw);
  OpenVPNConf.RunServerStartedHook(nw);
  return Ok();
}

bool WaitForOvpnInterface(const Network& nw) {
  if (!nw.OpenVPNOn()) return false;
  const std::string device = OpenVpnDevice(nw);
  for (int round = 0; round < kDeviceRounds; ++round) {
    if (InterfaceExists(device)) return true;
    std::this_thread::sleep_for(kStopPause);
  }
  LogERROR("WaitForOvpnInterface: " + device + " did not appear within 10s");
  return false;
}

Result<void> openvpnStart(const std::string& networkName) {
  if (std::optional<std::string> why = SNetworksOffHost.Why(networkName)) {
    return Logged("start " + networkName + ": left off the host: " + *why);
  }
  const std::string config = ServerConfigFile(networkName);
  if (!FileExists(config)) return Logged("start " + networkName + ": no configuration " + config);
  auto openvpn = Host().Find("openvpn");
  if (!openvpn) return Logged("start " + networkName + ": openvpn is not installed");
  // On a bridge or a veth of that name the server fails; another program's
  // tun it would take over.
  if (const std::string device = ConfiguredDevice(config); DeviceHeldByHost(networkName, device)) {
    return Logged("start " + networkName + ": " + DeviceHeldMessage(device));
  }
  const std::string serverLog = ServerLogFile(networkName);
  const uintmax_t logStart = FileSizeOrZero(serverLog);
  // What the daemon prints before it has opened its own log (a refused
  // option, a missing file) lands in that log too.
  auto started = Host().StartDetached(
      *openvpn, {"--config", config, "--daemon", "openvpn-" + networkName, "--writepid", OpenVpnPidFile(networkName)},
      serverLog, kDaemonStartTimeout);
  if (!started) {
    return Logged("start " + networkName + " failed: " + started.error().message + ": " +
                  LastLogLines(serverLog, logStart));
  }
  // The daemon's parent answers before the server has bound its port or
  // opened its device; a server that fails there exits on its own, and only
  // its log says why.
  if (!ServerCameUp(networkName, logStart)) {
    return Logged("start " + networkName +
                  " failed: the server exited after its start: " + LastLogLines(serverLog, logStart));
  }
  LogINFO("OpenVPN started: " + networkName);
  return Ok();
}

bool OpenVpnServerRunning(const std::string& networkName) { return OpenVpnServerRuns(ServerIdentity(networkName)); }

std::optional<std::string> OpenVpnServerNetworkOf(const std::string& pid) { return ServerNetworkOf(pid); }

Result<void> openvpnStop(const std::string& networkName) {
  // The pid file's process when it is this network's server, and any
  // other process running as it (a server whose pid file went).
  std::vector<std::string> pids = ServerPidsOf(networkName);
  std::error_code ignored;
  fs::remove(OpenVpnPidFile(networkName), ignored);
  // A server that was not running is stopped as asked; only one that is
  // still there after the kill is a failure.
  if (!EndServers(pids)) return Logged("stop " + networkName + ": the server is still running");
  LogINFO("OpenVPN stopped: " + networkName);
  return Ok();
}

void stopAllInstances() {
  // The server of a network whose record cannot be read runs on: nothing
  // would start it again.
  const std::set<std::string> kept = SNetworks.Unreadable().NetworkNames();
  std::vector<std::string> ended;
  for (const auto& [pid, network] : PanelServers()) {
    if (!kept.contains(network)) ended.push_back(pid);
  }
  const std::string prefix = fs::path(kRunPrefix).filename().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(kRunPrefix).parent_path(), error)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".pid")) continue;
    if (kept.contains(file.substr(prefix.size(), file.size() - prefix.size() - 4))) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
  if (!EndServers(ended)) LogERROR("OpenVPN: a server is still running after the stop of all");
}

}  // namespace corvatel
