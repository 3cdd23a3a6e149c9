// Which links under a name the panel derives ("wg" + port, "wgupN",
// "ovpn" + port) are its own. The host is shared with its owner's bridges,
// veths, cards and other programs' tuns, and a derived name can be one of
// theirs: the panel replaces or shapes only a link of the kind it makes, a
// kernel WireGuard link, a userspace one answering on its control socket
// under /var/run/wireguard/, or the tun of an OpenVPN server it started.
// Anything else under the name is the host's, and a step that would delete
// or take it over is refused instead.
//
// Reads the kernel's state through `ip` at every call; nothing is kept.
#pragma once

#include <optional>
#include <string>

namespace corvatel {

// The kind of the host device that holds `name` when it is not a WireGuard
// link ("bridge", "veth", "device" for one without a kind, such as a card);
// nullopt when no link has the name or the link is a WireGuard one. A link
// whose kind cannot be read counts as the host's.
std::optional<std::string> ForeignLinkKind(const std::string& name);

// How the panel starts an OpenVPN server: the process is known by exactly
// these two arguments ("--config" CONFIG, "--writepid" PID_FILE), never by
// a pattern (a pattern's "." takes the "-" of "lab-conf" for lab's
// "lab.conf", and an editor or a tail on the file matches it too).
struct OpenVpnServerIdentity {
  std::string config;
  std::string pid_file;

  bool operator==(const OpenVpnServerIdentity&) const = default;
};

// The identity the live (not exited) process `pid` runs with; nullopt when
// it runs as no server of that form, or is gone.
std::optional<OpenVpnServerIdentity> OpenVpnServerOf(const std::string& pid);

// Whether the process named by the pid file of `server` lives and runs as
// `server`.
bool OpenVpnServerRuns(const OpenVpnServerIdentity& server);

// As above for the tun the OpenVPN server `server` opens under `name`: the
// link is the panel's while it is a tun and that server runs; another
// program's tun is "tun".
std::optional<std::string> ForeignLinkKind(const std::string& name, const OpenVpnServerIdentity& server);

// The refusal text for a derived name that a host device holds.
std::string ForeignLinkProblem(const std::string& name, const std::string& kind);

}  // namespace corvatel
