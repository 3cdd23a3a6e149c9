// Which links under a name the panel derives ("wg" + port, "wgupN") are its
// own. The host is shared with its owner's bridges, veths and cards, and a
// derived name can be one of theirs: the panel replaces only a link of the
// kind it makes, a kernel WireGuard link or a userspace one answering on its
// control socket under /var/run/wireguard/. Anything else under the name is
// the host's, and a step that would delete it is refused instead.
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

// The refusal text for a derived name that a host device holds.
std::string ForeignLinkProblem(const std::string& name, const std::string& kind);

}  // namespace corvatel
