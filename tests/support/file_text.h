// The text of a file a test looks at, or "" when there is none to read:
// tests compare it whole, and a missing file then differs from any content.
#pragma once

#include <string>

#include "base/record_file.h"

namespace corvatel::testing {

inline std::string TextOf(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? *text : "";
}

}  // namespace corvatel::testing
