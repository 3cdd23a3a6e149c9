#include "corvatel/host/owned_links.h"

#include <filesystem>
#include <system_error>

#include "base/record_codec.h"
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

}  // namespace

std::optional<std::string> ForeignLinkKind(const std::string& name) {
  if (!InterfaceExists(name)) return std::nullopt;
  const std::optional<std::string> kind = LinkKind(name);
  // A link gone meanwhile holds nothing; one that `ip` cannot describe is
  // not shown to be the panel's.
  if (!kind) return InterfaceExists(name) ? std::optional<std::string>("unknown") : std::nullopt;
  if (*kind == "wireguard") return std::nullopt;
  if (*kind == "tun" && IsUserspaceWireGuard(name)) return std::nullopt;
  return kind->empty() ? "device" : *kind;
}

std::string ForeignLinkProblem(const std::string& name, const std::string& kind) {
  return "Interface " + name + " is already used on the host (" + kind + ")";
}

}  // namespace corvatel
