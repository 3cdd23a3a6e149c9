/*
 * Argument lists are parsed into flags plus a decision to go on or to exit, and both outcomes are
 * checked. Accepted lists must leave exit_now unset and set just the flags named; refused ones
 * must carry a status and a message for the user.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvatel {
namespace {

using ::testing::HasSubstr;

TEST(CommandLine, ParsesBooleanFlagsWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    bool v, recover;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"-v"}, true, false},
      {{"--v"}, true, false},
      {{"-recover"}, false, true},
      {{"--recover=true"}, false, true},
      {{"-v=false", "-recover"}, false, true},
      {{"-v=0"}, false, false},
      {{"-v", "-recover"}, true, true},
      // The first word that is not a flag ends the flags.
      {{"serve", "-v"}, false, false},
      {{"--", "-v"}, false, false},
  };
  for (const auto& c : cases) {
    // The program name is passed apart from the arguments, so a list starts with its first flag.
    auto parsed = ParseCommandLine(c.args, "corvatel");
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_FALSE(parsed.exit_now) << shown;
    EXPECT_EQ(parsed.flags.v, c.v) << shown;
    EXPECT_EQ(parsed.flags.recover, c.recover) << shown;
  }
}

TEST(CommandLine, RefusesWhatItDoesNotKnowWithStatusTwo) {
  // Flag names are case-sensitive, and three dashes are a syntax error, not an unknown name.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
  };
  for (const auto& [args, why] : cases) {
    auto parsed = ParseCommandLine(args, "corvatel");
    EXPECT_TRUE(parsed.exit_now);
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_THAT(parsed.message, HasSubstr(why));
    EXPECT_THAT(parsed.message, HasSubstr("Usage of corvatel:"));
  }
  // Asking for help also ends the program, but with status 0, because it is no error.
  auto help = ParseCommandLine({"-h"}, "corvatel");
  EXPECT_TRUE(help.exit_now);
  EXPECT_EQ(help.exit_status, 0);
}

}  // namespace
}  // namespace corvatel
