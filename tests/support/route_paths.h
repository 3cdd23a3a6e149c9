// A route pattern as a caller sends it: every parameter given a value that
// names no record, so that lookups stop at "not found".
#pragma once

#include <string>
#include <string_view>

namespace corvatel::testing {

// `prefix` followed by `pattern` (which begins with "/") with ":name"
// segments as "x1" and a catch-all "*name" as the network 10.1.0.0/16, whose
// "/" a catch-all must take in.
inline std::string ConcretePath(std::string_view prefix, std::string_view pattern) {
  std::string concrete(prefix);
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(start, end - start);
    if (segment.starts_with(':')) {
      concrete += "/x1";
    } else if (segment.starts_with('*')) {
      concrete += "/10.1.0.0/16";
    } else {
      concrete += "/" + std::string(segment);
    }
    start = end + 1;
  }
  return concrete.empty() ? "/" : concrete;
}

}  // namespace corvatel::testing
