// Reading the client mark rules back out of a mangle chain listing.
//
// `iptables -nxvL CHAIN -t mangle` prints one line per rule: packets,
// bytes, target, protocol, an options column (absent in older ip6tables),
// in, out, source, destination, then "/* COMMENT */ MARK set MARK". The
// columns before the comment shift with the family and the tool's version,
// so a rule line is found by its comment markers, not by column numbers.
#pragma once

#include <optional>
#include <string_view>

namespace corvatel {

// One mark rule of a listing. The views point into the listed line.
struct MangleMarkRule {
  std::string_view Packets;
  std::string_view Bytes;  // exact decimal count (the listing asks for -x)
  std::string_view Source;
  std::string_view Destination;
  std::string_view Comment;
  std::string_view Mark;
};

// The mark rule `line` lists, or nullopt for headers, blank lines and rules
// of another shape (a comment with blanks, a target other than MARK).
std::optional<MangleMarkRule> ParseMangleMarkRule(std::string_view line);

}  // namespace corvatel
