// The interfaces of a netplan host, read from /etc/netplan/*.yaml and *.yml
// for the networking view. Nothing is ever written to these files.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/host_networking/net_iface.h"

namespace corvatel {

// The interfaces of every netplan file, files in name order, interfaces in
// file order (the same name in two files gives two records). The error "no
// netplan config files found" when there is no file; an unreadable file is
// passed over.
Result<std::vector<NetIface>> ParseNetplanFiles();

// The interfaces of one file's text. Nesting is told by indentation, so
// files indented by two or by four blanks per level read alike; address
// lists feed `address` (IPv4) and `address6` (IPv6), the `interfaces` list
// of a bridge or bond its members, and the `routes` list its routes.
std::vector<NetIface> ParseNetplanText(std::string_view text);

}  // namespace corvatel
