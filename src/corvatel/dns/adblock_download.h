// Downloading an ad-block list over HTTP or HTTPS, and the rule for where a
// list may come from.
//
// A list's address is outside input that the panel then fetches as root:
// left unchecked it would let a user of the DNS page make the panel request
// its own console, the host's other local services or a cloud metadata
// address. So a list comes only from http:// or https:// addresses that
// are neither loopback, link-local, unspecified, multicast nor an address
// of this host. The rule is checked on the URL when a list is added and
// again on the address every connection actually reaches (redirects and
// names that resolve to such an address included).
//
// For tests that serve a list from the loopback address, the environment
// variable CORVATEL_ADBLOCK_ALLOW_LOOPBACK=1 lets loopback addresses
// through, except the console's own port. Off unless set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/result.h"
#include "corvatel/dns/adblock_parse.h"

namespace corvatel {

inline constexpr const char* kListURLNotAllowed =
    "URL may not point at a loopback, link-local or local address of this host";
inline constexpr const char* kListURLUnreadable = "URL is not a valid http:// or https:// address";

// Whether CORVATEL_ADBLOCK_ALLOW_LOOPBACK is "1".
bool AdBlockLoopbackAllowed();

// Whether a list may be fetched from `address`:`port`; `local` tells that
// the address is one of this host's own.
bool AdBlockPeerAllowed(const IpAddress& address, int port, bool local, bool loopbackAllowed);

// Where an http(s) URL points, read by the HTTP client's own URL parser:
// the host (an address in any form the client takes, 127.1 or 2130706433,
// written as the plain address; brackets of an IPv6 literal removed) and
// the port (the scheme's when none is written). nullopt when the client
// cannot read the URL (a port above 65535, say).
struct URLTarget {
  std::string host;
  int port = -1;
};
std::optional<URLTarget> ParseURLTarget(std::string_view url);

// "" when a list may be added with `url` (already known to begin with
// http:// or https://), else the message. AdBlockDownloadList refuses by
// the same check before it connects.
std::string CheckAdBlockURL(std::string_view url);

// Downloads and parses one list: 60 seconds for the whole exchange, lines
// of at most 1 MiB, at most kAdBlockMaxBody bytes. Errors: "download
// failed: " and the client's text, or "HTTP " and the status.
Result<ParsedAdBlockList> AdBlockDownloadList(const std::string& url);

inline constexpr size_t kAdBlockMaxBody = 256 * 1024 * 1024;

}  // namespace corvatel
