/*
 * Text checks are run from one table, where each row holds a validator, a text and the verdict
 * expected, and a single loop calls them all through a function pointer. Two further tests have
 * tables of their own, because their functions take bounds or return text instead of a plain
 * verdict. The rows sit in pairs around each limit, so moving a limit by one turns a row red.
 */
#include "base/validators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/address.h"

namespace corvatel {
namespace {

using Validator = bool (*)(std::string_view);

// One call of one validator. The name is kept as text beside the pointer because a function
// pointer cannot print its own name when a row fails.
struct ValidatorCase {
  const char* validator;
  Validator check;
  // A string with its own length, not a C string, so a row can hold a NUL byte: "a\0b"s reaches
  // the validator as three bytes and must be refused for the middle one.
  std::string text;
  bool accepted;
};

// Builds the rows anew on each call. To cover another validator, add rows here; any function that
// takes a string_view and returns bool fits without a change to the test.
std::vector<ValidatorCase> Cases() {
  using namespace std::string_literals;
  return {
      {"IsLetter", IsLetter, "admin", true},
      {"IsLetter", IsLetter, "Ad-min_X", true},
      {"IsLetter", IsLetter, "-", true},
      {"IsLetter", IsLetter, "", false},
      {"IsLetter", IsLetter, "admin1", false},
      {"IsLetter", IsLetter, "ad min", false},
      {"IsLetter", IsLetter, "admin\n", false},
      {"IsLetter", IsLetter, "[", false},  // between Z and a in ASCII
      {"IsLetter", IsLetter, "é", false},
      {"IsLetter", IsLetter, std::string(64, 'a'), true},
      {"IsLetter", IsLetter, std::string(65, 'a'), false},

      {"IsLetterNum", IsLetterNum, "net-01_B", true},
      {"IsLetterNum", IsLetterNum, "0", true},
      {"IsLetterNum", IsLetterNum, "", false},
      {"IsLetterNum", IsLetterNum, "net.1", false},
      {"IsLetterNum", IsLetterNum, "net/1", false},
      {"IsLetterNum", IsLetterNum, "a\0b"s, false},
      // A name becomes a file name and part of comments and log lines.
      {"IsLetterNum", IsLetterNum, std::string(64, '7'), true},
      {"IsLetterNum", IsLetterNum, std::string(65, '7'), false},
      {"IsLetterNum", IsLetterNum, std::string(100'000, 'x'), false},

      {"IsCidr", IsCidr, "10.0.0.1", true},
      {"IsCidr", IsCidr, "10.0.0.0/0", true},
      {"IsCidr", IsCidr, "10.0.0.0/32", true},
      {"IsCidr", IsCidr, "999.1.1.1", true},
      {"IsCidr", IsCidr, "10.0.0.0/33", false},
      {"IsCidr", IsCidr, "10.0.0.0/", false},
      {"IsCidr", IsCidr, "10.0.0", false},
      {"IsCidr", IsCidr, "1000.0.0.1", false},
      {"IsCidr", IsCidr, "10.0.0.1 ", false},
      {"IsCidr", IsCidr, "::1", false},

      {"IsLogPrefix", IsLogPrefix, "", true},
      {"IsLogPrefix", IsLogPrefix, "DROP in_ssh-1", true},
      {"IsLogPrefix", IsLogPrefix, std::string(29, 'x'), true},
      {"IsLogPrefix", IsLogPrefix, std::string(30, 'x'), false},
      {"IsLogPrefix", IsLogPrefix, "drop:", false},
      {"IsLogPrefix", IsLogPrefix, "a\tb", false},

      {"isDomainName", isDomainName, "example.com", true},
      {"isDomainName", isDomainName, std::string(63, 'a') + ".example", true},
      {"isDomainName", isDomainName, std::string(64, 'a') + ".example", false},
      {"isDomainName", isDomainName, std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".com", false},
      {"isDomainName", isDomainName, "vpn.example\nPostUp = touch /tmp/owned\n#", false},
      {"isDomainName", isDomainName, "a-b.c1.example", true},
      {"isDomainName", isDomainName, "1.2", true},
      {"isDomainName", isDomainName, "localhost", false},
      {"isDomainName", isDomainName, "-a.com", false},
      {"isDomainName", isDomainName, "a-.com", false},
      {"isDomainName", isDomainName, "a..com", false},
      {"isDomainName", isDomainName, "example.com.", false},
      {"isDomainName", isDomainName, "ex_ample.com", false},

      // A mistyped address and a response-policy trigger are no host names.
      {"IsHostName", IsHostName, "host.example.org", true},
      {"IsHostName", IsHostName, "rpz.example.org", true},
      {"IsHostName", IsHostName, "rpz-ip.example.org", true},
      {"IsHostName", IsHostName, "a.b1", true},
      {"IsHostName", IsHostName, "999.1.1.1", false},
      {"IsHostName", IsHostName, "8.0.0.0.10.rpz-client-ip", false},
      {"IsHostName", IsHostName, "1.0.0.0.0.rpz-ip", false},
      {"IsHostName", IsHostName, "32.1.0.0.127.rpz-nsip", false},
      {"IsHostName", IsHostName, "ns.example.rpz-nsdname", false},
      {"IsHostName", IsHostName, "x.RPZ-Drop", false},
      {"IsHostName", IsHostName, "localhost", false},

      {"validIPCIDR", validIPCIDR, "192.168.1.1", true},
      {"validIPCIDR", validIPCIDR, "192.168.1.0/24", true},
      {"validIPCIDR", validIPCIDR, "192.168.1.0/99", true},
      // Where the two share their address part but not the length.
      {"validIPCIDR", validIPCIDR, "192.168.1.0/05", true},
      {"IsCidr", IsCidr, "192.168.1.0/05", false},
      {"validIPCIDR", validIPCIDR, "999.1.1.1/99", true},
      {"validIPCIDR", validIPCIDR, "192.168.1.0/100", false},
      {"validIPCIDR", validIPCIDR, "192.168.1", false},

      {"validIfaceName", validIfaceName, "eth0", true},
      {"validIfaceName", validIfaceName, "br-lan.10:1", true},
      {"validIfaceName", validIfaceName, "a" + std::string(14, '0'), true},
      {"validIfaceName", validIfaceName, "a" + std::string(15, '0'), false},
      {"validIfaceName", validIfaceName, "0eth", false},
      {"validIfaceName", validIfaceName, "eth 0", false},
      {"validIfaceName", validIfaceName, "", false},
  };
}

TEST(Validators, MatchWholeText) {
  for (const auto& c : Cases()) {
    EXPECT_EQ(c.check(c.text), c.accepted)
        << c.validator << "(\"" << c.text << "\")";
  }
}

// DigitsInRange is DecimalInRange without the sign: "+5" and "-0" are the
// texts on which the two must part.
TEST(Validators, DigitsInRangeTakesNoSign) {
  // The two verdicts stand side by side for the same text and the same bounds, 0 and 10. Leading
  // zeros do not part them ("0005" is 5 for both), and a number too long for 64 bits is refused by
  // both.
  struct Case {
    std::string text;
    bool digits;
    bool decimal;
  } cases[] = {
      {"5", true, true},   {"0005", true, true}, {"+5", false, true},
      {"-0", false, true}, {"11", false, false}, {"-1", false, false},
      {"", false, false},  {" 5", false, false}, {"99999999999999999999", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigitsInRange(c.text, 0, 10), c.digits) << c.text;
    EXPECT_EQ(DecimalInRange(c.text, 0, 10), c.decimal) << c.text;
  }
}

// The command may stand in the middle of a line, after a path such as /sbin/, with several blanks
// or tabs between its words. What follows is returned unparsed, so "|| true" stays in the result.
// Nothing after "add" gives no route, and a line feed ends the route: of two commands in one text
// only the first is returned.
TEST(Validators, FindRouteAddTakesTheRestOfTheLine) {
  struct Case {
    std::string line;
    std::optional<std::string> route;
  } cases[] = {
      {"ip route add 10.1.0.0/16 via 192.168.1.1",
       "10.1.0.0/16 via 192.168.1.1"},
      {"  post-up /sbin/ip  route\tadd 10.2.0.0/16 dev eth1 || true",
       "10.2.0.0/16 dev eth1 || true"},
      {"ip route add ", std::nullopt},
      {"ip route del 10.1.0.0/16", std::nullopt},
      {"iproute add 10.1.0.0/16", std::nullopt},
      {"ip route add 10.3.0.0/16\nip route add 10.4.0.0/16", "10.3.0.0/16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindRouteAdd(c.line), c.route) << c.line;
  }
}

}  // namespace
}  // namespace corvatel
