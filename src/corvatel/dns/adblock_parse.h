// Reading an ad-block list: hosts files ("0.0.0.0 name"), adblock rules
// ("||name^"), wildcard lines ("*.name") and plain domain-per-line lists,
// reduced to the domains they block.
//
// A list comes from a web server the panel does not control, and its
// domains end up as owner names in a zone file: a candidate that is no
// host name (IsHostName) is dropped rather than written, since a blank, a
// ";" or a "$" in it could break the zone or add records of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvatel {

// A line longer than this fails the whole list.
inline constexpr size_t kAdBlockMaxLine = 1024 * 1024;

// The domain text a line offers (lower case, trimmed), or nullopt for a
// comment, an empty line or a line of no known form. Not yet checked as a
// host name.
std::optional<std::string> AdBlockCandidate(std::string_view line);

struct ParsedAdBlockList {
  std::vector<std::string> domains;  // in list order, duplicates kept
  // Lines whose candidate was no host name, as they were read.
  std::vector<std::string> dropped;
  size_t droppedCount = 0;  // all of them; `dropped` keeps the first few
};

// Parses a list as its body streams in.
class AdBlockListParser {
 public:
  // An error when a line grows past kAdBlockMaxLine.
  Result<void> Feed(std::string_view chunk);
  // The last line (one without a line feed) and the result.
  Result<ParsedAdBlockList> Finish();

 private:
  void Line(std::string_view line);

  std::string pending_;
  ParsedAdBlockList parsed_;
};

// The whole of `body` through a parser.
Result<ParsedAdBlockList> ParseAdBlockList(std::string_view body);

// `line` made safe for one log line: control and non-ASCII bytes as \xNN,
// cut at 200 characters.
std::string PrintableLine(std::string_view line);

}  // namespace corvatel
