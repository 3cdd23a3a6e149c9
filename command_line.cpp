/*
 * Reads the words in order into flag values, or into an order to exit with a message. Each word
 * loses its dashes, is split at its first '=' and matched by name, so a repeated flag keeps its
 * last value. The first bad word ends the parse with status 2 and drops the flags read before it.
 */
#include "command_line.h"

#include <optional>
#include <string_view>

namespace corvatel {

namespace {

std::string Usage(const std::string& program_name) {
  return "Usage of " + program_name +
         ":\n"
         "  -recover\n"
         "    \tRecovery mode: reset admin group and user\n"
         "  -v\tDisplay version\n";
}

// Other spellings, such as "tRue" or an empty text, give nullopt, which the caller reports as an
// error instead of taking as false.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

ParsedCommandLine Fail(const std::string& why, const std::string& program_name) {
  ParsedCommandLine parsed;
  parsed.exit_now = true;
  parsed.exit_status = 2;
  parsed.message = why + "\n" + Usage(program_name);
  return parsed;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::string& program_name) {
  ParsedCommandLine parsed;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag word ends the flags
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body.front() == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--"
    }
    // Refuses "---v" and "-=1", so the name below is never empty.
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return Fail("bad flag syntax: " + arg, program_name);
    }
    // Without '=', find returns npos and the name is the whole body: "-v" stays true, while "-v="
    // fails on its empty text.
    std::string_view name = body.substr(0, body.find('='));
    std::optional<bool> value = true;
    if (name.size() < body.size()) {
      std::string_view text = body.substr(name.size() + 1);
      value = ParseBool(text);
      if (!value) {
        return Fail("invalid boolean value \"" + std::string(text) + "\" for -" +
                        std::string(name) + ": parse error",
                    program_name);
      }
    }
    if (name == "v") {
      parsed.flags.v = *value;
    } else if (name == "recover") {
      parsed.flags.recover = *value;
    } else if (name == "h" || name == "help") {
      // The value is not looked at, so "-h=false" also prints the usage.
      parsed.exit_now = true;
      parsed.exit_status = 0;
      parsed.message = Usage(program_name);
      return parsed;
    } else {
      return Fail("flag provided but not defined: -" + std::string(name), program_name);
    }
  }
  return parsed;
}

}  // namespace corvatel
