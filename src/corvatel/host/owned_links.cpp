#include "corvatel/host/owned_links.h"

#include <algorithm>
#include <filesystem>
#include <vector>
#include <system_error>

#include "base/record_codec.h"
#include "base/record_file.h"
#include "base/strings.h"
#include "corvatel/host/host.h"
#include "corvatel/host/live_network.h"

namespace corvatel {

namespace {

constexpr char kUserspaceSockets[] = "/var/run/wireguard/";

// The `linkinfo.info_kind` of `ip -d -j link show dev NAME`: empty for a
// device without one (a card), nullopt when the output cannot be read.
std::optional<std::string> LinkKind(const std::string& name) {
  auto output = Host().OutputOrError("ip", {"-d", "-j", "link", "show", "dev", name});
  if (!output) return std::nullopt;
  auto parsed = ParseJson(*output);
  if (!parsed || !parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object()) return std::nullopt;
  const Json& link = (*parsed)[0];
  auto info = link.find("linkinfo");
  if (info == link.end() || !info->is_object()) return "";
  auto kind = info->find("info_kind");
  if (kind == info->end() || !kind->is_string()) return "";
  return kind->get<std::string>();
}

// wireguard-go makes a tun device and answers on NAME.sock; a tun without
// that socket is another program's (an OpenVPN server's, say).
bool IsUserspaceWireGuard(const std::string& name) {
  std::error_code ignored;
  return std::filesystem::is_socket(kUserspaceSockets + name + ".sock", ignored);
}

// A process that has exited but not yet been reaped still has its /proc
// entry; its state letter tells it apart.
bool ProcessAlive(const std::string& pid) {
  auto stat = ReadWholeFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string ReadPid(const std::string& file) {
  auto text = ReadWholeFile(file);
  if (!text) return "";
  std::string pid(TrimSpace(*text));
  return IsDigits(pid) ? pid : "";
}

std::optional<std::string> KindOf(const std::string& name) {
  const std::optional<std::string> kind = LinkKind(name);
  // A link gone meanwhile holds nothing; one that `ip` cannot describe is
  // not shown to be the panel's.
  if (!kind) return InterfaceExists(name) ? std::optional<std::string>("unknown") : std::nullopt;
  return kind->empty() ? "device" : *kind;
}

}  // namespace

std::optional<std::string> ForeignLinkKind(const std::string& name) {
  if (!InterfaceExists(name)) return std::nullopt;
  const std::optional<std::string> kind = KindOf(name);
  if (kind == "wireguard") return std::nullopt;
  if (kind == "tun" && IsUserspaceWireGuard(name)) return std::nullopt;
  return kind;
}

std::optional<OpenVpnServerIdentity> OpenVpnServerOf(const std::string& pid) {
  if (!IsDigits(pid) || !ProcessAlive(pid)) return std::nullopt;
  auto cmdline = ReadWholeFile("/proc/" + pid + "/cmdline");
  if (!cmdline) return std::nullopt;
  const std::vector<std::string> args = SplitString(*cmdline, '\0');
  auto after = [&](const std::string& option) -> std::string {
    auto it = std::find(args.begin(), args.end(), option);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
  };
  OpenVpnServerIdentity server{after("--config"), after("--writepid")};
  if (server.config.empty() || server.pid_file.empty()) return std::nullopt;
  return server;
}

bool OpenVpnServerRuns(const OpenVpnServerIdentity& server) {
  const std::string pid = ReadPid(server.pid_file);
  return !pid.empty() && OpenVpnServerOf(pid) == server;
}

std::optional<std::string> ForeignLinkKind(const std::string& name, const OpenVpnServerIdentity& server) {
  if (!InterfaceExists(name)) return std::nullopt;
  if (IsTunDevice(name) && OpenVpnServerRuns(server)) return std::nullopt;
  return KindOf(name);
}

std::string ForeignLinkProblem(const std::string& name, const std::string& kind) {
  return "Interface " + name + " is already used on the host (" + kind + ")";
}

}  // namespace corvatel
