// Reading kernel state back in sandbox tests: the output of a shell command
// line the test itself wrote (never one built from the program's values).
#pragma once

#include <cstdio>
#include <string>

namespace corvatel::testing {

inline std::string Shell(const std::string& command_line) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace corvatel::testing
