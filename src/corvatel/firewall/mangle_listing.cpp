/*
 * Splits a listed rule into blank-separated fields and reads each value by its distance from the
 * line's start or from the comment marker.
 */
#include "corvatel/firewall/mangle_listing.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace corvatel {

std::optional<MangleMarkRule> ParseMangleMarkRule(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  const auto open = std::find(fields.begin(), fields.end(), "/*");
  if (open == fields.end()) return std::nullopt;
  // With the options column this is 9 and a matching line has 15 fields; without it, 8 and 14.
  const size_t at = open - fields.begin();
  // pkts bytes target prot [opt] in out source destination /* c */ MARK set m
  if (at < 4 || fields.size() != at + 6 || fields[at + 2] != "*/" || fields[at + 3] != "MARK" ||
      fields[at + 4] != "set") {
    // Requiring four leading fields keeps the counters and the two addresses from overlapping.
    return std::nullopt;
  }
  return MangleMarkRule{.Packets = fields[0],
                        .Bytes = fields[1],
                        .Source = fields[at - 2],
                        .Destination = fields[at - 1],
                        .Comment = fields[at + 1],
                        .Mark = fields[at + 5]};
}

}  // namespace corvatel
