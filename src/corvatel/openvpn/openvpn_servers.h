// One OpenVPN server process per network whose OpenVPN section is on: its
// configuration file, client-config directory, password file, tun device
// "ovpn" + port, pid file and management socket, and the three scripts all
// servers share.
//
// Owns under /etc/openvpn/corvatel: NETWORK.conf (0644), ccd/NETWORK/CLIENT
// (0644), passwords/NETWORK (root:nogroup 0640, salted SHA-512 crypt hashes,
// never clear passwords), auth.sh, connect.sh, disconnect.sh (0755), and the
// directory logs/ (root, 0755) with auth.log and connections.log owned by
// nobody:nogroup (0640): the servers drop to nobody and run the scripts so,
// and nobody can append to its two logs but can place no link where root
// writes. Owns /var/run/openvpn-corvatel-NETWORK.pid and .sock through the
// servers it starts.
//
// A login passes only with a certificate of the panel's CA that is not
// revoked, whose common name is the client owning the user name, and that
// client's password: the auth script reads the password from the file
// OpenVPN hands it (never the environment) and checks it against the hash.
//
// Every operation runs in the caller's task; the network store is read
// under its read lock only while networks are copied. Outcomes reach the
// log, never the caller.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "corvatel/networks/networks.h"
#include "corvatel/openvpn/openvpn_settings.h"

namespace corvatel {

// Copies of the networks whose OpenVPN section is on, with their clients,
// taken under the store's read lock.
std::vector<Network> OpenVpnNetworks();

// The network's OpenVPN port, 1194 when it has none above 0.
int64_t OpenVpnPort(const NetworkSettings& nw);
// "ovpn" + OpenVpnPort.
std::string OpenVpnDevice(const NetworkSettings& nw);
// Whether the tun the network's server opens is on the host as something
// that is not that running server's own (a bridge, a veth, another
// program's tun; ForeignLinkKind of owned_links.h): the server would fail
// on it or take it over, and it gets neither a server nor the panel's
// shaping root.
bool OpenVpnDeviceHeldByHost(const NetworkSettings& nw);
// Whether `device` is the tun of a running server of the panel, whichever
// network's: a restore or a reload stops it before the servers start again.
bool IsPanelServerTun(const std::string& device);
// The words saying that `device` is the host's.
std::string DeviceHeldMessage(const std::string& device);
// The client-config file of a client of the network, and the network's
// password file, as CommitNetworkCCD and CommitAuthPasswords write them.
std::string OpenVpnClientConfigFile(const std::string& networkName, const std::string& clientName);
std::string OpenVpnPasswordFile(const std::string& networkName);
// The server configuration file of the network.
std::string OpenVpnServerFile(const std::string& networkName);
std::string OpenVpnPidFile(const std::string& networkName);
// The address the network's server file binds (its `local` line): the
// public address the server was last started on; "" without one.
std::string OpenVpnServerHeldAddress(const std::string& networkName);

// The files of clients whose record cannot be read (openvpn_kept_files.cpp),
// as the host held them: KeepOpenVpnClientFiles reads, for `clients` in the
// networks of `networks`, their client-config files and password lines and
// makes them the set that CommitNetworkCCD and RenderPasswordFile write
// again; KeptOpenVpnClientFilesOf answers a network's.
struct KeptClientFiles {
  std::map<std::string, std::string> configs;  // client-config text by client
  std::vector<std::string> passwordLines;      // "USER:CLIENT:HASH"
};
void KeepOpenVpnClientFiles(const std::set<std::string>& networks, const std::set<std::string>& clients);
KeptClientFiles KeptOpenVpnClientFilesOf(const std::string& network);
std::string OpenVpnSocketFile(const std::string& networkName);
std::string OpenVpnStatusFile(const std::string& networkName);

// The "proto" word of a server file: OpenVPN refuses a bare "tcp" (and its
// address-family forms) in server mode as ambiguous, so a TCP server says
// that it listens ("tcp-server"); other words stay as they are. Profiles
// keep the network's word, which a client reads as connecting.
std::string ServerProto(const std::string& proto);

// The server configuration of `name`; nullopt when a value would carry a
// control character into it (every value was checked where it entered,
// so this means a record changed behind the panel's back).
std::optional<std::string> RenderServerConfig(const std::string& name, const Network& nw,
                                              const OpenVpnSettings& settings,
                                              const std::string& localAddress);
// The client-config lines of an enabled client with an address; "" when the
// client gets no file.
std::string RenderClientConfig(const Network& nw, const Client& client);
// One line "USER:CLIENT:HASH" per enabled client with a user name and a
// password, and the kept lines of the network, each ended by a line feed; a
// lone line feed without any.
std::string RenderPasswordFile(const Network& nw);
// A salted SHA-512 crypt hash ("$6$SALT$HASH", the form of
// `openssl passwd -6`); "" when no random salt could be drawn.
std::string HashVpnPassword(const std::string& password);
// The auth script as written to auth.sh.
std::string AuthScript();

// Every file step below answers Ok or its first failure (a full disk, a
// directory that cannot be made), logged as well; the other files of the
// step are still written.
//
// Makes the directories under /etc/openvpn/corvatel with their modes.
Result<void> CreateServerDirectories();
// Writes the three scripts and creates the two script logs.
Result<void> CommitAuthScript();
// Removes every server's files, then writes and starts the server of every
// OpenVPN network, waits up to 10 s for their devices and hands each network
// to the server-started step (firewall and shaping). Ok, or the first
// server that is not running and why.
Result<void> CommitNetworkConfigs();
// Stops, rewrites and restarts one network's server (password file kept),
// then waits for its device and runs the server-started step. A server
// whose files could not be written stays stopped: the error says why.
Result<void> ReloadNetworkConfig(const std::string& name, const Network& nw);
Result<void> commitSingleNetworkConfig(const std::string& name, const Network& nw);
Result<void> CommitNetworkCCD(const std::string& name, const Network& nw);
Result<void> CommitAuthPasswords(const std::string& name, const Network& nw);
// The network's configuration, client configs and password file, then its
// server started, which is left stopped when a file could not be written:
// Ok when the server runs, else the first failure.
Result<void> CommitNetworkServer(const Network& nw);
// Up to 20 tries 500 ms apart; false (logged) when the device never came.
bool WaitForOvpnInterface(const Network& nw);
// Starts the server, unless its device is the host's, and waits (up to
// 10 s) until it has set itself up and runs;
// the error, logged with the server's last log lines, when it did not start
// or exited right after its start.
Result<void> openvpnStart(const std::string& networkName);
// Whether the server's pid file names a live (not exited) process that
// runs as this network's server.
bool OpenVpnServerRunning(const std::string& networkName);
// The network whose server the live process `pid` is, by its exact
// arguments; nullopt for any other process.
std::optional<std::string> OpenVpnServerNetworkOf(const std::string& pid);
// Ends the server: every process running with exactly this network's
// configuration and pid file arguments, nothing else. Ok when none is
// left, also when none ran; else the logged error that it still runs.
Result<void> openvpnStop(const std::string& networkName);
void stopAllInstances();

}  // namespace corvatel
