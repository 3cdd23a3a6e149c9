// The comments of the clients' mark rules in the mangle chains, one grammar
// for the rules' writer and for every reader (the traffic collector, the
// keeping of rules of unreadable clients, the start's reading of them):
// "auto_mangle_" + "dst_" (download) or "src_" (upload), then "ipv6_" in
// ip6tables alone, then the client's name. The family is part of the
// reading: a client may be named "ipv6_bob", whose IPv4 comment is bob's
// IPv6 one, so a comment names its client only with the tool that listed
// it. Rules of every earlier version carry these comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvatel/host/netfilter_batch.h"

namespace corvatel {

enum class MarkDirection { kDownload, kUpload };

std::string ClientMarkComment(MarkDirection direction, IpFamily family, std::string_view client);

struct ClientMarkOwner {
  std::string Client;
  MarkDirection Direction;
};
// The client and direction of a comment listed by `family`'s tool; nullopt
// for a comment of any other rule.
std::optional<ClientMarkOwner> ParseClientMarkComment(std::string_view comment, IpFamily family);

}  // namespace corvatel
