// The program's two boolean flags, `v` and `recover`, written with one or two
// leading dashes ("-v", "--recover", "-v=true"). Parsing stops at the first
// word that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace corvatel {

struct CommandLine {
  bool v = false;        // print the version and exit
  bool recover = false;  // reset the admin group and user, exit
};

struct ParsedCommandLine {
  CommandLine flags;
  // Set when the program must end at once: exit_status, with `message`
  // (already holding the usage text) for standard error.
  bool exit_now = false;
  int exit_status = 0;
  std::string message;
};

// `args` are the words after the program's name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::string& program_name);

}  // namespace corvatel
