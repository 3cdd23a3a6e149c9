// An ad-block list as a web server sends it, on any text: read whole and
// read in the pieces the network may deliver it in, then written into the
// response-policy zone.
//
// Properties:
//   - the pieces do not matter: any split of the body reads the same;
//   - every domain kept is a host name, lower case, and becomes exactly one
//     line of the zone (nothing in it can break the zone or add a record);
//   - the log form of a dropped line is printable ASCII of bounded length.
#include <ctime>
#include <string>

#include "corvatel/dns/adblock_parse.h"
#include "corvatel/dns/bind9_files.h"
#include "corvatel/dns/dns_conf.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvatel;
  if (size < 1) return 0;
  // The first byte sets the size of the pieces.
  const size_t piece = 1 + data[0];
  const std::string_view body = fuzz::AsText(data + 1, size - 1);

  Result<ParsedAdBlockList> whole = ParseAdBlockList(body);
  AdBlockListParser parser;
  bool fed = true;
  for (size_t at = 0; at < body.size() && fed; at += piece) fed = static_cast<bool>(parser.Feed(body.substr(at, piece)));
  Result<ParsedAdBlockList> pieces = fed ? parser.Finish() : Result<ParsedAdBlockList>(Error{"line too long"});
  FUZZ_CHECK(static_cast<bool>(whole) == static_cast<bool>(pieces));
  if (!whole) return 0;
  FUZZ_CHECK(whole->domains == pieces->domains && whole->dropped == pieces->dropped &&
             whole->droppedCount == pieces->droppedCount);

  for (const std::string& domain : whole->domains) {
    FUZZ_CHECK(IsHostName(domain) && domain == AsciiLower(domain));
  }
  for (const std::string& line : whole->dropped) {
    const std::string shown = PrintableLine(line);
    FUZZ_CHECK(shown.size() <= 4 * 200 + 3);
    for (unsigned char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  }

  std::tm now{};
  now.tm_year = 126;
  now.tm_mon = 11;
  now.tm_mday = 15;
  const std::string zone = AdBlockZoneText(whole->domains, now);
  const std::string empty_zone = AdBlockZoneText({}, now);
  size_t lines = 0;
  for (char c : zone) lines += c == '\n';
  size_t empty_lines = 0;
  for (char c : empty_zone) empty_lines += c == '\n';
  FUZZ_CHECK(lines == empty_lines + whole->domains.size());
  return 0;
}
